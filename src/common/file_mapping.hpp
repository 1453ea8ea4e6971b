// A read-only view of an open file's bytes through a shared mapping, with one owner that unmaps it
// when it goes: large files are read in place, never copied onto the heap.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/io_error.hpp"

namespace vostrel::common {

class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping&& o) noexcept;
  FileMapping& operator=(FileMapping&& o) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // Maps the whole file open as fd, at the size it has now, read-only. An empty file maps nothing
  // and gives an empty view. The descriptor may be closed afterwards: the mapping keeps the file.
  static IoResult<FileMapping> map_read_only(int fd);

  // The file's bytes; valid for as long as this owner lives.
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  FileMapping(void* address, std::size_t size) : address_(address), size_(size) {}
  void unmap();

  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vostrel::common
