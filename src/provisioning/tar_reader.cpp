/*
 * Unpacks gzip data and splits the result into tar members, pulling bytes on demand so that no
 * archive is held whole. Both layers read through a ByteReader, and GzipReader::as_reader supplies
 * the one that TarReader can draw from. A caller alternates next() with any number of
 * read_content() calls; the unread content and padding counts shared by the two keep the stream on
 * block boundaries. Extension records are folded into the member after them, and bytes passed over
 * are charged to a budget.
 */
#include "provisioning/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vostrel::provisioning {

using common::io_fail;
using common::IoErrorKind;
using common::IoResult;

namespace {

constexpr const char* kGzipBad = "invalid gzip data";
constexpr const char* kGzipTruncated = "truncated gzip data";

}  // namespace

// A source may deliver less than asked without being at its end, hence the loop. A count below n
// without an error means the input ended, which callers compare against to detect truncation.
IoResult<std::size_t> read_up_to(const ByteReader& in, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = in(out + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// ---------------------------------------------------------------------------------------------
// gzip

GzipReader::GzipReader(ByteReader input, std::size_t buffer_size)
    : input_(std::move(input)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

GzipReader::~GzipReader() {
  // Only a stream that inflateInit2 has set up holds zlib state to release.
  if (initialised_) inflateEnd(&stream_);
}

// Called only when avail_in is 0, since it overwrites the buffer. The end of the input is
// remembered, so the source is not asked again after it.
IoResult<bool> GzipReader::refill() {
  if (input_done_) return false;
  auto r = input_(reinterpret_cast<char*>(buffer_.data()), buffer_.size());
  if (!r) return std::unexpected(r.error());
  if (*r == 0) {
    input_done_ = true;
    return false;
  }
  stream_.next_in = buffer_.data();
  stream_.avail_in = static_cast<uInt>(*r);
  return true;
}

IoResult<std::size_t> GzipReader::read(char* out, std::size_t n) {
  if (finished_ || n == 0) return std::size_t{0};
  if (!initialised_) {
    // Adding 16 to the window bits selects the gzip wrapper, so zlib also checks the header and
    // the trailing checksum and length. Setup waits for the first read, where a failure can be
    // returned.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return io_fail(IoErrorKind::OutOfMemory, kGzipBad);
    initialised_ = true;
  }
  // zlib counts in uInt; larger requests are served in pieces by the caller's loop.
  const auto want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  stream_.next_out = reinterpret_cast<Bytef*>(out);
  stream_.avail_out = want;
  // Runs only until some output exists, so the answer can be smaller than n. It must not return 0
  // merely because inflate consumed input without producing anything, as 0 tells the caller that
  // the stream has ended.
  while (stream_.avail_out == want) {
    if (stream_.avail_in == 0) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // Running out of input is an error inside a member and a normal end between members. An
        // empty input therefore reads as an empty stream.
        if (member_open_) return io_fail(IoErrorKind::UnexpectedEof, kGzipTruncated);
        finished_ = true;
        return std::size_t{0};
      }
    }
    member_open_ = true;  // the first member, or a further one written after it
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_open_ = false;
      // The reset keeps the input not yet consumed, so a following member starts at the right
      // byte. Whatever follows must be another gzip member, or the read fails. The loop condition
      // then returns the output already produced before going on.
      if (inflateReset(&stream_) != Z_OK) return io_fail(IoErrorKind::InvalidData, kGzipBad);
      continue;
    }
    // This code only says that no progress was possible; with the input used up, the next round
    // refills the buffer.
    if (rc == Z_BUF_ERROR && stream_.avail_in == 0) continue;  // needs more input
    if (rc != Z_OK) return io_fail(IoErrorKind::InvalidData, kGzipBad);
  }
  return static_cast<std::size_t>(want - stream_.avail_out);
}

ByteReader GzipReader::as_reader() {
  // The returned reader holds a pointer to this object, which must outlive it.
  return [this](char* out, std::size_t n) { return read(out, n); };
}

// ---------------------------------------------------------------------------------------------
// tar

const char* tar_member_kind_name(TarMemberKind kind) {
  switch (kind) {
    case TarMemberKind::File: return "file";
    case TarMemberKind::Directory: return "directory";
    case TarMemberKind::SymbolicLink: return "symlink";
    case TarMemberKind::HardLink: return "hardlink";
    case TarMemberKind::CharacterDevice: return "chardev";
    case TarMemberKind::BlockDevice: return "blockdev";
    case TarMemberKind::Fifo: return "fifo";
    case TarMemberKind::Sparse: return "sparse";
    case TarMemberKind::GlobalHeader: return "global-header";
    case TarMemberKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // about a kind that lacks a name.
  return "other";
}

std::optional<std::uint64_t> parse_tar_number(const char* field, std::size_t len) {
  if (len == 0) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(field);
  // In the base-256 form bit 0x80 is the marker and 0x40 the sign. The low six bits start the
  // number and the other bytes follow, highest first: 0x80, zeros, 0x02, 0x00 gives 512.
  if (b[0] & 0x80) {
    if (b[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t v = b[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) {
      // Tested before the shift: the top eight bits must be free, or they would be lost.
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | b[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && b[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < len; ++i) {
    if (b[i] == 0 || b[i] == ' ') break;
    // Octal text, so "0000644" and a NUL give 420. The digits 8 and 9 are refused like any other
    // character.
    if (b[i] < '0' || b[i] > '7') return std::nullopt;
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(b[i] - '0');
    any = true;
  }
  // After the terminator only NULs and spaces may follow; "644 7" is refused and not read as 644.
  for (; i < len; ++i) {
    if (b[i] != 0 && b[i] != ' ') return std::nullopt;
  }
  if (!any) return 0;  // an empty field reads as 0, as every tar does
  return v;
}

namespace {

using Block = std::array<char, kTarBlock>;

// A name that fills its field has no NUL, so the length limits the scan as well.
std::string field_text(const Block& h, std::size_t off, std::size_t len) {
  const char* p = h.data() + off;
  std::size_t n = 0;
  while (n < len && p[n] != 0) ++n;
  return std::string(p, n);
}

bool is_zero_block(const Block& h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == 0; });
}

// The sum covers the whole block with the eight checksum bytes taken as spaces, because it is
// computed before it is stored. Some writers add the bytes as signed, so either sum is accepted:
// byte 0xC3 adds 195 to one and -61 to the other. For pure ASCII headers the two agree.
bool checksum_ok(const Block& h) {
  auto stored = parse_tar_number(h.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const auto c = in_field ? static_cast<char>(' ') : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// Holds only the keys that change how a member is reported. An absent value differs from an empty
// one, which still replaces the header's field.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::string> sparse_name;  // the real name of a GNU sparse file
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // The largest 64-bit value has 20 digits. Signs and spaces are refused by the digit test below.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rearranged from v * 10 + d <= UINT64_MAX so that the test itself cannot overflow.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "LEN KEY=VALUE\n" records, LEN counting the whole record.
IoResult<PaxRecords> parse_pax(std::string_view text) {
  PaxRecords out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return io_fail(IoErrorKind::InvalidData, kTarBadPax);
    auto len = parse_decimal(text.substr(0, space));
    // The length must cover its own digits, the space and at least one more byte, and stay within
    // the text. This keeps the subtraction for the body below from wrapping.
    if (!len || *len <= space + 1 || *len > text.size()) return io_fail(IoErrorKind::InvalidData, kTarBadPax);
    std::string_view record = text.substr(0, *len);
    if (record.back() != '\n') return io_fail(IoErrorKind::InvalidData, kTarBadPax);
    // For "12 path=a/b\n" the space is at 2, so the body is the 8 bytes from offset 3: "path=a/b".
    // The split at the first "=" leaves later ones in the value.
    std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const auto eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0) return io_fail(IoErrorKind::InvalidData, kTarBadPax);
    const auto key = body.substr(0, eq);
    const auto value = body.substr(eq + 1);
    // A repeated key replaces the earlier value. Unknown keys are ignored, though their records
    // must still be well formed.
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      auto v = parse_decimal(value);
      if (!v) return io_fail(IoErrorKind::InvalidData, kTarBadPax);
      out.size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      out.sparse = true;
      if (key == "GNU.sparse.name") out.sparse_name = std::string(value);
    }
    text.remove_prefix(*len);
  }
  return out;
}

// The extension types 'L', 'K' and 'x' are consumed by next() and do not get here. Only the type
// byte decides: a type '0' member whose name ends in "/" stays a file.
TarMemberKind kind_of(char typeflag) {
  switch (typeflag) {
    case '0':
    case '\0': return TarMemberKind::File;
    case '1': return TarMemberKind::HardLink;
    case '2': return TarMemberKind::SymbolicLink;
    case '3': return TarMemberKind::CharacterDevice;
    case '4': return TarMemberKind::BlockDevice;
    case '5': return TarMemberKind::Directory;
    case '6': return TarMemberKind::Fifo;
    case 'S': return TarMemberKind::Sparse;
    case 'g': return TarMemberKind::GlobalHeader;
    default: return TarMemberKind::Other;
  }
}

std::uint64_t padding_for(std::uint64_t size) {
  // A size of 1000 leaves 488 over and needs 24 bytes of padding; 1024 needs none.
  const auto rest = size % kTarBlock;
  return rest == 0 ? 0 : kTarBlock - rest;
}

}  // namespace

TarReader::TarReader(ByteReader input) : input_(std::move(input)) {}

// Does not charge the budget; callers do that first. Input that ends before n bytes have passed is
// a truncated archive.
IoResult<void> TarReader::skip(std::uint64_t n) {
  // Never read from: left uninitialised, as it is passed over for every member's padding.
  std::array<char, 64 * 1024> scratch;
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    auto got = input_(scratch.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return io_fail(IoErrorKind::UnexpectedEof, kTarTruncated);
    n -= *got;
  }
  return {};
}

IoResult<void> TarReader::count_skipped(std::uint64_t n) {
  // Stops at the maximum instead of wrapping, as a wrapped total would slip under the budget.
  // Reaching the budget exactly is allowed: with 900 counted and a budget of 1000, 100 more pass
  // and 101 fail.
  skipped_ = n > UINT64_MAX - skipped_ ? UINT64_MAX : skipped_ + n;
  if (skipped_ > skip_budget_) return io_fail(IoErrorKind::InvalidData, kTarSkipBudget);
  return {};
}

IoResult<void> TarReader::finish_current() {
  // Both are below kTarMaxMemberSize and a block: their sum cannot wrap.
  const auto n = remaining_ + padding_;
  // Padding is skipped but not charged. With 600 of 1000 bytes read, 424 are skipped and 400
  // counted. Before the first member both counts are 0 and nothing is read.
  if (auto c = count_skipped(remaining_); !c) return c;
  remaining_ = 0;
  padding_ = 0;
  return skip(n);
}

IoResult<std::string> TarReader::read_extension(std::uint64_t size) {
  // Checked before the string is allocated, so a header cannot demand more memory than the limit.
  if (size > kMaxTarExtensionBytes) return io_fail(IoErrorKind::InvalidData, kTarExtensionTooLarge);
  // Includes the record's own header, which has already been read: a 20-byte record counts 512 +
  // 20 + 492 = 1024.
  if (auto c = count_skipped(kTarBlock + size + padding_for(size)); !c) return std::unexpected(c.error());
  std::string data(static_cast<std::size_t>(size), '\0');
  auto got = read_up_to(input_, data.data(), data.size());
  if (!got) return std::unexpected(got.error());
  if (*got != data.size()) return io_fail(IoErrorKind::UnexpectedEof, kTarTruncated);
  if (auto s = skip(padding_for(size)); !s) return std::unexpected(s.error());
  return data;
}

IoResult<std::optional<TarMember>> TarReader::next() {
  // Once the end marker has been seen, further calls answer none without touching the input.
  if (ended_) return std::optional<TarMember>{};
  if (auto r = finish_current(); !r) return std::unexpected(r.error());

  // These gather what extension records say about the member to come. They live for one call, so
  // nothing carries over to the member after it.
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<PaxRecords> pax;
  bool pending = false;

  for (;;) {
    Block h{};
    auto got = read_up_to(input_, h.data(), h.size());
    if (!got) return std::unexpected(got.error());
    // Input that stops without an end marker is an error, even exactly on a block boundary.
    if (*got != h.size()) return io_fail(IoErrorKind::UnexpectedEof, kTarTruncated);
    if (is_zero_block(h)) {
      if (pending) return io_fail(IoErrorKind::InvalidData, kTarDanglingExtension);
      // Read what follows the end marker (the second zero block, the padding, the compressed
      // stream's trailer) so that a damaged stream or its checksum is still noticed. Beyond what a
      // writer pads with, every byte is passed over and counted as it is read.
      std::array<char, 65536> rest;
      std::uint64_t free_bytes = kTarTrailerAllowance;
      for (;;) {
        auto drained = input_(rest.data(), rest.size());
        if (!drained) return std::unexpected(drained.error());
        if (*drained == 0) break;
        // The allowance is used up first. If the first piece is 65,536 bytes, 10,240 are free and
        // 55,296 are charged.
        const auto free_now = std::min<std::uint64_t>(free_bytes, *drained);
        free_bytes -= free_now;
        if (auto c = count_skipped(*drained - free_now); !c) return std::unexpected(c.error());
      }
      ended_ = true;
      return std::optional<TarMember>{};
    }
    // Comes before any field is used, so that content bytes mistaken for a header are caught here.
    if (!checksum_ok(h)) return io_fail(IoErrorKind::InvalidData, kTarBadHeader);
    auto size = parse_tar_number(h.data() + 124, 12);
    auto mode = parse_tar_number(h.data() + 100, 8);
    if (!size || !mode) return io_fail(IoErrorKind::InvalidData, kTarBadNumber);
    const char typeflag = h[156];

    // 'L' carries the name and 'K' the link target. Both may precede one member, in either order,
    // and a second one of the same type replaces the first.
    if (typeflag == 'L' || typeflag == 'K') {
      auto data = read_extension(*size);
      if (!data) return std::unexpected(data.error());
      // The record holds the name and its terminating NUL.
      if (auto nul = data->find('\0'); nul != std::string::npos) data->resize(nul);
      (typeflag == 'L' ? long_name : long_link) = std::move(*data);
      pending = true;
      continue;
    }
    if (typeflag == 'x') {
      auto data = read_extension(*size);
      if (!data) return std::unexpected(data.error());
      auto records = parse_pax(*data);
      if (!records) return std::unexpected(records.error());
      // A further 'x' record replaces the whole set; the two are not merged. A global 'g' header
      // is not handled here: it comes out as a member, and its records are not applied to later
      // ones.
      pax = std::move(*records);
      pending = true;
      continue;
    }

    TarMember m;
    m.typeflag = typeflag;
    m.kind = kind_of(typeflag);
    // Keeps the permission, setuid, setgid and sticky bits and drops anything above them.
    m.mode = static_cast<std::uint32_t>(*mode & 07777);
    m.size = *size;

    // The sixth byte matters: old GNU headers have a space there and use the prefix area for other
    // fields, which must not end up in the name.
    const bool posix_ustar = std::memcmp(h.data() + 257, "ustar\0", 6) == 0;
    std::string name = field_text(h, 0, 100);
    if (posix_ustar) {
      std::string prefix = field_text(h, 345, 155);
      // Prefix "usr/share" and name "doc/a" give "usr/share/doc/a".
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = field_text(h, 157, 100);
    if (!link.empty()) m.link_name = link;

    if (long_name) name = *long_name;
    if (long_link) m.link_name = *long_link;
    // Applied last, so pax values win over GNU long names, which in turn win over the header's own
    // fields.
    if (pax) {
      if (pax->sparse_name) name = *pax->sparse_name;
      if (pax->path) name = *pax->path;
      if (pax->linkpath) m.link_name = *pax->linkpath;
      // Has to happen before the range check and the content count below, as this is the size by
      // which the stream advances.
      if (pax->size) m.size = *pax->size;
      // The stored bytes of such a member are not the plain file even if its type byte is '0', so
      // the kind must say so; typeflag keeps the original byte.
      if (pax->sparse) m.kind = TarMemberKind::Sparse;
    }
    m.name = std::move(name);
    // A size past what a file can hold, whatever the member's type: its padded length would wrap
    // and the bytes after the header would be read as the next header.
    if (m.size > kTarMaxMemberSize) return io_fail(IoErrorKind::InvalidData, kTarSizeOutOfRange);

    if (typeflag == 'S') {
      // Old GNU sparse headers may be followed by extension blocks of the sparse map, before the
      // stored data; walk past them so the stream stays in step.
      bool extended = h[482] != 0;
      // Each map block flags in byte 504 whether another follows. The blocks lie outside the
      // declared size, and each is charged before it is read, so the budget also limits a long
      // chain.
      while (extended) {
        if (auto c = count_skipped(kTarBlock); !c) return std::unexpected(c.error());
        Block ext{};
        auto e = read_up_to(input_, ext.data(), ext.size());
        if (!e) return std::unexpected(e.error());
        if (*e != ext.size()) return io_fail(IoErrorKind::UnexpectedEof, kTarTruncated);
        extended = ext[504] != 0;
      }
    }

    // Types without content in the archive (links, devices, FIFOs, folders) carry size 0 in every
    // tar that writes them; a declared size is still honoured so the stream stays in step.
    remaining_ = m.size;
    // The stream now stands at the first content byte. read_content lowers only the content count;
    // the padding waits for the next call to next().
    padding_ = padding_for(m.size);
    return std::optional<TarMember>{std::move(m)};
  }
}

// May return fewer bytes than asked, so callers loop until 0 and compare the total with the
// member's size to notice a short one.
IoResult<std::size_t> TarReader::read_content(char* out, std::size_t n) {
  if (remaining_ == 0 || n == 0) return std::size_t{0};
  // Limited to what is left of this member, so padding and the next header are not handed out as
  // content.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
  auto got = input_(out, want);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) {
    // The input ended inside the content: the caller sees a short member; the next header read
    // reports the truncation.
    remaining_ = 0;
    padding_ = 0;
    return std::size_t{0};
  }
  remaining_ -= *got;
  return *got;
}

}  // namespace vostrel::provisioning
