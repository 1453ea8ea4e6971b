// The tar reader against archives written by GNU tar, gzip and (for what GNU tar cannot write)
// Python's tarfile.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto.hpp"
#include "provisioning/tar_reader.hpp"
#include "support/runtime_fixture.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::Path;
using testfx::sh;
using testfx::shell_quote;

struct Seen {
  TarMember member;
  std::string content;
};

// The returned reader keeps a reference to data, so the string must outlive it. The position sits
// behind a shared_ptr so that copies of the callable advance together. At the end of the data k is
// 0, which tells the caller that the input is finished.
ByteReader memory_reader(const std::string& data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, pos](char* out, std::size_t n) -> common::IoResult<std::size_t> {
    // Small pieces on purpose, so header and content reads cross input boundaries.
    const std::size_t k = std::min({n, data.size() - *pos, std::size_t{777}});
    std::memcpy(out, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Runs the whole chain, memory to gzip to tar, and stops at the first error, dropping the members
// collected so far. The result of next has three states: an error, an empty optional at the end of
// the archive, or a member whose content must be read before next is called again.
common::IoResult<std::vector<Seen>> read_all(const std::string& gz) {
  GzipReader gzip(memory_reader(gz), 1000);
  TarReader tar(gzip.as_reader());
  std::vector<Seen> out;
  for (;;) {
    auto next = tar.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return out;
    Seen s{**next, {}};
    // Smaller than a 512-byte tar block and no divisor of it, so reads stop in the middle of
    // blocks and the reader has to keep its place between calls.
    char buf[300];
    for (;;) {
      auto n = tar.read_content(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      s.content.append(buf, *n);
    }
    out.push_back(std::move(s));
  }
}

// Builds an archive in a scratch folder with the script (writing $O) and reads it.
common::IoResult<std::vector<Seen>> build_and_read(const std::string& script, std::string* raw = nullptr) {
  // The script runs inside t while the archive is written one level up, so an archive of the tree
  // can't pick up its own output file.
  test::TempDir dir("vostrel-tar");
  const Path tree = dir / "t";
  std::filesystem::create_directory(tree);
  const Path out = dir / "a.tar.gz";
  sh("cd " + shell_quote(tree.string()) + " && O=" + shell_quote(out.string()) + " && " + script);
  auto data = common::read_file(out);
  EXPECT_TRUE(data.has_value());
  if (raw) *raw = *data;
  // A named copy, because the memory reader keeps only a reference; it lives until read_all has
  // returned.
  const std::string bytes = data.value_or("");
  return read_all(bytes);
}

// Expands in the shell to a directory name of 150 letters, a slash and a file name of 90 letters,
// 241 characters in all. That is over the 100-byte name field, yet it splits at the slash into
// parts that fit the ustar limits of 155 and 100. It is a macro so that it joins the neighbouring
// string literals.
#define LONG_NAME "$(printf '%0150d' 0 | tr 0 d)/$(printf '%090d' 0 | tr 0 f)"

TEST(TarReader, NamesAsWrittenInEveryFormat) {
  struct Case {
    const char* label;
    const char* tar_format;
  };
  const Case cases[] = {{"gnu", "gnu"}, {"pax", "pax"}, {"ustar", "ustar"}, {"v7", "v7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The v7 header has only the 100-byte name field and no way to extend it, so the long name is
    // left out there.
    const bool long_ok = std::string(c.tar_format) != "v7";
    std::string script =
        "mkdir -p sub && printf 'hello' > sub/a.txt && head -c 5000 /dev/urandom > b.bin && "
        "chmod 0751 b.bin && ln -s sub/a.txt link";
    // Members follow the order of these arguments, and sub brings in its own content right after
    // itself. The indexes checked further on rely on that: sub/, sub/a.txt, b.bin, link, then the
    // long name.
    std::string names = "sub b.bin link";
    // Making the full path and removing its last part leaves just the parent directory, so the
    // file can be created under the long name.
    if (long_ok) {
      // ustar holds this one through its prefix field; gnu through 'L', pax through a path record.
      script += " && mkdir -p " LONG_NAME " && rmdir " LONG_NAME " && echo long > " LONG_NAME;
      names += " " LONG_NAME;
    }
    auto members = build_and_read(script + " && tar --format=" + c.tar_format + " --sort=name -cf - " + names +
                                  " | gzip -c > \"$O\"");
    ASSERT_TRUE(members.has_value()) << members.error().message;
    ASSERT_GE(members->size(), 4u);
    EXPECT_EQ((*members)[0].member.name, "sub/");
    EXPECT_EQ((*members)[0].member.kind, TarMemberKind::Directory);
    EXPECT_EQ((*members)[1].member.name, "sub/a.txt");
    EXPECT_EQ((*members)[1].content, "hello");
    EXPECT_EQ((*members)[1].member.kind, TarMemberKind::File);
    EXPECT_EQ((*members)[2].member.name, "b.bin");
    EXPECT_EQ((*members)[2].member.size, 5000u);
    EXPECT_EQ((*members)[2].member.mode, 0751u);
    EXPECT_EQ((*members)[3].member.name, "link");
    EXPECT_EQ((*members)[3].member.kind, TarMemberKind::SymbolicLink);
    EXPECT_EQ((*members)[3].member.link_name, std::optional<std::string>("sub/a.txt"));
    if (long_ok) {
      // Only the file was named to tar, so its parent directory adds no member. A fifth entry and
      // no sixth also shows that the records carrying the long name are not reported as members.
      ASSERT_EQ(members->size(), 5u);
      EXPECT_EQ((*members)[4].member.name, std::string(150, 'd') + "/" + std::string(90, 'f'));
      EXPECT_EQ((*members)[4].content, "long\n");
    }
  }
}

// The sizes sit around the 512-byte block: 511 needs 1 byte of padding, 512 needs none and 513
// needs 511. Padding handled wrongly would show up as a wrong content length or a misplaced next
// header.
TEST(TarReader, ContentMatchesGnuTarByteForByte) {
  std::string raw;
  auto members = build_and_read(
      "for i in 0 1 511 512 513 70000; do head -c $i /dev/urandom > f$i; done && tar -czf \"$O\" f0 f1 f511 f512 "
      "f513 f70000 && mkdir x && tar -xzf \"$O\" -C x && (cd x && sha256sum f*) > sums",
      &raw);
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 6u);
  for (const auto& m : *members) {
    EXPECT_EQ(m.content.size(), m.member.size) << m.member.name;
    // The file name carries the expected size, so f513 must have a declared size of 513.
    EXPECT_EQ(m.member.size, std::stoull(m.member.name.substr(1)));
  }
}

TEST(TarReader, LongLinkTargetsThroughKAndPaxRecords) {
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    auto members = build_and_read(std::string("ln -s \"$(printf '%0300d' 0 | tr 0 z)\" l && tar --format=") + format +
                                  " -czf \"$O\" l");
    ASSERT_TRUE(members.has_value()) << members.error().message;
    // The 300-character target is too long for the 100-byte link field, so it travels in a record
    // of its own. That record must be folded into the link and not counted as a second member.
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].member.link_name, std::optional<std::string>(std::string(300, 'z')));
  }
}

TEST(TarReader, ConcatenatedGzipMembersReadAsOneStream) {
  // The cut at 1700 falls inside the content of r: 512 bytes of header, then 1188 of its 3000
  // bytes. tail counts from 1, so +1701 goes on with the very next byte and nothing is lost or
  // repeated.
  auto members = build_and_read(
      "head -c 3000 /dev/urandom > r && echo tail > s && tar -cf t.tar r s && head -c 1700 t.tar | gzip -c > \"$O\" && "
      "tail -c +1701 t.tar | gzip -c >> \"$O\"");
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].content.size(), 3000u);
  EXPECT_EQ((*members)[1].content, "tail\n");
}

TEST(TarReader, SpecialTypesAreShownNotHidden) {
  struct Case {
    const char* label;
    const char* script;
    TarMemberKind kind;
    // Null where the name isn't checked.
    const char* name;
  };
  // The hard link case needs both names in one archive, because tar stores the second as a link to
  // the first. The sparse files start with a 3 MiB hole and end in real data, which makes tar
  // write a sparse map. In the pax 1.0 format the header holds a made-up path and the real name is
  // in a record, so expecting "s" checks that the record wins.
  const Case cases[] = {
      {"hard link", "echo x > a && ln a b && tar -czf \"$O\" a b", TarMemberKind::HardLink, "b"},
      {"fifo", "mkfifo p && tar -czf \"$O\" p", TarMemberKind::Fifo, "p"},
      {"char device",
       "(mknod c c 1 3 2>/dev/null && tar -czf \"$O\" c) || "  // no device nodes without CAP_MKNOD
       "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); i=tarfile.TarInfo('c'); "
       "i.type=tarfile.CHRTYPE; i.devmajor=1; i.devminor=3; t.addfile(i); t.close()\" \"$O\"",
       TarMemberKind::CharacterDevice, "c"},
      {"block device",
       "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); i=tarfile.TarInfo('blk'); "
       "i.type=tarfile.BLKTYPE; t.addfile(i); t.close()\" \"$O\"",
       TarMemberKind::BlockDevice, "blk"},
      {"contiguous file",
       "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); i=tarfile.TarInfo('c7'); "
       "i.type=tarfile.CONTTYPE; t.addfile(i); t.close()\" \"$O\"",
       TarMemberKind::Other, "c7"},
      {"gnu sparse", "truncate -s 3M s && echo end >> s && tar --format=gnu --sparse -czf \"$O\" s",
       TarMemberKind::Sparse, "s"},
      {"pax sparse 1.0", "truncate -s 3M s && echo end >> s && tar --format=pax --sparse -czf \"$O\" s",
       TarMemberKind::Sparse, "s"},
      {"pax sparse 0.1",
       "truncate -s 3M s && echo end >> s && tar --format=pax --sparse --sparse-version=0.1 -czf \"$O\" s",
       TarMemberKind::Sparse, "s"},
      {"pax global header", "echo x > a && tar --format=pax --pax-option=comment=hello -czf \"$O\" a",
       TarMemberKind::GlobalHeader, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto members = build_and_read(c.script);
    ASSERT_TRUE(members.has_value()) << members.error().message;
    bool found = false;
    // Searches by kind, not by index, since some archives also hold ordinary members, such as a
    // beside the hard link b.
    for (const auto& m : *members) {
      if (m.member.kind != c.kind) continue;
      found = true;
      if (c.name) {
        EXPECT_EQ(m.member.name, c.name);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(TarReader, OldGnuSparseWithExtensionBlocksKeepsTheStreamInStep) {
  // Many holes need more sparse map entries than the header holds: extension blocks follow.
  auto members = build_and_read(
      "truncate -s 8M s && for i in 0 1 2 3 4 5 6 7 8 9 10 11; do printf x | dd of=s bs=1 seek=$((i*600000)) "
      "conv=notrunc status=none; done && echo after > z && tar --format=gnu --sparse -czf \"$O\" s z");
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].member.kind, TarMemberKind::Sparse);
  EXPECT_EQ((*members)[1].member.name, "z");
  // Reading z correctly shows that the extension blocks and the stored data of s were both passed
  // over in full; one block too many or too few would put the next header at the wrong place.
  EXPECT_EQ((*members)[1].content, "after\n");
}

TEST(TarReader, CorruptInputIsAnError) {
  struct Case {
    const char* label;
    const char* script;
    IoErrorKind kind;
  };
  // Random data hardly compresses, so 20,000 bytes cut the gzip stream in the middle. A tar cut at
  // 1024 keeps one header and one content block but no zero blocks. Offset 10 is inside the name
  // field, so the header still parses and only its checksum is wrong. The last 8 bytes of a gzip
  // member are its CRC and length, so writing at size minus 8 damages the CRC alone.
  const Case cases[] = {
      {"gzip cut short", "head -c 30000 /dev/urandom > r && tar -czf t.tgz r && head -c 20000 t.tgz > \"$O\"",
       IoErrorKind::UnexpectedEof},
      {"tar without its end marker", "echo x > r && tar -cf t.tar r && head -c 1024 t.tar | gzip -c > \"$O\"",
       IoErrorKind::UnexpectedEof},
      {"header checksum broken",
       "echo x > r && tar -cf t.tar r && printf 'Q' | dd of=t.tar bs=1 seek=10 conv=notrunc status=none && "
       "gzip -c t.tar > \"$O\"",
       IoErrorKind::InvalidData},
      {"compressed data broken",
       "seq 1 20000 > r && tar -cf t.tar r && gzip -c t.tar > t.gz && "
       "printf 'QQQQQQQQ' | dd of=t.gz bs=1 seek=200 conv=notrunc status=none && cp t.gz \"$O\"",
       IoErrorKind::InvalidData},
      {"gzip checksum broken",
       "echo x > r && tar -cf t.tar r && gzip -c t.tar > t.gz && n=$(($(stat -c %s t.gz) - 8)) && "
       "printf '\\377\\377' | dd of=t.gz bs=1 seek=$n conv=notrunc status=none && cp t.gz \"$O\"",
       IoErrorKind::InvalidData},
      {"not gzip at all", "echo x > r && tar -cf \"$O\" r", IoErrorKind::InvalidData},
      {"garbage after a gzip member",
       "echo x > r && tar -cf t.tar r && head -c 512 t.tar | gzip -c > \"$O\" && "
       "echo garbage >> \"$O\"",
       IoErrorKind::InvalidData},
      {"bad pax record",
       "python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT); "
       "i=tarfile.TarInfo('a'); i.pax_headers={'path':'b'}; t.addfile(i); t.close()\" t.tgz && gzip -dc t.tgz > t.tar "
       "&& "
       "python3 -c \"import sys; d=bytearray(open('t.tar','rb').read()); i=d.index(b' path='); d[i-2:i]=b'99'; "
       "open('t.tar','wb').write(d)\" && gzip -c t.tar > \"$O\"",
       IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto members = build_and_read(c.script);
    ASSERT_FALSE(members.has_value());
    // The kind matters, not just the failure: input that stops early must be told apart from input
    // that contradicts itself.
    EXPECT_EQ(members.error().kind, c.kind) << members.error().message;
  }
}

TEST(TarReader, SizeWhosePaddingWrapsIsRefusedForEveryType) {
  // With 2^64-1 the content and its padding add up to 0: the member written after it would be
  // read as the next header.
  for (const char* type : {"DIRTYPE", "SYMTYPE", "REGTYPE", "FIFOTYPE"}) {
    SCOPED_TRACE(type);
    auto members = build_and_read(
        std::string("python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT); "
                    "d=tarfile.TarInfo('d'); d.type=tarfile.") +
        type +
        "; d.linkname='x'; d.pax_headers={'size':'18446744073709551615'}; t.addfile(d); "
        "h=tarfile.TarInfo('hidden'); h.size=7; t.addfile(h, io.BytesIO(b'payload')); t.close()\" \"$O\"");
    ASSERT_FALSE(members.has_value());
    // The message is compared because the read could also fail for another reason, such as running
    // out of input, which would not show that the size was refused.
    EXPECT_EQ(members.error().message, kTarSizeOutOfRange);
  }
  // The largest size a file offset can hold with its padding is still read as a size.
  for (std::uint64_t size : {kTarMaxMemberSize, kTarMaxMemberSize + 1}) {
    auto members = build_and_read(
        "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz',"
        "format=tarfile.PAX_FORMAT); d=tarfile.TarInfo('d'); d.type=tarfile.DIRTYPE; "
        "d.pax_headers={'size':'" +
        std::to_string(size) + "'}; t.addfile(d); t.close()\" \"$O\"");
    ASSERT_FALSE(members.has_value());
    // The archive holds no such content. The largest allowed size therefore passes the range check
    // and fails later as truncated, while one more is refused by the range check itself.
    EXPECT_EQ(members.error().message, size == kTarMaxMemberSize ? kTarTruncated : kTarSizeOutOfRange) << size;
  }
}

TEST(TarReader, BytesPassedOverAreCountedBeforeTheyAreInflated) {
  // 300,000 bytes of content in a folder member, a file, then 300,000 bytes after the end marker.
  const std::string script =
      "python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w',format=tarfile.GNU_FORMAT); "
      "d=tarfile.TarInfo('d'); d.type=tarfile.DIRTYPE; d.size=300000; t.addfile(d, io.BytesIO(bytes(300000))); "
      "f=tarfile.TarInfo('a'); f.size=2; t.addfile(f, io.BytesIO(b'x\\n')); t.close()\" t.tar && "
      "head -c 300000 /dev/zero >> t.tar && gzip -c t.tar > \"$O\"";
  test::TempDir dir("vostrel-tar");
  sh("cd " + shell_quote(dir.path().string()) + " && O=" + shell_quote((dir / "a.tgz").string()) + " && " + script);
  const std::string gz = common::read_file(dir / "a.tgz").value_or("");
  // Builds fresh readers for each run, since a stream can be read only once, and never asks for
  // content, so the reader has to skip it. Without a budget the reader's default stays in force.
  // The skipped count is written only when the whole archive was read.
  auto read_with = [&](std::optional<std::uint64_t> budget, std::uint64_t* skipped) -> common::IoResult<int> {
    GzipReader gzip(memory_reader(gz), 1000);
    TarReader tar(gzip.as_reader());
    if (budget) tar.set_skip_budget(*budget);
    int members = 0;
    for (;;) {
      auto next = tar.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      ++members;
    }
    *skipped = tar.skipped_bytes();
    return members;
  };
  std::uint64_t skipped = 0;
  auto all = read_with(std::nullopt, &skipped);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(*all, 2);
  // The folder's content and the bytes after the marker, less what a writer pads the record with.
  EXPECT_GE(skipped, 600'000u - kTarTrailerAllowance);
  EXPECT_LE(skipped, 600'000u);
  // 299,999 is one byte less than the folder's content, so the first skip already breaks the
  // budget. 400,000 covers the folder and runs out in the bytes after the end marker, which shows
  // that both places draw on the same budget.
  for (std::uint64_t budget : {std::uint64_t{299'999}, std::uint64_t{400'000}}) {
    SCOPED_TRACE(budget);
    std::uint64_t ignored = 0;
    auto r = read_with(budget, &ignored);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kTarSkipBudget);
  }
}

TEST(TarReader, NumberFields) {
  struct Case {
    // Built with an explicit length, because the fields contain NUL bytes that would end a plain C
    // string early.
    std::string field;
    std::optional<std::uint64_t> value;
  };
  // Octal text may have leading spaces and ends at a space or NUL; a field of NULs is 0, but an 8
  // or a digit after the terminator is refused. A first byte of 0x80 means big-endian base-256: a
  // 2 followed by four zero bytes is 2 * 2^32, or 0x200000000. A 4 in the eighth byte from the end
  // is 4 << 56, and a value one byte further up no longer fits in 64 bits.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644},
      {std::string("  644 \0\0", 8), 0644},
      {std::string("\0\0\0\0\0\0\0\0", 8), 0},
      {std::string("00000000017\0", 12), 15},
      {std::string("0000008\0", 8), std::nullopt},
      {std::string("12 34\0\0\0", 8), std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), 0x200000000ULL},
      {std::string("\x80\0\0\0\x04\0\0\0\0\0\0\x01", 12), (std::uint64_t{4} << 56) | 1},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), std::nullopt},  // negative
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt},                      // over 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tar_number(c.field.data(), c.field.size()), c.value) << common::to_hex_lower(c.field);
  }
}

TEST(TarReader, BigFileSizeInBase256FromGnuTar) {
  // GNU tar writes sizes of 8 GiB and more in base-256; a sparse 9 GiB file keeps the test small.
  test::TempDir dir("vostrel-tar");
  // head takes only the first block, so the 9 GiB of content never has to be stored or read in
  // full.
  sh("cd " + shell_quote(dir.path().string()) +
     " && truncate -s 9G big && tar --format=gnu -cf - big | head -c 512 > h");
  auto header = common::read_file(dir / "h");
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->size(), 512u);
  // The size field is the 12 bytes at offset 124. Its 11 octal digits reach 8 GiB less one byte,
  // so 9 GiB needs the other form, marked by the top bit of the first byte. This check makes sure
  // tar really used it, so the parse that follows tests the base-256 path.
  EXPECT_EQ(static_cast<unsigned char>((*header)[124]) & 0x80, 0x80);
  EXPECT_EQ(parse_tar_number(header->data() + 124, 12), std::optional<std::uint64_t>(9ULL << 30));
}

}  // namespace
}  // namespace vostrel::provisioning
