// A streaming reader of gzip-compressed tar archives that shows every member exactly as it was
// written: the full name bytes (GNU long-name records, pax path/linkpath/size and the ustar prefix
// applied), the type, the declared size, the link name and the content. It hides nothing: global
// headers, sparse files and every other special type come out as members of their own kind so the
// caller can refuse them.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/io.hpp"

namespace vostrel::provisioning {

// Reads up to n bytes into out; 0 means the end of the input.
using ByteReader = std::function<common::IoResult<std::size_t>(char* out, std::size_t n)>;

// Reads the whole of n bytes unless the input ends first; answers how many arrived.
common::IoResult<std::size_t> read_up_to(const ByteReader& in, char* out, std::size_t n);

// RFC 1952 decoder over a byte source; members written one after another are read as one stream.
class GzipReader {
 public:
  explicit GzipReader(ByteReader input, std::size_t buffer_size = 1 << 20);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to n decompressed bytes; 0 at the clean end of the last member.
  common::IoResult<std::size_t> read(char* out, std::size_t n);
  ByteReader as_reader();

 private:
  common::IoResult<bool> refill();

  ByteReader input_;
  std::vector<unsigned char> buffer_;
  z_stream stream_{};
  bool initialised_ = false;
  bool member_open_ = false;  // inside a gzip member whose end has not been seen
  bool input_done_ = false;
  bool finished_ = false;
};

enum class TarMemberKind {
  File,             // '0' or NUL
  Directory,        // '5'
  SymbolicLink,     // '2'
  HardLink,         // '1'
  CharacterDevice,  // '3'
  BlockDevice,      // '4'
  Fifo,             // '6'
  Sparse,           // GNU 'S', or any member described by pax "GNU.sparse.*" records
  GlobalHeader,     // pax 'g'
  Other,            // everything else ('7', 'V', 'M', 'X', 'D', ...)
};

const char* tar_member_kind_name(TarMemberKind kind);

struct TarMember {
  std::string name;  // full name bytes
  TarMemberKind kind = TarMemberKind::Other;
  char typeflag = 0;                     // the header's own type byte
  std::uint64_t size = 0;                // declared content size
  std::optional<std::string> link_name;  // none when the header and its records give none
  std::uint32_t mode = 0;                // permission bits of the header
};

inline constexpr std::size_t kTarBlock = 512;
// Long-name and pax records are held in memory; larger ones are refused.
inline constexpr std::uint64_t kMaxTarExtensionBytes = 1 << 20;

inline constexpr const char* kTarBadHeader = "invalid tar header";
inline constexpr const char* kTarBadNumber = "invalid tar number field";
inline constexpr const char* kTarBadPax = "invalid pax extended header";
inline constexpr const char* kTarExtensionTooLarge = "tar extension record too large";
inline constexpr const char* kTarTruncated = "truncated tar archive";
inline constexpr const char* kTarDanglingExtension = "tar extension record without a member";
inline constexpr const char* kTarSizeOutOfRange = "tar member size out of range";
inline constexpr const char* kTarSkipBudget = "tar data passed over exceeds its budget";

// The largest declared size whose content plus padding an archive can hold (a file offset).
inline constexpr std::uint64_t kTarMaxMemberSize = static_cast<std::uint64_t>(INT64_MAX) - (kTarBlock - 1);
// What an archive writer puts after the end marker on its own: the rest of one 10,240-byte record.
inline constexpr std::uint64_t kTarTrailerAllowance = 20 * kTarBlock;

// Reads members one after another. The content of the current member is read through
// read_content; whatever is left unread is skipped by the next call to next().
class TarReader {
 public:
  explicit TarReader(ByteReader input);

  // The next member, or none at the end-of-archive marker (a zero block).
  common::IoResult<std::optional<TarMember>> next();
  // Up to n bytes of the current member's content; 0 once it is used up or the input ended early.
  common::IoResult<std::size_t> read_content(char* out, std::size_t n);

  // Bytes passed over without being handed out as a member's header or content: content left
  // unread, extension records and sparse maps with their headers, and what follows the end
  // marker beyond kTarTrailerAllowance. Counted before they are read (after the end marker: as
  // they are read, in pieces of 64 KiB).
  std::uint64_t skipped_bytes() const { return skipped_; }
  // Passing over more than this many bytes in all fails with kTarSkipBudget (kind InvalidData).
  void set_skip_budget(std::uint64_t bytes) { skip_budget_ = bytes; }

 private:
  common::IoResult<void> count_skipped(std::uint64_t n);
  common::IoResult<void> skip(std::uint64_t n);
  common::IoResult<void> finish_current();
  common::IoResult<std::string> read_extension(std::uint64_t size);

  ByteReader input_;
  std::uint64_t remaining_ = 0;  // content bytes of the current member not read yet
  std::uint64_t padding_ = 0;    // bytes up to the next block boundary after the content
  std::uint64_t skipped_ = 0;
  std::uint64_t skip_budget_ = UINT64_MAX;
  bool ended_ = false;
};

// Reads a numeric header field: octal digits (leading spaces, ending at NUL or space) or the
// base-256 form with the high bit set. Negative and overflowing values are refused.
std::optional<std::uint64_t> parse_tar_number(const char* field, std::size_t len);

}  // namespace vostrel::provisioning
