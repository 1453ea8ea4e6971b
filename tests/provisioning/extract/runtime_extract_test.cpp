// Extraction of runtime archives made by GNU tar and gzip: a good multi-part runtime, and every
// refusal leaving nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "provisioning/runtime_extract.hpp"
#include "support/deep_tree.hpp"
#include "support/runtime_fixture.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::Path;
using testfx::sh;
using testfx::shell_quote;

// Every path the tests look for is built from this one name: the runtime folder is the name
// itself, and the manifest, staging folder and lock file add a dot or a suffix to it in the same
// app folder.
const std::string kName = "runtime-0123456789abcdef0123456789abcdef";
// Has the shape of a SHA-256 pin, 64 lower-case hex digits, so it gets past the request check and
// can only fail where hashes are compared. The round brackets matter: with braces the string would
// hold just two characters, the one with code 64 and an 'a'.
const std::string kAnyPin(64, 'a');

// Members are initialised in the order they are declared, and most build on an earlier one: root
// has to come before app, and app before downloads. Moving a field up past the one it uses would
// read a path that does not exist yet.
struct Workspace {
  test::TempDir root{"vostrel-extract"};
  Path app = root / "app";
  Path downloads = app / "component-downloads";
  Path tree = root / "tree";
  // Where an archive member with an absolute name would land if it were let out.
  Path escaped = root / "escaped";
  // Making downloads also makes app, its parent. The escaped path is deliberately not made, so
  // finding anything there after a run means that a member got out.
  Workspace() {
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(tree);
  }
  Path runtime() const { return app / kName; }
  Path manifest() const { return app / (kName + ".manifest"); }
  // A sibling of the final folder. Apart from the file planted there in the leftovers test, the
  // tests expect it to be gone after each run, whether the run succeeded or was refused.
  Path staging() const { return app / ("." + kName + ".staging"); }
};

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits along with the permission bits, so a file left at 04700 does not compare
// equal to 0700. If lstat fails the test is marked failed and 0 comes back, as st starts zeroed.
mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs the whole path once: pack a tree into several parts, extract them under their real pins,
// then check the returned path, the saved manifest, the tree itself, the modes and the untouched
// parts.
TEST(RuntimeExtract, GoodMultiPartRuntimeIsUnpackedPinnedAndMovedIntoPlace) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  // Checks the fixture rather than the extractor: the rest of the test relies on a first part that
  // begins with bundle.json.
  ASSERT_EQ(sh("tar -tzf " + shell_quote(packed.parts[0].path.string()) + " | head -1"), "bundle.json\n");

  auto out = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, ws.runtime());

  // The saved manifest must equal the packed text exactly, since its pin is a hash over those
  // bytes; one different space or line order would break a later check against the pin.
  auto saved = common::read_file(ws.manifest());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, packed.manifest_text);
  EXPECT_FALSE(std::filesystem::exists(ws.staging()));
  // The lock file stays after a run, and this is expected. For the same reason the refusal tests
  // take it out of their listings before they compare them.
  EXPECT_TRUE(std::filesystem::exists(ws.app / ("." + kName + ".lock")));
  // The unpacked tree matches the source tree byte for byte.
  EXPECT_EQ(testfx::independent_manifest(ws.runtime()), packed.manifest_text);

  // Modes come out for the owner alone: 0700 for the script and for folders, 0600 for plain data,
  // with no bits for group or others.
  EXPECT_EQ(mode_of(ws.runtime() / "python" / "python.sh"), 0700u);
  EXPECT_EQ(mode_of(ws.runtime() / "bundle.json"), 0600u);
  EXPECT_EQ(mode_of(ws.runtime() / "models" / "big.bin"), 0600u);
  EXPECT_EQ(mode_of(ws.runtime() / "apps"), 0700u);
  // The archive parts are never changed.
  for (const auto& part : packed.parts) EXPECT_EQ(testfx::sha256_of_file(part.path), part.sha256);
}

// Pairs one file that has execute bits with one that has none, since the two kinds end with
// different modes, and then repeats the extraction under an unusual umask.
TEST(RuntimeExtract, SetIdAndWideModesAreNeverCarriedOver) {
  Workspace ws;
  // The bundle has to be in the archive even though the test is about the other two files; without
  // it the extraction would fail on the bundle pin.
  testfx::write_text(ws.tree / "bundle.json", testfx::kGoodBundle);
  testfx::write_text(ws.tree / "setuid-tool", "x");
  testfx::write_text(ws.tree / "world-writable", "y");
  // Mode 4777 is set-user-id plus everything for everyone and must shrink to 0700; 0666 must
  // shrink to 0600. The execute bit is the only thing that tells the two results apart.
  sh("chmod 4777 " + shell_quote((ws.tree / "setuid-tool").string()) + " && chmod 0666 " +
     shell_quote((ws.tree / "world-writable").string()));
  auto packed = testfx::pack_runtime(ws.tree, {{"bundle.json", "setuid-tool", "world-writable"}}, ws.downloads);
  auto out = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(mode_of(ws.runtime() / "setuid-tool"), 0700u);
  EXPECT_EQ(mode_of(ws.runtime() / "world-writable"), 0600u);

  // A umask that takes an owner's bit: the member still gets its whole mode. (The folders made
  // lose that bit too, which only the superuser can walk through.)
  if (::geteuid() != 0) GTEST_SKIP() << "folders without the owner's search bit";
  // The first run's output has to go, because a name already in use is refused before anything is
  // unpacked.
  ASSERT_TRUE(common::remove_tree_nofollow(ws.runtime()));
  std::filesystem::remove(ws.manifest());
  // A umask of 0100 turns a requested 0700 into 0600 when a file is created, so setuid-tool comes
  // out right only if its mode is also set after creation. The umask belongs to the whole process,
  // so it is put back straight after the call, ahead of the ASSERT that could leave the test
  // early.
  const mode_t before = ::umask(0100);
  auto again = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ::umask(before);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(mode_of(ws.runtime() / "setuid-tool"), 0700u);
  EXPECT_EQ(mode_of(ws.runtime() / "world-writable"), 0600u);
}

// One archive that must be refused, built by a shell script in the folder T into the file O; E is
// an absolute path inside the test's own folder, for names that try to leave the runtime.
struct Refusal {
  // Doubles as the test's name once its hyphens become underscores, so a label must be unique in
  // the table and hold only letters, digits and hyphens.
  const char* label;
  // Runs with ws.tree as its working folder and must leave the finished archive at $O. It is
  // joined to the set-up commands with &&, so it should itself be one chain of commands.
  const char* script;
  // Compared in each case, also where the message is left open, so a row with a null message still
  // tells a name already taken from a stream that ended early.
  IoErrorKind kind;
  const char* message;  // nullptr: the system's own error text
};

// A member "d" of the given type whose pax size is 2^64-1, then a member "hidden" of 7 bytes.
#define PAX_HUGE_SIZE(type)                                                                              \
  "python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT); "   \
  "d=tarfile.TarInfo('d'); d.type=tarfile." type                                                         \
  "; d.linkname='x'; "                                                                                   \
  "d.pax_headers={'size':'18446744073709551615'}; t.addfile(d); h=tarfile.TarInfo('hidden'); h.size=7; " \
  "t.addfile(h, io.BytesIO(b'payload')); t.close()\" \"$O\""

// Names longer than the ustar fields; their header field shows only harmless "xxx…" bytes.
#define LONG_X "$(printf '%0200d' 0 | tr 0 x)"

// GNU tar strips leading slashes and ".." from names, so the climbing rows need -P, and
// --transform gives a harmless file its bad name. Without --hard-dereference, tar would store a
// file named twice as a hard link, and the duplicate rows would be refused for their type instead.
// In "truncated-after-member", 1024 bytes are one 512-byte header and one block of content, so the
// member is whole and only the end marker is absent. "member-too-deep" has 256 folders plus the
// file, 257 components.
const Refusal kRefusals[] = {
    {"dot-dot", "echo x > e && tar -czf \"$O\" -P --transform='s,^e,../../escaped,' e", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"dot-component", "echo x > e && tar -czf \"$O\" -P --transform='s,^e,a/./e,' e", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"leading-slash", "echo x > e && tar -czf \"$O\" -P --transform=\"s,^e,$E,\" e", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"backslash", "echo x > 'a\\b' && tar --no-unquote -czf \"$O\" 'a\\b'", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"drive-colon", "echo x > 'C:evil' && tar -czf \"$O\" 'C:evil'", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"stream-colon", "echo x > 'file:stream' && tar -czf \"$O\" 'file:stream'", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"control-char", "n=$(printf 'a\\001b') && echo x > \"$n\" && tar -czf \"$O\" \"$n\"", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"c1-control-char", "n=$(printf 'a\\302\\205b') && echo x > \"$n\" && tar -czf \"$O\" \"$n\"",
     IoErrorKind::InvalidData, kMsgUnsafeName},
    {"two-spaces", "echo x > 'a  b' && tar -czf \"$O\" 'a  b'", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"device-CON", "echo x > CON && tar -czf \"$O\" CON", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"device-nul-txt", "mkdir lib && echo x > lib/nul.txt && tar -czf \"$O\" lib", IoErrorKind::InvalidData,
     kMsgUnsafeName},
    {"device-com1", "echo x > com1 && tar -czf \"$O\" com1", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"device-LPT0-log", "echo x > LPT0.log && tar -czf \"$O\" LPT0.log", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"device-folder", "mkdir Aux && tar -czf \"$O\" Aux", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"trailing-dot", "echo x > 'name.' && tar -czf \"$O\" 'name.'", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"trailing-space", "echo x > 'name ' && tar -czf \"$O\" 'name '", IoErrorKind::InvalidData, kMsgUnsafeName},
    {"non-utf8", "n=$(printf 'bad\\377name') && echo x > \"$n\" && tar -czf \"$O\" \"$n\"", IoErrorKind::InvalidData,
     kMsgNonUtf8Name},
    {"gnu-long-name-climbs",
     "echo x > e && tar --format=gnu -czf \"$O\" -P --transform=\"s,^e," LONG_X "/../../../../escaped,\" e",
     IoErrorKind::InvalidData, kMsgUnsafeName},
    {"pax-long-name-climbs",
     "echo x > e && tar --format=pax -czf \"$O\" -P --transform=\"s,^e," LONG_X "/../../../../escaped,\" e",
     IoErrorKind::InvalidData, kMsgUnsafeName},
    {"symlink-absolute", "ln -s /etc/passwd l && tar -czf \"$O\" l", IoErrorKind::InvalidData, kMsgUnsafeLinkTarget},
    {"symlink-climbing", "mkdir d && ln -s ../../escaped d/l && tar -czf \"$O\" d", IoErrorKind::InvalidData,
     kMsgLinkLeavesRuntime},
    {"symlink-long-target-climbs", "ln -s \"" LONG_X "/../../../escaped\" l && tar --format=gnu -czf \"$O\" l",
     IoErrorKind::InvalidData, kMsgLinkLeavesRuntime},
    {"hard-link", "echo x > a && ln a b && tar -czf \"$O\" a b", IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    {"fifo", "mkfifo p && tar -czf \"$O\" p", IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    {"char-device",
     "(mknod c c 1 3 2>/dev/null && tar -czf \"$O\" c) || "  // no device nodes without CAP_MKNOD
     "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); i=tarfile.TarInfo('c'); "
     "i.type=tarfile.CHRTYPE; i.devmajor=1; i.devminor=3; t.addfile(i); t.close()\" \"$O\"",
     IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    {"gnu-sparse", "truncate -s 2M s && echo end >> s && tar --format=gnu --sparse -czf \"$O\" s",
     IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    {"pax-sparse", "truncate -s 2M s && echo end >> s && tar --format=pax --sparse -czf \"$O\" s",
     IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    // Named plainly, so that the type and not the name is what gets refused.
    {"pax-global-header",
     "echo x > a && tar --format=pax --pax-option=globexthdr.name=global-header,comment=hello -czf \"$O\" a",
     IoErrorKind::InvalidData, kMsgUnsupportedMemberType},
    {"duplicate-file", "echo x > a && tar --hard-dereference -czf \"$O\" a a", IoErrorKind::AlreadyExists, nullptr},
    {"duplicate-link", "ln -s target l && tar --hard-dereference -czf \"$O\" l l", IoErrorKind::InvalidData,
     kMsgDuplicateMember},
    {"file-after-link",
     "ln -s target l && tar -cf t.tar l && rm l && echo x > l && tar -rf t.tar l && gzip -c t.tar > \"$O\"",
     IoErrorKind::InvalidData, kMsgDuplicateMember},
    // A name both a link and a folder, in either order: links are made last, so a member below
    // one would otherwise go into a real folder the link could never stand in.
    {"file-below-link",
     "ln -s real l && tar -cf t.tar l && rm l && mkdir l && echo x > l/x && tar -rf t.tar l/x && "
     "gzip -c t.tar > \"$O\"",
     IoErrorKind::InvalidData, kMsgDuplicateMember},
    {"folder-after-link",
     "ln -s real l && tar -cf t.tar l && rm l && mkdir l && tar -rf t.tar l && gzip -c t.tar > \"$O\"",
     IoErrorKind::InvalidData, kMsgDuplicateMember},
    {"link-below-link",
     "ln -s real l && tar -cf t.tar l && rm l && mkdir l && ln -s x l/y && tar -rf t.tar l/y && "
     "gzip -c t.tar > \"$O\"",
     IoErrorKind::InvalidData, kMsgDuplicateMember},
    {"link-where-a-folder-was-made",
     "mkdir l && echo x > l/x && tar -cf t.tar l && rm -r l && ln -s real l && tar -rf t.tar l && "
     "gzip -c t.tar > \"$O\"",
     IoErrorKind::InvalidData, kMsgDuplicateMember},
    {"folder-after-file",
     "echo x > a && tar -cf t.tar a && rm a && mkdir a && tar -rf t.tar a && gzip -c t.tar > \"$O\"",
     IoErrorKind::AlreadyExists, nullptr},
    {"file-below-file",
     "echo x > a && tar -cf t.tar a && rm a && mkdir a && echo y > a/b && tar -rf t.tar a/b && gzip -c t.tar > \"$O\"",
     IoErrorKind::AlreadyExists, nullptr},
    {"truncated-gzip", "head -c 100000 /dev/urandom > r && tar -czf t.tgz r && head -c 50000 t.tgz > \"$O\"",
     IoErrorKind::UnexpectedEof, nullptr},
    {"truncated-member", "head -c 100000 /dev/urandom > r && tar -cf t.tar r && head -c 50000 t.tar | gzip -c > \"$O\"",
     IoErrorKind::InvalidData, kMsgTruncatedMember},
    {"truncated-after-member", "echo x > r && tar -cf t.tar r && head -c 1024 t.tar | gzip -c > \"$O\"",
     IoErrorKind::UnexpectedEof, nullptr},
    {"not-gzip", "echo x > r && tar -cf \"$O\" r", IoErrorKind::InvalidData, nullptr},
    // Depth: at most kRuntimeMaxDepth (256) components in a member name; the folders made up to
    // the refusal go again.
    {"member-too-deep", "p=$(printf 'd/%.0s' $(seq 256)) && mkdir -p \"$p\" && echo x > \"${p}f\" && tar -czf \"$O\" d",
     IoErrorKind::InvalidData, kMsgMemberTooDeep},
    // A pax size of 2^64-1 wraps to 0 with its padding; the member after it would be read as if
    // the first one had no content. Refused whatever the member's type.
    {"pax-size-wraps-on-folder", PAX_HUGE_SIZE("DIRTYPE"), IoErrorKind::InvalidData, kTarSizeOutOfRange},
    {"pax-size-wraps-on-link", PAX_HUGE_SIZE("SYMTYPE"), IoErrorKind::InvalidData, kTarSizeOutOfRange},
    {"pax-size-wraps-on-file", PAX_HUGE_SIZE("REGTYPE"), IoErrorKind::InvalidData, kTarSizeOutOfRange},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

// Holds no state; it only ties the Refusal parameter to the test, so that each row runs and is
// reported as a test of its own.
class RefusalTest : public ::testing::TestWithParam<Refusal> {};

// Builds the row's archive, lists the whole workspace, extracts, and lists it again. Comparing the
// two listings catches any stray file, not only those at the expected paths. A second run with a
// wrong part hash then shows that the hash has the last word.
TEST_P(RefusalTest, IsRefusedAndLeavesNothingBehind) {
  const Refusal& c = GetParam();
  Workspace ws;
  // Starts outside the downloads folder because its final name is its own hash, which is known
  // only once the script has written it.
  const Path out = ws.root / "part.tar.gz";
  // O and E are set as shell variables in the same command line, so the scripts can use them
  // inside double quotes. Both paths are absolute, which keeps them valid after the cd.
  sh("cd " + shell_quote(ws.tree.string()) + " && O=" + shell_quote(out.string()) +
     " && E=" + shell_quote(ws.escaped.string()) + " && " + c.script);
  const std::string digest = testfx::sha256_of_file(out);
  const Path part = ws.downloads / digest;
  std::filesystem::rename(out, part);
  // The source files go before the first listing, so that both listings hold only the part and the
  // folders, and a relative link or name cannot find a source file by chance.
  std::filesystem::remove_all(ws.tree);
  const auto before = testfx::list_tree(ws.root.path());

  // Both content pins are wrong on purpose. An archive whose members were wrongly accepted would
  // still fail, but with a pin message and not the one the row names. Rows without a message rely
  // on the kind alone.
  auto r = extract_runtime_archive(ws.app, kName, {{part, digest, std::filesystem::file_size(part)}}, kAnyPin, kAnyPin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  if (c.message) {
    EXPECT_EQ(r.error().message, c.message);
  }

  auto after = testfx::list_tree(ws.root.path());
  // The lock file is the one thing a refused run may leave; anything else that is new makes the
  // listings differ.
  std::erase(after, "app/." + kName + ".lock");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists(ws.escaped));

  // The same archive under another pin: the pin decides, whatever its members would have done
  // (the part is hashed while it is read, and read to its end for that after a refusal).
  std::string other = digest;
  // Changes only the first hex digit, so the pin keeps its length and lower-case form and is
  // refused by the comparison, not for its shape. A digest starting with 7 now starts with 0, and
  // one starting with 0 now starts with 1.
  other[0] = other[0] == '0' ? '1' : '0';
  // The other limits keep their defaults. With room for a single member, archives with two or more
  // also break the member limit, and the hash message must still be the one reported.
  auto unpinned = extract_runtime_archive(ws.app, kName, {{part, other, std::filesystem::file_size(part)}}, kAnyPin,
                                          kAnyPin, ExtractLimits{.max_members = 1});
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(unpinned.error().message, kMsgArchiveHashDiffers);
  // Checked a second time because the wrong-hash run also goes through the extractor and has to
  // clear up after itself just as fully.
  after = testfx::list_tree(ws.root.path());
  std::erase(after, "app/." + kName + ".lock");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists(ws.escaped));
}

// GoogleTest allows only letters, digits and underscores in the names of parameterised tests, so
// the hyphens in the labels are replaced here.
INSTANTIATE_TEST_SUITE_P(Archives, RefusalTest, ::testing::ValuesIn(kRefusals), [](const auto& info) {
  std::string n = info.param.label;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// Every top-level entry of a tree in one part.
testfx::PackedRuntime pack_whole_tree(const Path& tree, const Path& downloads) {
  // Directory iteration has no fixed order. Sorting the names gives the members the same order on
  // each run, which matters because a link may come before or after the thing it names.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tree)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return testfx::pack_runtime(tree, {names}, downloads);
}

// Packs a tree full of relative links, proves from the manifest and the member list that the
// awkward cases are really there, then checks each link by its text, by where it leads and by
// running programs through it.
TEST(RuntimeExtract, LinuxShapedRuntimeIsUnpackedWithItsLinks) {
  Workspace ws;
  testfx::make_linux_shaped_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kLinuxShapedParts, ws.downloads);
  // A link is recorded in the manifest by its target text and not by a hash of what it leads to.
  // These two lines cover a target in the same folder and one that climbs before it goes down.
  ASSERT_NE(packed.manifest_text.find("link:python3.11  runtime/python/bin/python3\n"), std::string::npos);
  ASSERT_NE(packed.manifest_text.find("link:../lib/node_modules/npm/bin/npm-cli.js  runtime/node/bin/npm\n"),
            std::string::npos);
  // GNU tar puts each link before the file it names ("python" < "python3" < "python3.11").
  ASSERT_EQ(sh("tar -tzf " + shell_quote(packed.parts[0].path.string()) + " | grep '^runtime/python/bin/'"),
            "runtime/python/bin/\nruntime/python/bin/python\nruntime/python/bin/python3\n"
            "runtime/python/bin/python3.11\n");

  auto out = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*common::read_file(ws.manifest()), packed.manifest_text);
  EXPECT_EQ(testfx::independent_manifest(ws.runtime()), packed.manifest_text);
  for (const auto& [entry, target] : testfx::kLinuxShapedLinks) {
    SCOPED_TRACE(entry);
    const Path link = ws.runtime() / entry;
    // Has to come before the target is read: a link unpacked as a copy of its file would run just
    // as well and pass the version checks below.
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    // Each leads to what it named in the source tree, inside the runtime.
    const Path resolved = std::filesystem::canonical(link);
    // The two trees have different roots, so each resolved target is made relative to its own root
    // before comparing. The roots go through canonical too, because the temporary folder may
    // itself be reached through a link, and the relative path would then be wrong.
    EXPECT_EQ(
        std::filesystem::relative(resolved, std::filesystem::canonical(ws.runtime())).string(),
        std::filesystem::relative(std::filesystem::canonical(ws.tree / entry), std::filesystem::canonical(ws.tree))
            .string());
  }
  // The programs run through their links.
  EXPECT_EQ(sh(shell_quote((ws.runtime() / "runtime/python/bin/python").string()) + " --version"), "Python 3.11.9\n");
  // Goes through a link much deeper in the tree, so it works only if the climbing part of its
  // target was kept exactly.
  EXPECT_EQ(sh(shell_quote((ws.runtime() / "runtime/python/lib/python3.11/site-packages/bin/python3").string()) +
               " --version"),
            "Python 3.11.9\n");
  // Checks the unpacked tree once more from the manifest on disk and the same pin, so links have
  // to be recorded and read back in the same form.
  EXPECT_TRUE(verify_saved_manifest(ws.runtime(), ws.manifest(), packed.manifest_pin, true, false).has_value());
}

// Links whose targets each stay inside by themselves but lead out, or nowhere, through other
// links: refused once both pins are proven, with nothing left behind and nothing made outside.
TEST(RuntimeExtract, LinksLeadingOutThroughOtherLinksAreRefused) {
  // One row is a small tree, its links and the expected outcome; the label is shown through
  // SCOPED_TRACE when a check fails.
  struct Case {
    const char* label;
    const char* script;   // run in the tree beside bundle.json
    const char* message;  // nullptr: accepted
  };
  // In the first row a/up leads to the top, so a/out, written up/.., ends one level above it,
  // although read as plain text the target is just a. In the last row a/b/c leads to the top-level
  // c, so a/back goes b, c, up to the top, then a/b, and stays inside. Only following the links
  // step by step gets both right. The chains fix the limit at 40 links, the number Linux itself
  // follows in one lookup.
  const Case cases[] = {
      {"a link through a link that climbs to the top", "mkdir a && ln -s .. a/up && ln -s up/.. a/out",
       kMsgLinkLeavesRuntime},
      {"a folder link on the way", "mkdir -p a/b && ln -s ../.. a/b/top && ln -s a/b/top/../escaped out",
       kMsgLinkLeavesRuntime},
      {"a loop", "ln -s two one && ln -s one two", kMsgLinkLeavesRuntime},
      {"a chain of 41 links", "echo x > f && ln -s f l41 && for i in $(seq 40 -1 1); do ln -s l$((i+1)) l$i; done",
       kMsgLinkLeavesRuntime},
      {"a chain of 40 links", "echo x > f && ln -s f l40 && for i in $(seq 39 -1 1); do ln -s l$((i+1)) l$i; done",
       nullptr},
      {"links that climb and come back down", "mkdir -p a/b c && ln -s ../../c a/b/c && ln -s b/c/../a/b a/back",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workspace ws;
    testfx::write_text(ws.tree / "bundle.json", testfx::kGoodBundle);
    sh("cd " + shell_quote(ws.tree.string()) + " && " + c.script);
    // Each script makes different top-level names, so the part is put together from whatever is in
    // the tree.
    auto packed = pack_whole_tree(ws.tree, ws.downloads);
    std::filesystem::remove_all(ws.tree);
    const auto before = testfx::list_tree(ws.root.path());

    // A wrong pin is found first: links are judged only once both pins are proven.
    auto unpinned = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, kAnyPin);
    // This run also has to leave the workspace clean, because the next one uses the same folder
    // and name and would otherwise be refused for existing output.
    ASSERT_FALSE(unpinned.has_value());
    EXPECT_EQ(unpinned.error().message, kMsgManifestDiffers);

    auto r = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
    if (!c.message) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(verify_saved_manifest(ws.runtime(), ws.manifest(), packed.manifest_pin, true, false).has_value());
      // An accepted case leaves a runtime and a manifest behind, so the comparison with the
      // earlier listing applies only to refusals.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    auto after = testfx::list_tree(ws.root.path());
    std::erase(after, "app/." + kName + ".lock");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(std::filesystem::exists(ws.escaped));
  }
}

// Each row breaks one thing in an otherwise good request, so the message shows which of the two
// pins was checked and failed.
TEST(RuntimeExtract, PinFailures) {
  struct Case {
    const char* label;
    bool drop_bundle;
    bool bad_bundle_pin;
    bool bad_manifest_pin;
    const char* message;
  };
  const Case cases[] = {
      {"bundle missing at the top", true, false, false, kMsgBundleDiffers},
      {"bundle pin differs", false, true, false, kMsgBundleDiffers},
      {"manifest pin differs", false, false, true, kMsgManifestDiffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workspace ws;
    testfx::make_good_tree(ws.tree);
    auto parts = testfx::kGoodParts;
    // Moves the bundle one level down and takes it out of the first part's list, since tar could
    // not pack a name that is no longer at the top.
    if (c.drop_bundle) {
      // bundle.json only below the top does not count.
      std::filesystem::rename(ws.tree / "bundle.json", ws.tree / "apps" / "bundle.json");
      parts[0] = {"python"};
    }
    auto packed = testfx::pack_runtime(ws.tree, parts, ws.downloads);
    // For the missing bundle the pin is the true hash of the moved file. The content is therefore
    // right and only its place is wrong, which shows that a matching file in a subfolder is not
    // accepted instead.
    const std::string bundle_pin = c.drop_bundle      ? testfx::sha256_of_file(ws.tree / "apps" / "bundle.json")
                                   : c.bad_bundle_pin ? kAnyPin
                                                      : packed.bundle_pin;
    const std::string manifest_pin = c.bad_manifest_pin ? kAnyPin : packed.manifest_pin;
    // An earlier run's saved manifest is removed on failure too.
    testfx::write_text(ws.manifest(), "stale");
    auto r = extract_runtime_archive(ws.app, kName, packed.parts, bundle_pin, manifest_pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(std::filesystem::exists(ws.runtime()));
    EXPECT_FALSE(std::filesystem::exists(ws.manifest()));
    EXPECT_FALSE(std::filesystem::exists(ws.staging()));
  }
}

// The first part is intact in each case and the second is at fault, so the checks must hold for
// later parts too, and nothing from the first may be left in place.
TEST(RuntimeExtract, PartChecksBeforeAnyMemberIsRead) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  const auto& p0 = packed.parts[0];
  const auto& p1 = packed.parts[1];

  // Second part altered in one byte with its size kept: members of the first part are gone too.
  const Path altered = ws.downloads / (p1.sha256 + ".altered");
  std::filesystem::copy_file(p1.path, altered);
  // conv=notrunc keeps the rest of the file. Without it dd would cut the file after the written
  // byte, 101 bytes in, and the size check would refuse it before its hash could matter.
  sh("printf 'Z' | dd of=" + shell_quote(altered.string()) + " bs=1 seek=100 conv=notrunc status=none");
  // Leads to the good first part, whose hash and size are then given with it, so being a link is
  // the only thing wrong.
  const Path link = ws.downloads / "link-to-part";
  std::filesystem::create_symlink(p0.path, link);

  struct Case {
    const char* label;
    RuntimeArchivePart second;
    IoErrorKind kind;
    const char* message;
  };
  // Each row changes one property of the second part. The upper-case pin is the same digest in
  // other letters and is still refused, so pins have one accepted spelling. The folder is caught
  // by its size, and the absent part brings the system's own message, so only its kind is
  // compared.
  const Case cases[] = {
      {"one byte differs", {altered, p1.sha256, p1.size}, IoErrorKind::InvalidData, kMsgArchiveHashDiffers},
      {"size differs", {p1.path, p1.sha256, p1.size + 1}, IoErrorKind::InvalidData, kMsgArchiveSizeDiffers},
      {"upper-case pin",
       {p1.path,
        [&] {
          std::string s = p1.sha256;
          for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
          return s;
        }(),
        p1.size},
       IoErrorKind::InvalidData,
       kMsgUnpinnedArchive},
      {"part is a link", {link, p0.sha256, p0.size}, IoErrorKind::InvalidData, kMsgUnpinnedArchive},
      {"part is a folder", {ws.downloads, p1.sha256, p1.size}, IoErrorKind::InvalidData, kMsgArchiveSizeDiffers},
      {"part missing", {ws.downloads / std::string(64, 'b'), std::string(64, 'b'), 10}, IoErrorKind::NotFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = extract_runtime_archive(ws.app, kName, {p0, c.second}, packed.bundle_pin, packed.manifest_pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(ws.runtime()));
    EXPECT_FALSE(std::filesystem::exists(ws.staging()));
    EXPECT_FALSE(std::filesystem::exists(ws.manifest()));
  }
}

// Malformed requests share one message and must be turned down before the lock file is made, so a
// bad call leaves no trace in the app folder.
TEST(RuntimeExtract, RequestChecks) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  // Leads to the real app folder, so everything else about the request is valid and only the link
  // itself is refused.
  const Path app_link = ws.root / "app-link";
  std::filesystem::create_directory_symlink(ws.app, app_link);
  struct Case {
    const char* label;
    Path app;
    std::string name;
    std::vector<RuntimeArchivePart> parts;
    std::string bundle_pin;
    std::string manifest_pin;
  };
  // The short pin has 63 digits, and the upper-case one has the right length but the wrong
  // letters. ".." has no separator, so a check for slashes alone would let it through and lead to
  // the parent of the app folder.
  const Case cases[] = {
      {"empty name", ws.app, "", packed.parts, packed.bundle_pin, packed.manifest_pin},
      {"name with a separator", ws.app, "runtime/x", packed.parts, packed.bundle_pin, packed.manifest_pin},
      {"name with a dot", ws.app, "..", packed.parts, packed.bundle_pin, packed.manifest_pin},
      {"no parts", ws.app, kName, {}, packed.bundle_pin, packed.manifest_pin},
      {"short bundle pin", ws.app, kName, packed.parts, packed.bundle_pin.substr(1), packed.manifest_pin},
      {"upper-case manifest pin", ws.app, kName, packed.parts, packed.bundle_pin, std::string(64, 'A')},
      {"app-data folder is a link", app_link, kName, packed.parts, packed.bundle_pin, packed.manifest_pin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = extract_runtime_archive(c.app, c.name, c.parts, c.bundle_pin, c.manifest_pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kMsgInvalidExtractionRequest);
    // Looks in the real folder, so a lock taken through app-link would show up here as well.
    EXPECT_FALSE(std::filesystem::exists(ws.app / ("." + kName + ".lock")));
  }
}

// The steps share one workspace and depend on their order: a file in the staging place, a leftover
// folder, a held lock, a good run, and last a run that finds the name taken.
TEST(RuntimeExtract, OutputFolderStagingLeftoversAndTheLock) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  auto extract = [&] {
    return extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  };

  // A staging file in the way is refused and left alone.
  testfx::write_text(ws.staging(), "not a folder");
  auto r1 = extract();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message, kMsgStagingNotDirectory);
  EXPECT_TRUE(std::filesystem::is_regular_file(ws.staging()));
  // The extractor leaves this file alone, so the test has to clear it before a folder can stand at
  // the same path.
  std::filesystem::remove(ws.staging());

  // A leftover staging tree from an interrupted run is replaced.
  testfx::write_text(ws.staging() / "old" / "junk", "left over");
  {
    // While another extraction holds the lock, this one fails at once.
    auto held = take_exclusive_file_lock(ws.app / ("." + kName + ".lock"));
    // The lock is held only inside this block, as the extraction after it needs the lock free.
    // Both holders are in one process, so the lock must also conflict between two opens of the
    // same file there, which ordinary POSIX record locks do not.
    ASSERT_TRUE(held.has_value());
    auto busy = extract();
    ASSERT_FALSE(busy.has_value());
    // WouldBlock sets a busy lock apart from a real failure, so a caller can tell that another
    // extraction is running.
    EXPECT_EQ(busy.error().kind, IoErrorKind::WouldBlock);
  }
  auto ok = extract();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // The leftover folder was removed and not unpacked over; otherwise its old files would have
  // moved into the finished runtime.
  EXPECT_FALSE(std::filesystem::exists(ws.runtime() / "old"));

  // The name is taken now: refused, and the existing tree and manifest stay.
  auto again = extract();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kMsgOutputExists);
  EXPECT_TRUE(std::filesystem::exists(ws.runtime() / "bundle.json"));
  // Differs from a pin failure, which removes a manifest already at that name: here the manifest
  // belongs to the finished runtime and must outlive the refused second run.
  EXPECT_TRUE(std::filesystem::exists(ws.manifest()));
}

TEST(RuntimeExtract, MemberAndByteLimitsCountOverAllParts) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  // tar lists one line for each member, folders included, so the line count over both parts is
  // exactly the number the limit is compared with.
  const std::string members_text =
      sh("for p in " + shell_quote(packed.parts[0].path.string()) + " " + shell_quote(packed.parts[1].path.string()) +
         "; do tar -tzf \"$p\"; done | wc -l");
  const std::uint64_t members = std::stoull(members_text);
  // Adds up file content only. Headers and block padding are not in the sum, and a limit of
  // exactly this sum must still let the archive through.
  const std::string bytes_text = sh("cd " + shell_quote(ws.tree.string()) +
                                    " && find . -type f -printf '%s\\n' | "
                                    "awk '{s+=$1} END {print s}'");
  const std::uint64_t bytes = std::stoull(bytes_text);

  struct Case {
    const char* label;
    ExtractLimits limits;
    const char* message;  // nullptr: success
  };
  // The limits stand in the order total bytes, members, manifest size. Each is tried at the exact
  // value, which passes, and at one less, which fails, while the other two stay at their usual
  // size. The exact counts span both parts, so a counter that started again for each part would
  // let the lower limit through.
  const Case cases[] = {
      {"members exactly at the limit", {kRuntimeMaxTotalBytes, members, kSavedManifestReadCap}, nullptr},
      {"one member too many", {kRuntimeMaxTotalBytes, members - 1, kSavedManifestReadCap}, kMsgTooManyMembers},
      {"bytes exactly at the limit", {bytes, kRuntimeMaxMembers, kSavedManifestReadCap}, nullptr},
      {"one byte too many", {bytes - 1, kRuntimeMaxMembers, kSavedManifestReadCap}, kMsgByteCeiling},
      {"manifest exactly at the limit",
       {kRuntimeMaxTotalBytes, kRuntimeMaxMembers, packed.manifest_text.size()},
       nullptr},
      {"manifest longer than the check reads",
       {kRuntimeMaxTotalBytes, kRuntimeMaxMembers, packed.manifest_text.size() - 1},
       kMsgManifestTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A row that succeeds leaves its runtime in place, and the next one would then be refused for
    // existing output instead of reaching its limit.
    std::filesystem::remove_all(ws.runtime());
    std::filesystem::remove(ws.manifest());
    auto r = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin, c.limits);
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_FALSE(std::filesystem::exists(ws.runtime()));
    }
  }
}

// Calls the inner step directly with a staging folder made by the test, because
// extract_runtime_archive clears its staging on failure and would take the evidence with it.
TEST(RuntimeExtract, ByteCeilingIsCheckedBeforeTheFileIsCreated) {
  Workspace ws;
  testfx::write_text(ws.tree / "small", "1234");
  testfx::write_text(ws.tree / "large", std::string(5000, 'x'));
  auto packed = testfx::pack_runtime(ws.tree, {{"small", "large"}}, ws.downloads);
  const Path staging = ws.root / "staging";
  std::filesystem::create_directory(staging);
  // The files hold 4 and 5000 bytes and the ceiling is 5003. After small is written 4999 bytes are
  // left, one too few, so large is refused from its declared size and not even an empty file
  // appears.
  auto r = verify_and_extract_archive(packed.parts, staging, kAnyPin, kAnyPin, {4 + 4999, 10, kSavedManifestReadCap});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kMsgByteCeiling);
  EXPECT_TRUE(std::filesystem::exists(staging / "small"));
  EXPECT_FALSE(std::filesystem::exists(staging / "large"));
}

TEST(RuntimeExtract, EveryInflatedByteCountsAgainstTheCeiling) {
  // Content in a folder member and data after the end marker are inflated like file content.
  struct Case {
    const char* label;
    const char* script;  // writes the part $O
  };
  // Both rows hide 300,000 zero bytes where no file content would be counted. Zeros compress to
  // almost nothing, so the part stays tiny while it inflates far beyond the lower ceiling.
  const Case cases[] = {
      {"after the end marker",
       "echo x > a && tar -cf t.tar a && head -c 300000 /dev/zero >> t.tar && gzip -c t.tar > \"$O\""},
      {"inside a folder member",
       "python3 -c \"import tarfile,io,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.GNU_FORMAT); "
       "d=tarfile.TarInfo('d'); d.type=tarfile.DIRTYPE; d.size=300000; t.addfile(d, io.BytesIO(bytes(300000))); "
       "f=tarfile.TarInfo('a'); f.size=2; t.addfile(f, io.BytesIO(b'x\\n')); t.close()\" \"$O\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workspace ws;
    const Path out = ws.root / "part.tar.gz";
    sh("cd " + shell_quote(ws.tree.string()) + " && O=" + shell_quote(out.string()) + " && " + c.script);
    const std::string digest = testfx::sha256_of_file(out);
    const RuntimeArchivePart part{out, digest, std::filesystem::file_size(out)};
    // Makes sure that the ceiling is passed by inflated bytes: with fewer than 10,000 compressed
    // bytes, a count of what is read from disk would not come near 100,000.
    ASSERT_LT(part.size, 10'000u) << "a small part that inflates far more";
    const Path staging = ws.root / "staging";
    // 300,000 bytes lie between the two ceilings, so the first run must stop on the ceiling and
    // the second must not. The second shows that the part is otherwise well formed: it gets as far
    // as the pins and fails because it has no bundle.json.
    for (std::uint64_t ceiling : {std::uint64_t{100'000}, std::uint64_t{400'000}}) {
      SCOPED_TRACE(ceiling);
      // The inner step is called directly, so what the lower ceiling's run unpacked may still be
      // here and would clash with the same names in the second run.
      std::filesystem::remove_all(staging);
      std::filesystem::create_directory(staging);
      auto r = verify_and_extract_archive({part}, staging, kAnyPin, kAnyPin, {ceiling, 10, kSavedManifestReadCap});
      ASSERT_FALSE(r.has_value());
      // Under the larger ceiling the part unpacks and only the pins fail.
      EXPECT_EQ(r.error().message, ceiling == 100'000 ? kMsgByteCeiling : kMsgBundleDiffers);
    }
  }
}

TEST(RuntimeExtract, MemberAtTheDepthLimitIsUnpackedAndChecked) {
  Workspace ws;
  testfx::write_text(ws.tree / "bundle.json", testfx::kGoodBundle);
  std::string deep;
  // Runs 255 times, for i from 1 to 255, and the file name is the 256th component, exactly at the
  // limit. The refusal table's too-deep row has one more.
  for (std::uint64_t i = 1; i < kRuntimeMaxDepth; ++i) deep += "d/";
  testfx::write_text(ws.tree / (deep + "f"), "at the limit");
  auto packed = testfx::pack_runtime(ws.tree, {{"bundle.json", "d"}}, ws.downloads);
  auto r = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The manifest check walks the tree by itself, so it has to reach the same depth as the
  // extractor; a lower limit there would turn down a runtime that was just accepted.
  EXPECT_TRUE(verify_saved_manifest(ws.runtime(), ws.manifest(), packed.manifest_pin, true, false).has_value());
}

TEST(RuntimeExtract, DeepTreesNeverLeaveAStuckStagingFolder) {
  // Under the usual limit of 1,024 open files: a staging folder 1,900 levels deep left by an
  // earlier run goes before the next extraction, and an archive that deep is refused with nothing
  // left behind.
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto good = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  std::filesystem::create_directory(ws.staging());
  // Code that kept one folder open for each level would need about 1,900 descriptors and run out
  // at 1,024, leaving a staging folder that blocks each later extraction.
  test::make_folder_chain(ws.staging(), 1900);
  // The outcome is passed back as a plain 0 or 1, and the expectation on it is made outside the
  // limited call.
  const int stale_rc = test::run_with_open_file_limit(1024, [&] {
    return extract_runtime_archive(ws.app, kName, good.parts, good.bundle_pin, good.manifest_pin) ? 0 : 1;
  });
  EXPECT_EQ(stale_rc, 0);
  EXPECT_TRUE(std::filesystem::exists(ws.runtime() / "bundle.json"));
  EXPECT_FALSE(common::path_exists_nofollow(ws.staging()));

  Workspace deep;
  const Path out = deep.root / "deep.tar.gz";
  // Each level adds two characters, so the path is about 3,800 long and stays below Linux's limit
  // of 4,096 for a single path; mkdir and the shell can still name it in one go.
  sh("cd " + shell_quote(deep.tree.string()) +
     " && p=$(printf 'a/%.0s' $(seq 1900)) && mkdir -p \"$p\" && "
     "echo x > \"${p}f\" && tar -czf " +
     shell_quote(out.string()) + " a");
  const std::string digest = testfx::sha256_of_file(out);
  const RuntimeArchivePart part{out, digest, std::filesystem::file_size(out)};
  const int deep_rc = test::run_with_open_file_limit(1024, [&] {
    auto r = extract_runtime_archive(deep.app, kName, {part}, kAnyPin, kAnyPin);
    // Gives 0 only for a refusal with the depth message. Running out of descriptors would also be
    // a refusal, but with another message, and must count as a failure.
    return !r && r.error().message == kMsgMemberTooDeep ? 0 : 1;
  });
  EXPECT_EQ(deep_rc, 0);
  EXPECT_FALSE(common::path_exists_nofollow(deep.staging()));
  EXPECT_FALSE(common::path_exists_nofollow(deep.runtime()));
}

TEST(RuntimeExtract, SavedManifestReplacesALinkPlantedAtItsName) {
  Workspace ws;
  testfx::make_good_tree(ws.tree);
  auto packed = testfx::pack_runtime(ws.tree, testfx::kGoodParts, ws.downloads);
  testfx::write_text(ws.root / "outside.txt", "the user's own file");
  // A write that followed this link would replace the content of outside.txt, so the manifest has
  // to take the place of the link itself.
  std::filesystem::create_symlink(ws.root / "outside.txt", ws.manifest());
  auto r = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*common::read_file(ws.root / "outside.txt"), "the user's own file");
  EXPECT_FALSE(common::is_link(ws.manifest()));
  // Reads without following links, so the text must be in a regular file at the manifest's own
  // name and not somewhere the name leads to.
  EXPECT_EQ(*common::read_regular_file_nofollow(ws.manifest()), packed.manifest_text);
}

// Covers folders that arrive in an unusual order: first needed by a file with no folder member
// before it, then named again by a later part. A repeated folder is accepted, while a repeated
// file is refused.
TEST(RuntimeExtract, ParentFoldersOfLateMembersAreCreatedAndRepeatedFoldersAccepted) {
  Workspace ws;
  testfx::write_text(ws.tree / "bundle.json", testfx::kGoodBundle);
  testfx::write_text(ws.tree / "deep" / "er" / "file", "z");
  // Only the file is named, so no folder members precede it; "deep" is then packed twice.
  auto packed =
      testfx::pack_runtime(ws.tree, {{"bundle.json", "deep/er/file"}, {"deep"}}, ws.downloads, "--no-recursion");
  // With --no-recursion the second part holds just the folder "deep", which already exists as the
  // parent of the first part's file. The file must still be there afterwards, so the folder may
  // not be replaced or emptied.
  auto r = extract_runtime_archive(ws.app, kName, packed.parts, packed.bundle_pin, packed.manifest_pin);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(ws.runtime() / "deep" / "er" / "file"));
}

// The target "to" is an empty folder, which a plain POSIX rename would silently replace, so a
// refusal here needs more than an ordinary rename.
TEST(MoveIntoPlace, RefusesToReplaceAndDoesNotWaitForOtherErrors) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "from" / "x");
  std::filesystem::create_directories(dir / "to");
  common::FakeClock clock;
  const auto start = clock.monotonic_now();
  auto r = move_into_place(dir / "from", dir / "to", clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  // The fake clock has not moved, so no time was spent waiting on it: an existing target is
  // reported at once and not retried.
  EXPECT_EQ(clock.monotonic_now(), start);
  // The refused move left the source whole, so the same folder can now go to a free name.
  ASSERT_TRUE(move_into_place(dir / "from", dir / "moved", clock).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "moved" / "x"));
}

// Covers the kinds of thing that may stand at a staging path: nothing there counts as success, a
// folder goes with its content, and a file or a link is refused.
TEST(RemoveStaleDir, Kinds) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "tree" / "a");
  testfx::write_text(dir / "tree" / "a" / "f", "x");
  testfx::write_text(dir / "file", "x");
  testfx::write_text(dir / "outside" / "keep", "x");
  // Leads to a folder, so a check that followed links would take it for one and could delete what
  // lies behind it.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_TRUE(remove_stale_dir(dir / "missing").has_value());
  EXPECT_TRUE(remove_stale_dir(dir / "tree").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  for (const char* name : {"file", "link"}) {
    auto r = remove_stale_dir(dir / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, kMsgStagingNotDirectory);
  }
  // Shows that the refusal of the link did not reach through it to the folder it names.
  EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep"));
}

}  // namespace
}  // namespace vostrel::provisioning
