/*
 * Checks a runtime folder against a saved, pinned list of file digests by building real trees on
 * disk, altering them and comparing the verdict. Most tree tests share one flow: fill a temporary
 * root, save a manifest together with its SHA-256 as the pin, change something, then run the check
 * and compare its message. That order matters, because whatever is on disk at sealing counts as
 * correct. The sha256sum tool supplies the expected manifest independently of the code under test.
 * The rest call the parser, the name rules, the retrying rehash, the worker pool and the thread
 * priority directly.
 */
#include "provisioning/manifest.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

namespace fs = std::filesystem;
using common::IoErrorKind;
using common::Path;
using test::run_shell;
using test::TempDir;

// Writes a file below root, making its parent folders first and replacing existing content. The
// assertion returns from this helper alone, so a failed write marks the test as failed while the
// caller runs on.
void put(const Path& root, const std::string& rel, const std::string& content) {
  fs::create_directories((root / rel).parent_path());
  ASSERT_TRUE(common::write_file(root / rel, content));
}

// The manifest of a tree as an independent tool sees it: sha256sum prints "digest  path", which is
// the manifest's own line form; links are added as "link:target  path"; lines sorted by bytes.
std::string manifest_by_sha256sum(const Path& root) {
  std::string out;
  // `%P` leaves out the leading "./", so paths come out relative to root as the manifest needs
  // them. Names travel NUL-separated to survive spaces, and `-r` keeps xargs from starting
  // sha256sum without arguments, when it would read standard input. The C locale makes `sort -k2`
  // compare the path part by bytes.
  std::string cmd = "cd '" + root.string() +
                    "' && { find . -type f -printf '%P\\0' | xargs -0 -r sha256sum; "
                    "find . -type l -printf 'link:%l  %P\\n'; } | LC_ALL=C sort -k2";
  EXPECT_EQ(run_shell(cmd, &out), 0);
  return out;
}

// A temporary runtime with its manifest and pin. The manifest lies beside root and not in it,
// otherwise the walk would meet it as an unlisted file. `dir` comes first because root and
// manifest are derived from it during construction.
struct Runtime {
  TempDir dir{"vostrel-manifest"};
  Path root = dir / "runtime-0123";
  Path manifest = dir / "runtime-0123.manifest";
  std::string pin;

  Runtime() { fs::create_directories(root); }
  // Writes the manifest and sets the pin to the digest of exactly that text, so the two agree. A
  // test that wants a pin mismatch must write the file directly or overwrite `pin` afterwards.
  void save_manifest(const std::string& text) {
    ASSERT_TRUE(common::write_file(manifest, text));
    pin = sha256_hex(text);
  }
  // Records the present state of the tree as the correct one; changes made before this call go
  // unnoticed by the check, changes after it are what the check judges.
  void seal() { save_manifest(manifest_by_sha256sum(root)); }
  common::IoResult<void> check(bool hash_models = true, bool background = false, common::Clock* clock = nullptr) {
    ManifestCheckOptions o;
    o.clock = clock;
    return verify_saved_manifest(root, manifest, pin, hash_models, background, o);
  }
};

// Reduces a result to one string, "ok" or the error message, so that a pass and each kind of
// failure can be compared with a single EXPECT_EQ that prints the actual message.
std::string outcome(const common::IoResult<void>& r) {
  if (r) return "ok";
  return r.error().message;
}

TEST(ManifestFormat, OrdersByBytesNotDepthAndMatchesSha256sum) {
  Runtime rt;
  put(rt.root, "a-b", "dash");
  put(rt.root, "a/b", "slash");
  put(rt.root, "B", "upper");
  // The entries are given out of order on purpose of the comparison below: by bytes 'B' (0x42)
  // precedes 'a' (0x61), and "a-b" precedes "a/b" because '-' is 0x2d and '/' is 0x2f. Comparing
  // folder by folder would put "a/b" before "a-b" instead.
  ManifestEntries entries = {{"a/b", sha256_hex("slash")}, {"a-b", sha256_hex("dash")}, {"B", sha256_hex("upper")}};
  std::string text = format_runtime_manifest(entries);
  EXPECT_EQ(text, sha256_hex("upper") + "  B\n" + sha256_hex("dash") + "  a-b\n" + sha256_hex("slash") + "  a/b\n");
  EXPECT_EQ(text, manifest_by_sha256sum(rt.root));
  EXPECT_EQ(format_runtime_manifest({}), "");
  rt.save_manifest(text);
  EXPECT_EQ(outcome(rt.check()), "ok");
}

TEST(ManifestParse, LineForms) {
  std::string d = sha256_hex("x");
  // Two line endings in one text: the first line ends in CRLF, whose carriage return must not
  // become part of the name "a", and the last line has no ending at all.
  auto crlf = parse_runtime_manifest(d + "  a\r\n" + d + "  b");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->size(), 2u);
  EXPECT_EQ(crlf->at("a"), d);
  EXPECT_EQ(crlf->at("b"), d);
  // The first pair of spaces ends the digest; a later pair belongs to the file name and is kept as
  // it stands.
  auto spaced = parse_runtime_manifest(d + "  my  file\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->count("my  file"), 1u);
  // A repeated path is no error, the later line replaces the earlier one. The digests "v1" and
  // "v2" also show that parsing does not check the form of a digest; a wrong one surfaces when the
  // file is compared.
  auto later_wins = parse_runtime_manifest("v1  a\nv2  a\n");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->at("a"), "v2");
  // Refused are an empty line between two good ones, a text that is just a newline, a single space
  // as separator, and a byte that is not valid UTF-8. They share one kind and one message.
  for (std::string bad : {d + "  a\n\n" + d + "  b\n", std::string("\n"), d + " a\n", std::string("\xff  a\n")}) {
    auto r = parse_runtime_manifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, kMsgInvalidSavedManifest);
  }
}

// A leftover is a `.pyc` file directly inside a folder named exactly `__pycache__`. A deeper
// subfolder, a longer folder name or an upper-case extension does not qualify. This matters
// because the check deletes unlisted or changed leftovers instead of failing on them.
TEST(ManifestNames, LeftoversAndModels) {
  EXPECT_TRUE(is_compiled_bytecode_leftover("__pycache__/m.pyc"));
  EXPECT_TRUE(is_compiled_bytecode_leftover("lib/__pycache__/m.cpython-312.pyc"));
  EXPECT_FALSE(is_compiled_bytecode_leftover("m.pyc"));
  EXPECT_FALSE(is_compiled_bytecode_leftover("lib/__pycache__/sub/m.pyc"));
  EXPECT_FALSE(is_compiled_bytecode_leftover("lib/__pycache__/m.PYC"));
  EXPECT_FALSE(is_compiled_bytecode_leftover("lib/x__pycache__/m.pyc"));
  EXPECT_TRUE(is_model_file("models/a.gguf"));
  EXPECT_TRUE(is_model_file("b.safetensors"));
  EXPECT_FALSE(is_model_file("a.GGUF"));
}

TEST(ManifestThreads, CountsPerSetting) {
  struct Case {
    unsigned processors, background, foreground;
  };
  // The expected numbers fit half the processors, between 1 and 4, in the background and up to 8
  // in the foreground: 6 gives 3 and 6, 9 gives 4 and 8. A count of 0 yields the same as 4
  // processors would, 2 and 4, so no setting ends up without a thread.
  for (Case c : {Case{1, 1, 1}, Case{6, 3, 6}, Case{32, 4, 8}, Case{0, 2, 4}, Case{2, 1, 2}, Case{9, 4, 8}}) {
    EXPECT_EQ(runtime_check_thread_count(c.processors, true), c.background) << c.processors;
    EXPECT_EQ(runtime_check_thread_count(c.processors, false), c.foreground) << c.processors;
  }
}

// One scenario: build a sealed tree, change it, and check the outcome and what is left on disk.
struct TreeCase {
  const char* name;
  std::function<void(Runtime&)> change;  // runs after sealing
  std::string expected;                  // "ok" or the error text
  // When false, model files are not hashed, so changed content passes, yet a missing model still
  // fails.
  bool hash_models = true;
  std::vector<std::string> gone = {};  // paths the check deleted
  std::vector<std::string> kept = {};  // paths that must still exist
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// Holds one example of each sort the check treats differently: plain files, a bytecode leftover, a
// `.pyc` outside `__pycache__` that counts as a plain file, a model and a symbolic link. The
// scenarios refer to these paths by name, so renaming one here breaks them.
void base_tree(Runtime& rt) {
  put(rt.root, "bundle.json", "{\"v\":1}");
  put(rt.root, "bin/tool", "binary");
  put(rt.root, "lib/mod.py", "print(1)");
  put(rt.root, "lib/__pycache__/mod.cpython-312.pyc", "bytecode");
  put(rt.root, "top.pyc", "top bytecode");
  put(rt.root, "models/voice.gguf", "weights");
  // The target is relative to the folder of the link, lib, and the manifest stores it as text:
  // "link:../bin/tool".
  ASSERT_EQ(::symlink("../bin/tool", (rt.root / "lib/tool-link").c_str()), 0);
}

class TreeChecks : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeChecks, Outcome) {
  const auto& tc = GetParam();
  Runtime rt;
  base_tree(rt);
  rt.seal();
  tc.change(rt);
  EXPECT_EQ(outcome(rt.check(tc.hash_models)), tc.expected);
  // Existence is tested without following links, so a dangling link would still count as present.
  for (const auto& p : tc.gone) EXPECT_FALSE(common::path_exists_nofollow(rt.root / p)) << p;
  for (const auto& p : tc.kept) EXPECT_TRUE(common::path_exists_nofollow(rt.root / p)) << p;
}

const std::string kMissing(kMsgRuntimeFileMissing);
const std::string kUnlisted(kMsgUnlistedRuntimeFile);
const std::string kChanged(kMsgRuntimeFileChanged);

// The lambda at the end turns each case name into a test name, which is why the names are unique
// and use just letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    All, TreeChecks,
    ::testing::Values(
        TreeCase{"untouched", [](Runtime&) {}, "ok"},
        TreeCase{"extra_file", [](Runtime& rt) { put(rt.root, "lib/extra.py", "x"); }, kUnlisted},
        TreeCase{"extra_pyc_in_pycache_deleted",
                 [](Runtime& rt) { put(rt.root, "lib/__pycache__/new.pyc", "x"); },
                 "ok",
                 true,
                 {"lib/__pycache__/new.pyc"}},
        TreeCase{"extra_ds_store_deleted",
                 [](Runtime& rt) { put(rt.root, "bin/.DS_Store", "x"); },
                 "ok",
                 true,
                 {"bin/.DS_Store"}},
        TreeCase{"extra_top_level_pyc", [](Runtime& rt) { put(rt.root, "other.pyc", "x"); }, kUnlisted},
        TreeCase{"extra_pyc_below_pycache", [](Runtime& rt) { put(rt.root, "lib/__pycache__/d/x.pyc", "x"); },
                 kUnlisted},
        TreeCase{"listed_leftover_missing",
                 [](Runtime& rt) { fs::remove(rt.root / "lib/__pycache__/mod.cpython-312.pyc"); }, "ok"},
        TreeCase{"listed_leftover_changed_deleted",
                 [](Runtime& rt) { put(rt.root, "lib/__pycache__/mod.cpython-312.pyc", "other"); },
                 "ok",
                 true,
                 {"lib/__pycache__/mod.cpython-312.pyc"}},
        TreeCase{"top_level_pyc_changed",
                 [](Runtime& rt) { put(rt.root, "top.pyc", "other"); },
                 kChanged,
                 true,
                 {},
                 {"top.pyc"}},
        TreeCase{"file_changed", [](Runtime& rt) { put(rt.root, "lib/mod.py", "print(2)"); }, kChanged},
        TreeCase{"file_missing", [](Runtime& rt) { fs::remove(rt.root / "bin/tool"); }, kMissing},
        TreeCase{"file_became_folder",
                 [](Runtime& rt) {
                   fs::remove(rt.root / "lib/mod.py");
                   // Folders have no manifest lines of their own, so the empty folder is not
                   // reported as unlisted; what remains is a listed file that the walk did not
                   // find.
                   fs::create_directories(rt.root / "lib/mod.py");
                 },
                 kMissing},
        TreeCase{"name_case_differs", [](Runtime& rt) { fs::rename(rt.root / "bin/tool", rt.root / "bin/Tool"); },
                 kUnlisted},
        TreeCase{"model_changed_not_hashed", [](Runtime& rt) { put(rt.root, "models/voice.gguf", "other"); }, "ok",
                 false},
        TreeCase{"model_changed_hashed", [](Runtime& rt) { put(rt.root, "models/voice.gguf", "other"); }, kChanged},
        TreeCase{"model_missing_not_hashed", [](Runtime& rt) { fs::remove(rt.root / "models/voice.gguf"); }, kMissing,
                 false},
        TreeCase{"link_retargeted",
                 [](Runtime& rt) {
                   fs::remove(rt.root / "lib/tool-link");
                   // The new target does not exist, which makes no difference: the link is judged
                   // by its target text and not by what it leads to.
                   ASSERT_EQ(::symlink("../bin/other", (rt.root / "lib/tool-link").c_str()), 0);
                 },
                 std::string(kMsgRuntimeLinkChanged)},
        TreeCase{"file_replaced_by_link",
                 [](Runtime& rt) {
                   fs::remove(rt.root / "lib/mod.py");
                   // The path is listed, but with a digest and not with a "link:" entry. A link
                   // there counts as unlisted, and that verdict comes ahead of the missing file.
                   ASSERT_EQ(::symlink("../bundle.json", (rt.root / "lib/mod.py").c_str()), 0);
                 },
                 kUnlisted},
        TreeCase{"link_replaced_by_file",
                 [](Runtime& rt) {
                   fs::remove(rt.root / "lib/tool-link");
                   // The content equals that of the link's old target, so a check that followed
                   // links would see no difference. The change from link to file alone is enough
                   // to refuse it.
                   put(rt.root, "lib/tool-link", "binary");
                 },
                 kUnlisted},
        TreeCase{"folder_link_not_followed",
                 [](Runtime& rt) { ASSERT_EQ(::symlink("../lib", (rt.root / "bin/libs").c_str()), 0); }, kUnlisted},
        TreeCase{"fifo", [](Runtime& rt) { ASSERT_EQ(::mkfifo((rt.root / "bin/pipe").c_str(), 0600), 0); },
                 std::string(kMsgUnexpectedRuntimeFileType)},
        TreeCase{"manifest_edited_after_pinning",
                 [](Runtime& rt) {
                   auto text = common::read_file(rt.manifest);
                   ASSERT_TRUE(text);
                   // Written around `save_manifest`, so the pin still belongs to the old text. The
                   // added line is well formed, which leaves the pin as the reason for the
                   // refusal.
                   ASSERT_TRUE(common::write_file(rt.manifest, *text + sha256_hex("x") + "  lib/extra.py\n"));
                 },
                 std::string(kMsgManifestPinMismatch)},
        TreeCase{"manifest_names_folder",
                 [](Runtime& rt) {
                   auto text = common::read_file(rt.manifest);
                   ASSERT_TRUE(text);
                   // Here the pin is renewed with the text, so the check gets past it and fails on
                   // the entry itself: "models" exists, but as a folder, and so counts as a
                   // missing file.
                   rt.save_manifest(*text + sha256_hex("x") + "  models\n");
                 },
                 kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestCheck, MissingIsReportedBeforeChanged) {
  Runtime rt;
  base_tree(rt);
  rt.seal();
  put(rt.root, "lib/mod.py", "changed");
  // Two faults at once: presence is settled for the whole tree before any digest verdict is given,
  // so the missing file wins over the changed one.
  fs::remove(rt.root / "bin/tool");
  EXPECT_EQ(outcome(rt.check()), kMissing);
}

TEST(ManifestCheck, HashingAheadDeletesNothingBeforeItsVerdict) {
  // Files are hashed while the manifest is still being read; what the check may delete still goes
  // only once the manifest proved its pin and the walk and count passed.
  struct Case {
    const char* name;
    std::function<void(Runtime&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"pin differs",
       [](Runtime& rt) {
         put(rt.root, "bin/.DS_Store", "x");
         put(rt.root, "lib/__pycache__/mod.cpython-312.pyc", "other");
         // The manifest on disk stays intact and just the expected pin differs. Both planted files
         // are ones a passing check would delete, so their survival shows that nothing was removed
         // on the word of an unproven manifest.
         rt.pin = sha256_hex("another manifest");
       },
       std::string(kMsgManifestPinMismatch)},
      {"unlisted file",
       [](Runtime& rt) {
         put(rt.root, "lib/__pycache__/mod.cpython-312.pyc", "other");
         put(rt.root, "zz-extra", "x");
       },
       kUnlisted},
      {"missing file",
       [](Runtime& rt) {
         put(rt.root, "lib/__pycache__/mod.cpython-312.pyc", "other");
         fs::remove(rt.root / "bin/tool");
       },
       kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    base_tree(rt);
    rt.seal();
    c.change(rt);
    EXPECT_EQ(outcome(rt.check()), c.expected);
    EXPECT_TRUE(fs::exists(rt.root / "lib/__pycache__/mod.cpython-312.pyc"));
    // The `.DS_Store` file is planted in the pin case alone, so its survival can be asked for
    // there and nowhere else.
    if (c.expected == kMsgManifestPinMismatch) {
      EXPECT_TRUE(fs::exists(rt.root / "bin/.DS_Store"));
    }
  }
}

TEST(ManifestCheck, EmptyManifestAndFolder) {
  Runtime rt;
  rt.save_manifest("");
  EXPECT_EQ(outcome(rt.check()), "ok");
  // Manifest and pin stay as they were, so this file is the sole difference between the two
  // checks.
  put(rt.root, "a", "x");
  EXPECT_EQ(outcome(rt.check()), kUnlisted);
}

TEST(ManifestCheck, CrlfAndUnterminatedManifestsReadLikeThePlainForm) {
  for (bool crlf : {false, true}) {
    Runtime rt;
    put(rt.root, "a", "1");
    put(rt.root, "d/b", "2");
    std::string eol = crlf ? "\r\n" : "\n";
    // The last line has no ending in either round, so the CRLF round mixes a CRLF line with an
    // unterminated one.
    rt.save_manifest(sha256_hex("1") + "  a" + eol + sha256_hex("2") + "  d/b");
    EXPECT_EQ(outcome(rt.check()), "ok") << crlf;
  }
}

TEST(ManifestCheck, MissingSavedManifestPassesTheSystemError) {
  Runtime rt;
  rt.pin = sha256_hex("");
  auto r = rt.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST(ManifestCheck, LargerTreeForegroundAndBackgroundAgreeWithSha256sum) {
  Runtime rt;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 40; ++f) {
      // Sizes run from 0 bytes (d0/f0.bin) to 39 * 997 + 11 = 38,894 bytes (d11/f39.bin), which
      // covers the empty file and many lengths that are not a multiple of a block. The 3 MiB file
      // below adds one far larger than the rest.
      put(rt.root, "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin",
          std::string(static_cast<std::size_t>(f * 997 + d), static_cast<char>('a' + f % 26)));
    }
  }
  put(rt.root, "big.bin", std::string(3 << 20, 'z'));
  rt.seal();
  EXPECT_EQ(outcome(rt.check(true, false)), "ok");
  EXPECT_EQ(outcome(rt.check(false, true)), "ok");
  put(rt.root, "d7/f3.bin", "tampered");
  EXPECT_EQ(outcome(rt.check(true, true)), kChanged);
}

TEST(ManifestCheck, TreesLargerThanTheHashQueueKeepEveryVerdict) {
  // One worker and more listed files than the queue between the walk and the workers holds: the
  // walk waits for the hashing, and the verdicts keep their order (walk and count before digests;
  // of two changed files the one walked last; a changed leftover deleted only on a pass).
  struct Case {
    const char* name;
    std::function<void(Runtime&)> change;
    std::string expected;
    bool leftover_kept;
  };
  const std::string pyc = "lib/__pycache__/mod.cpython-312.pyc";
  const Case cases[] = {
      {"untouched", [](Runtime&) {}, "ok", true},
      {"changed, then unlisted",
       [](Runtime& rt) {
         put(rt.root, "many/f00010", "tampered");
         put(rt.root, "zz/extra", "x");
       },
       kUnlisted, true},
      {"changed leftover, then missing",
       [&](Runtime& rt) {
         put(rt.root, pyc, "other");
         fs::remove(rt.root / "zz/last");
       },
       kMissing, true},
      {"changed leftover and a changed file",
       [&](Runtime& rt) {
         // No file is missing or unlisted here, so the walk and the count go through. That is the
         // point from which the leftover may be deleted, and it goes although the other file then
         // turns the verdict into a changed one.
         put(rt.root, pyc, "other");
         put(rt.root, "many/f04999", "tampered");
       },
       kChanged, false},
  };
  Runtime sealed;
  fs::create_directories(sealed.root / "many");
  // One Python process writes f00000 to f04999, each holding its own number without a newline, so
  // neighbouring files differ in content and digest.
  ASSERT_EQ(run_shell("cd '" + sealed.root.string() +
                      "/many' && python3 -c \"\nfor i in range(5000): "
                      "open('f%05d' % i, 'w').write(str(i))\""),
            0);
  put(sealed.root, pyc, "compiled");
  put(sealed.root, "zz/last", "last");
  sealed.seal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    // The constructor has just made this folder and it is still empty, so a plain remove suffices;
    // the copy then creates root anew from the sealed tree.
    fs::remove(rt.root);
    fs::copy(sealed.root, rt.root, fs::copy_options::recursive);
    // Manifest paths are relative to root, so the text sealed for one tree holds for its copy;
    // saving it again also sets the pin of this Runtime.
    rt.save_manifest(*common::read_file(sealed.manifest));
    c.change(rt);
    ManifestCheckOptions one_worker;
    // One processor yields one foreground worker, which is what lets the walk run ahead of the
    // hashing and fill the queue.
    one_worker.processor_count = 1;
    common::FakeClock clock;
    one_worker.clock = &clock;
    EXPECT_EQ(outcome(verify_saved_manifest(rt.root, rt.manifest, rt.pin, true, false, one_worker)), c.expected);
    EXPECT_EQ(fs::exists(rt.root / pyc), c.leftover_kept);
  }
}

TEST(ManifestCheck, TreesDeeperThanTheOpenFileLimitAreChecked) {
  for (int levels : {1030, 1900}) {
    SCOPED_TRACE(levels);
    Runtime rt;
    const std::string chain = test::make_folder_chain(rt.root, levels);
    put(rt.root, chain + "/bottom", "deep");
    put(rt.root, "top", "shallow");
    // The manifest is put together by hand from the two known contents, so the deep tree need not
    // be walked by the shell tools.
    rt.save_manifest(sha256_hex("shallow") + "  top\n" + sha256_hex("deep") + "  " + chain + "/bottom\n");
    // 1 for a pass, 2 for any failure (its text on standard error).
    auto checked = [&] {
      auto r = rt.check();
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r ? 1 : 2;
    };
    // Both depths exceed 1024, so a walk that held one descriptor open per folder level would run
    // out before it reached the bottom file. The two later checks run without this limit.
    EXPECT_EQ(test::run_with_open_file_limit(1024, checked), 1);
    put(rt.root, chain + "/bottom", "changed");
    EXPECT_EQ(outcome(rt.check()), kChanged);
    fs::remove(rt.root / chain / "bottom");
    EXPECT_EQ(outcome(rt.check()), kMissing);
  }
}

TEST(ManifestCheck, SavedManifestThatIsNoPlainFileIsRefusedAtOnce) {
  // A FIFO has no writer here: opened the blocking way, the check would wait for good.
  struct Case {
    const char* name;
    std::function<void(Runtime&, const std::string&)> plant;
  };
  const Case cases[] = {
      {"fifo", [](Runtime& rt, const std::string&) { ASSERT_EQ(::mkfifo(rt.manifest.c_str(), 0600), 0); }},
      {"link to the real text",
       [](Runtime& rt, const std::string& text) {
         ASSERT_TRUE(common::write_file(rt.dir / "elsewhere", text));
         fs::create_symlink(rt.dir / "elsewhere", rt.manifest);
       }},
      {"folder", [](Runtime& rt, const std::string&) { fs::create_directory(rt.manifest); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    put(rt.root, "a", "1");
    const std::string text = sha256_hex("1") + "  a\n";
    // The pin matches the real text in all three cases. For the link this means the check would
    // pass if it followed it, so the refusal must come from the type of the file.
    rt.pin = sha256_hex(text);
    c.plant(rt, text);
    auto r = rt.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << r.error().message;
  }
}

// A clock whose pauses run a step, to act between two read attempts.
class SteppingClock : public common::FakeClock {
 public:
  std::function<void(int)> on_sleep;
  int sleeps = 0;
  // Counts the pause, runs the step with that count, starting at 1, and then hands over to the
  // fake clock. It also demands that each pause is 500 ms long, so a changed retry interval fails
  // the tests that use it.
  void sleep_for(std::chrono::nanoseconds d) override {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
    FakeClock::sleep_for(d);
  }
};

TEST(RehashRuntimeFile, RetriesUnreadableFileFiveTimes) {
  TempDir dir;
  Path p = dir / "f";
  fs::create_directories(p);  // opening for a read fails with a kind other than not found
  SteppingClock clock;
  auto r = rehash_runtime_file(p, "f", sha256_hex("x"), clock);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, IoErrorKind::NotFound);
  // Five attempts have four pauses between them; there is none after the last.
  EXPECT_EQ(clock.sleeps, 4);
}

TEST(RehashRuntimeFile, FileReadableAgainWithinRetriesPasses) {
  TempDir dir;
  Path p = dir / "f";
  fs::create_directories(p);
  SteppingClock clock;
  clock.on_sleep = [&](int n) {
    // The third pause lies between the third and the fourth attempt. The folder becomes a readable
    // file there, the fourth attempt succeeds, and the count stays at 3.
    if (n == 3) {
      fs::remove(p);
      ASSERT_TRUE(common::write_file(p, "x"));
    }
  };
  EXPECT_TRUE(rehash_runtime_file(p, "f", sha256_hex("x"), clock));
  EXPECT_EQ(clock.sleeps, 3);
}

TEST(RehashRuntimeFile, FifoSwappedInNeitherBlocksNorPasses) {
  TempDir dir;
  Path p = dir / "f";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  SteppingClock clock;
  auto r = rehash_runtime_file(p, "f", sha256_hex(""), clock);
  ASSERT_FALSE(r);
  // The file type has its own message, which tells this refusal apart from a changed digest or a
  // failed read.
  EXPECT_EQ(r.error().message, kMsgUnexpectedRuntimeFileType);
}

TEST(RehashRuntimeFile, NotFoundIsNotRetried) {
  TempDir dir;
  SteppingClock clock;
  auto r = rehash_runtime_file(dir / "gone", "gone", sha256_hex("x"), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(clock.sleeps, 0);
  // The second argument, the name within the runtime, decides whether a file is a leftover; the
  // path on disk does not lie in `__pycache__`. A leftover that has vanished is a pass, as it is
  // in the tree check.
  EXPECT_TRUE(rehash_runtime_file(dir / "gone.pyc", "__pycache__/gone.pyc", sha256_hex("x"), clock));
}

TEST(RuntimeCheckWorkers, AWorkerEndsAtItsFirstFailure) {
  TempDir dir;
  std::vector<FileHashJob> queue;
  for (int i = 0; i < 6; ++i) {
    Path p = dir / ("f" + std::to_string(i));
    ASSERT_TRUE(common::write_file(p, "content"));
    // Jobs 1 and 4 carry a digest that does not fit their content. The single worker passes job 0,
    // fails at job 1 and stops, so job 4 is not reached and `finished` is 2: the failing job is
    // counted too.
    queue.push_back({p, "f" + std::to_string(i), sha256_hex(i == 1 || i == 4 ? "other" : "content")});
  }
  HashWorkShare share;
  share.queue = &queue;
  runtime_check_workers(1, share);
  ASSERT_TRUE(share.error.has_value());
  EXPECT_EQ(share.error->message, kChanged);
  EXPECT_EQ(share.finished.load(), 2u);
}

TEST(RuntimeCheckWorkers, NoWorkersIsNoPass) {
  std::vector<FileHashJob> queue = {{"/nonexistent", "a", sha256_hex("")}};
  HashWorkShare share;
  share.queue = &queue;
  // With no worker the job is not even opened, so the error is "incomplete" and not a missing
  // file. Without this rule a check that hashed nothing would look like a pass.
  runtime_check_workers(0, share);
  ASSERT_TRUE(share.error.has_value());
  EXPECT_EQ(share.error->message, kMsgRuntimeCheckIncomplete);
  EXPECT_EQ(share.error->kind, IoErrorKind::InvalidData);

  std::vector<FileHashJob> empty;
  HashWorkShare idle;
  idle.queue = &empty;
  // An empty queue leaves nothing undone, so idle workers report no error.
  runtime_check_workers(3, idle);
  EXPECT_FALSE(idle.error.has_value());
}

TEST(RuntimeCheckWorkers, TwoFailuresReportTheLastStored) {
  TempDir dir;
  std::vector<FileHashJob> queue;
  for (int i = 0; i < 2; ++i) {
    Path p = dir / ("f" + std::to_string(i));
    ASSERT_TRUE(common::write_file(p, "content"));
    queue.push_back({p, "f" + std::to_string(i), sha256_hex("other")});
  }
  HashWorkShare share;
  share.queue = &queue;
  // A worker ends at its first failure, so neither can take both jobs and `finished` is 2 in any
  // interleaving. Which error is stored last depends on timing, but both carry the same message.
  runtime_check_workers(2, share);
  ASSERT_TRUE(share.error.has_value());
  EXPECT_EQ(share.error->message, kChanged);
  EXPECT_EQ(share.finished.load(), 2u);
}

TEST(BackgroundPriority, LowersCpuAndIoPriorityOfTheCallingThreadOnly) {
  // The suite may itself run under nice; the caller must keep whatever it started with.
  errno = 0;
  // On Linux the nice value belongs to the thread, so the thread id is passed to ask about this
  // thread and not the main one.
  const int caller_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int nice_value = 0;
  long ioprio = 0;
  std::thread t([&] {
    enter_background_priority();
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // getpriority may return -1 as a real nice value, so errno has to be cleared before the call
    // to tell that from an error.
    errno = 0;
    nice_value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    ioprio = ::syscall(SYS_ioprio_get, 1, tid);
  });
  // The join must come before the checks: it makes the values written by the thread visible here.
  t.join();
  EXPECT_EQ(nice_value, 19);
  // The I/O class sits above the lower 13 bits, which hold the level within the class, so the
  // shift leaves the class alone.
  EXPECT_EQ(ioprio >> 13, 3) << "idle I/O class";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), caller_before);
}

}  // namespace
}  // namespace vostrel::provisioning
