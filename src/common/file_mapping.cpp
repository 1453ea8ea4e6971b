/*
 * Maps a whole file read-only and keeps address and length as a pair with one owner; a move hands
 * the pair over and empties the source, so each mapping is unmapped once.
 */
#include "common/file_mapping.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace vostrel::common {

FileMapping::FileMapping(FileMapping&& o) noexcept
    : address_(std::exchange(o.address_, nullptr)), size_(std::exchange(o.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& o) noexcept {
  // Without this test a self-move would unmap the view and leave it empty.
  if (this != &o) {
    unmap();
    address_ = std::exchange(o.address_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

FileMapping::~FileMapping() { unmap(); }

void FileMapping::unmap() {
  if (address_) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

IoResult<FileMapping> FileMapping::map_read_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_error(errno);
  // mmap rejects a length of zero, so an empty file becomes a default object, whose null address
  // unmap skips.
  if (st.st_size == 0) return FileMapping{};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return sys_error(errno);
  return FileMapping(address, size);
}

}  // namespace vostrel::common
