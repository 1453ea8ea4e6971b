// The start decision, the marker and the re-check over a runtime installed from GNU tar archives.
#include <gtest/gtest.h>

#include "common/app_data_files.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "provisioning/manifest.hpp"
#include "provisioning/runtime_activate.hpp"
#include "provisioning/start_decision.hpp"
#include "support/runtime_fixture.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::Path;

// An empty manifest_pin means the pin of the packed runtime itself. pin_target changes only the
// key under "runtime"; the artifacts stay linux-x64, so a catalog for "win-x64" still lists the
// Linux archives but pins no Linux runtime.
std::string catalog_text(const testfx::PackedRuntime& packed, const std::string& pin_target = "linux-x64",
                         const std::string& manifest_pin = "") {
  common::Json artifacts = common::Json::array();
  int n = 1;
  for (const auto& part : packed.parts) {
    artifacts.push_back({{"id", "runtime-linux-x64-00" + std::to_string(n++)},
                         {"target", "linux-x64"},
                         {"url", "https://downloads.example/v1/linux-x64/" + part.sha256 + ".tar.gz"},
                         {"size", part.size},
                         {"sha256", part.sha256},
                         {"license", "Desktop Licence"}});
  }
  common::Json runtime = {{pin_target,
                           {{"bundleSha256", packed.bundle_pin},
                            {"sourceManifestSha256", manifest_pin.empty() ? packed.manifest_pin : manifest_pin}}}};
  return common::write_json_compact({{"artifacts", artifacts}, {"runtime", runtime}});
}

// One app-data folder with the approved runtime installed and activated.
struct Started {
  // Members are initialised in this order, and app and tree are built from root, so root has to
  // stay first. It is also destroyed last.
  test::TempDir root{"vostrel-decide"};
  Path app = root / "app";
  Path tree = root / "tree";
  testfx::PackedRuntime packed;
  std::string catalog;
  std::string name;
  common::FakeClock clock;

  // linux_shaped: the runtime laid out as Linux builds of Python and Node ship, links and all.
  explicit Started(bool linux_shaped = false) {
    packed = testfx::make_and_pack_runtime(tree, app / "component-downloads", linux_shaped);
    catalog = catalog_text(packed);
    // The checks here are EXPECT because gtest's fatal ASSERT macros do not compile inside a
    // constructor.
    auto read = read_trusted_catalog(catalog);
    EXPECT_TRUE(read.has_value()) << read.error().message;
    name = runtime_folder_name(read->runtime[0]);
    // The callback reports success without running anything, so activation here depends on the
    // archives and the catalog alone.
    auto active = activate_runtime(
        *read, "linux-x64", app, app, [](const Path&, const Path&) -> common::IoResult<void> { return {}; }, clock);
    EXPECT_TRUE(active.has_value()) << active.error().message;
  }
  // The result holds a pointer to this object's clock, so it must not be used after the Started it
  // came from is gone. Tests change the returned copy to arrange a broken environment.
  StartEnvironment env() { return StartEnvironment{app, catalog, &clock}; }
  Path folder() const { return app / name; }
  Path marker() const { return app / common::kRuntimeCheckMarker; }
  // A missing log reads as an empty string. Tests that need to know no log was created check for
  // the file instead.
  std::string log() const { return common::read_file(app / common::kRuntimeCheckLog).value_or(""); }
};

// The time in both lines comes from the fake clock, which these tests do not advance. That makes
// it possible to compare the whole log text, including how many lines it has.
const std::string kTakenLine = "1700000000.000 marker taken: this start opens setup\n";
const std::string kWrittenLine = "1700000000.000 check failed: marker written\n";

TEST(ChooseStartRuntime, ActiveRuntimeRunsTheShell) {
  Started s;
  EXPECT_EQ(choose_start_runtime(s.env()), std::optional<Path>(s.folder()));
  // An ordinary start leaves no trace in the log; only writing or taking a marker adds a line.
  EXPECT_FALSE(std::filesystem::exists(s.app / common::kRuntimeCheckLog));
}

TEST(ChooseStartRuntime, AnswersNone) {
  struct Case {
    const char* label;
    // Gets both the installed folder and the environment, since some cases damage files on disk
    // and others change only what the caller passes in.
    std::function<void(Started&, StartEnvironment&)> arrange;
  };
  // Each case breaks one thing in an otherwise working installation, so a none answer can be put
  // down to that one change.
  const Case cases[] = {
      {"no app-data folder", [](Started&, StartEnvironment& env) { env.app_data_dir.reset(); }},
      {"no pointer",
       [](Started& s, StartEnvironment&) { std::filesystem::remove(s.app / common::kRuntimePointerFile); }},
      {"pointer not JSON",
       [](Started& s, StartEnvironment&) { testfx::write_text(s.app / common::kRuntimePointerFile, "{"); }},
      {"built-in catalog does not read", [](Started&, StartEnvironment& env) { env.catalog_text = "{}"; }},
      {"catalog pins only a Windows runtime",
       [](Started& s, StartEnvironment& env) {
         // Static so that the text is still there when choose_start_runtime reads env, which
         // happens after this lambda has returned.
         static std::string text;
         text = catalog_text(s.packed, "win-x64");
         env.catalog_text = text;
       }},
      {"pointer names the folder of another pin",
       [](Started& s, StartEnvironment&) {
         // The name has the right shape, "runtime-" and 32 characters, but does not match the pin.
         // The folder is created below as well, so the answer cannot be put down to a missing
         // folder.
         testfx::write_text(s.app / common::kRuntimePointerFile,
                            R"({"active":"runtime-)" + std::string(32, 'e') + R"(","previous":null})");
         std::filesystem::create_directories(s.app / ("runtime-" + std::string(32, 'e')));
       }},
      {"bundle metadata not a complete runtime",
       [](Started& s, StartEnvironment&) {
         // This is well-formed JSON, so the case turns on the values in the metadata and not on a
         // parse error.
         testfx::write_text(
             s.folder() / "bundle.json",
             R"({"brain":"quorvantil","runtimes":"download","standins":[],"target":"win-x64","ui":"build"})");
       }},
      {"runtime folder missing", [](Started& s, StartEnvironment&) { std::filesystem::remove_all(s.folder()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Started s;
    auto env = s.env();
    c.arrange(s, env);
    EXPECT_EQ(choose_start_runtime(env), std::nullopt);
    // None of these answers comes from a marker, so none may write to the log.
    EXPECT_FALSE(std::filesystem::exists(s.app / common::kRuntimeCheckLog));
  }
}

// Whatever stands under the marker's name sends the start to setup and is logged as taken. Only
// whether it can be removed differs, and that decides what the following start does.
TEST(ChooseStartRuntime, MarkerIsTakenWhateverItIs) {
  struct Case {
    const char* label;
    std::function<void(Started&)> plant;
    // Whether the first start manages to delete the marker. Only the folder with content stays.
    bool removed;
  };
  const Case cases[] = {
      {"empty file", [](Started& s) { testfx::write_text(s.marker(), ""); }, true},
      {"file with text", [](Started& s) { testfx::write_text(s.marker(), "x"); }, true},
      {"empty folder", [](Started& s) { std::filesystem::create_directory(s.marker()); }, true},
      {"link to a file elsewhere",
       [](Started& s) {
         // The target has known content so that the test can tell removing the link from removing
         // or emptying the file behind it.
         testfx::write_text(s.root / "elsewhere", "keep");
         std::filesystem::create_symlink(s.root / "elsewhere", s.marker());
       },
       true},
      {"folder with content", [](Started& s) { testfx::write_text(s.marker() / "inside", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Started s;
    c.plant(s);
    EXPECT_EQ(choose_start_runtime(s.env()), std::nullopt);
    EXPECT_EQ(s.log(), kTakenLine);
    // The check must not follow links: it asks whether the name itself is still taken, wherever a
    // link there may point.
    EXPECT_EQ(common::path_exists_nofollow(s.marker()), !c.removed);
    // Only the link case creates this file, so the other cases skip the check.
    if (std::filesystem::exists(s.root / "elsewhere")) {
      EXPECT_EQ(common::read_file(s.root / "elsewhere").value(), "keep");
    }
    // The next start: setup again while the marker stays, the shell once it is gone.
    auto next = choose_start_runtime(s.env());
    if (c.removed) {
      EXPECT_EQ(next, std::optional<Path>(s.folder()));
      EXPECT_EQ(s.log(), kTakenLine);
    } else {
      // A marker that cannot be removed keeps every start in setup, and each start adds its own
      // line, hence two identical lines here.
      EXPECT_EQ(next, std::nullopt);
      EXPECT_EQ(s.log(), kTakenLine + kTakenLine);
    }
  }
}

TEST(RecheckActiveRuntime, FileCheckRunsAfterTheStartAndLeavesTheMarker) {
  Started s;
  // The change is made after activation, so the files were intact when the runtime was installed
  // and differ only from now on.
  testfx::write_text(s.folder() / "apps" / "shell" / "supervisor.py", "altered\n");
  // The start hashes nothing, so it still runs the shell ...
  const auto started = choose_start_runtime(s.env());
  ASSERT_EQ(started, std::optional<Path>(s.folder()));
  // ... and the background re-check finds the change.
  EXPECT_FALSE(recheck_active_runtime(s.env(), *started));
  // The re-check only returns false; the caller has to write the marker. The single log line
  // expected below also shows that the re-check logged nothing itself.
  ASSERT_TRUE(mark_runtime_check_failed(s.env()).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(s.marker()));
  EXPECT_EQ(std::filesystem::file_size(s.marker()), 0u);
  EXPECT_EQ(s.log(), kWrittenLine);
  // This start uses up the marker and appends its line after the earlier one, so the log keeps the
  // order of events.
  EXPECT_EQ(choose_start_runtime(s.env()), std::nullopt);
  EXPECT_EQ(s.log(), kWrittenLine + kTakenLine);
}

// A runtime with the links of a real Linux distribution runs the shell and passes every check
// until one of its links is changed: the next check fails and the start after it opens setup.
TEST(RecheckActiveRuntime, LinuxShapedRuntimeRunsUntilALinkChanges) {
  struct Case {
    const char* label;
    const char* change;  // run in the runtime folder
    // The exact reason expected from the manifest check, which tells a changed link from a missing
    // or an unlisted entry.
    std::string_view message;
  };
  // With -n, ln replaces a link that points to a folder; without it the new link would be created
  // inside that folder. A link swapped for a regular file counts as unlisted even though its name
  // was in the manifest, while a deleted one counts as missing.
  const Case cases[] = {
      {"a link pointed elsewhere inside", "ln -sfn python3.11 runtime/python/bin/python", kMsgRuntimeLinkChanged},
      {"a link pointed outside", "ln -sfn /usr/bin/python3 runtime/python/bin/python3", kMsgRuntimeLinkChanged},
      {"a folder link pointed elsewhere", "ln -sfn ../../.. runtime/python/lib/python3.11/site-packages/bin",
       kMsgRuntimeLinkChanged},
      {"a link replaced by a copy of its file",
       "rm runtime/node/bin/npm && cp runtime/node/lib/node_modules/npm/bin/npm-cli.js runtime/node/bin/npm",
       kMsgUnlistedRuntimeFile},
      {"a link removed", "rm runtime/llama/libllama.so", kMsgRuntimeFileMissing},
      {"a link added", "ln -s python3.11 runtime/python/bin/python3.12", kMsgUnlistedRuntimeFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Started s(/*linux_shaped=*/true);
    // Makes sure the installed tree really holds links; without them the cases below would not
    // test what their labels say.
    ASSERT_TRUE(std::filesystem::is_symlink(s.folder() / "runtime/python/bin/python3"));
    ASSERT_EQ(choose_start_runtime(s.env()), std::optional<Path>(s.folder()));
    EXPECT_TRUE(recheck_active_runtime(s.env(), s.folder()));
    EXPECT_EQ(verified_active_runtime(s.env(), false), std::optional<Path>(s.folder()));

    testfx::sh("cd " + testfx::shell_quote(s.folder().string()) + " && " + c.change);
    // The re-check gives only true or false, so the manifest check is called directly to see the
    // reason. The manifest lies beside the runtime folder, under the folder's name plus
    // ".manifest".
    auto check = verify_saved_manifest(s.folder(), s.app / (s.name + ".manifest"), s.packed.manifest_pin, false, true);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().message, c.message);
    EXPECT_FALSE(recheck_active_runtime(s.env(), s.folder()));
    // The full lookup refuses the changed runtime as well, before any marker has been written.
    EXPECT_EQ(verified_active_runtime(s.env(), false), std::nullopt);
    ASSERT_TRUE(mark_runtime_check_failed(s.env()).has_value());
    EXPECT_EQ(choose_start_runtime(s.env()), std::nullopt);
  }
}

// The started folder may be spelled differently from the active one and still be the same. The
// files stay untouched throughout, so each false comes from the path alone.
TEST(RecheckActiveRuntime, ComparesFoldersComponentByComponent) {
  Started s;
  const std::string f = s.folder().string();
  const std::string parent = s.app.string();
  struct Case {
    std::string started;
    bool expected;
  };
  // Repeated slashes, a trailing slash, "." and backslashes make no difference. The "-other" case
  // would pass a plain prefix comparison, the "other-app" case one that looked only at the last
  // component, and the bare name is refused because it lacks the parent folders.
  const Case cases[] = {
      {f, true},
      {f + "/", true},
      {parent + "//" + s.name, true},
      {parent + "/./" + s.name, true},
      {parent + "\\" + s.name, true},
      {parent + "/" + s.name + "-other", false},
      {(s.root / "other-app" / s.name).string(), false},
      {s.name, false},
  };
  for (const auto& c : cases) EXPECT_EQ(recheck_active_runtime(s.env(), c.started), c.expected) << c.started;
  auto env = s.env();
  // Without an app-data folder there is no active runtime to compare with, so even the right path
  // is refused.
  env.app_data_dir.reset();
  EXPECT_FALSE(recheck_active_runtime(env, f));
}

// Set up by hand because Started packs its tree inside its constructor, which leaves no moment to
// add a model file before packing.
TEST(RecheckActiveRuntime, ModelFilesMustExistButAreNotHashed) {
  test::TempDir root("vostrel-decide");
  const Path app = root / "app";
  testfx::make_good_tree(root / "tree");
  testfx::write_text(root / "tree" / "models" / "m.gguf", "weights");
  auto packed = testfx::pack_runtime(root / "tree", testfx::kGoodParts, app / "component-downloads");
  const std::string catalog = catalog_text(packed);
  auto read = read_trusted_catalog(catalog);
  ASSERT_TRUE(read.has_value());
  common::FakeClock clock;
  auto folder = activate_runtime(
      *read, "linux-x64", app, app, [](const Path&, const Path&) -> common::IoResult<void> { return {}; }, clock);
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  StartEnvironment env{app, catalog, &clock};
  // The new text is 15 bytes where the packed one had 7, so neither the content nor the size of a
  // model file is compared.
  testfx::write_text(*folder / "models" / "m.gguf", "changed weights");
  EXPECT_TRUE(recheck_active_runtime(env, *folder));
  // Deleting the file is what fails the check: a model has to be present even though its bytes are
  // not read.
  std::filesystem::remove(*folder / "models" / "m.gguf");
  EXPECT_FALSE(recheck_active_runtime(env, *folder));
}

// The deletion is a side effect of verified_active_runtime. It returns the runtime folder whether
// or not the archives were removed.
TEST(RemoveDownloadsAfterSetup, OnlyFinishedPartsAndOnlyAfterSetup) {
  struct Case {
    const char* label;
    std::function<void(const Path& app)> setup_done;
    bool deleted;
  };
  // Setup counts as done only when the name is a regular file; a folder with the same name does
  // not release the downloads.
  const Case cases[] = {
      {"setup.done file", [](const Path& app) { testfx::write_text(app / common::kSetupDoneFile, ""); }, true},
      {"setup.done absent", [](const Path&) {}, false},
      {"setup.done is a folder",
       [](const Path& app) { std::filesystem::create_directory(app / common::kSetupDoneFile); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Started s;
    const Path downloads = s.app / "component-downloads";
    for (const auto& part : s.packed.parts) {
      // These neighbours share the digest with a finished archive but have a suffix, so deletion
      // has to go by the exact name.
      testfx::write_text(downloads / (part.sha256 + ".part"), "partial");
      testfx::write_text(downloads / (part.sha256 + ".lock"), "");
    }
    // Named like a digest, 64 characters long, but listed by no artifact. It has to survive, which
    // shows that deletion goes by the catalog and not by the shape of the name.
    testfx::write_text(downloads / std::string(64, 'f'), "not in the catalog");
    c.setup_done(s.app);
    EXPECT_EQ(verified_active_runtime(s.env(), false), std::optional<Path>(s.folder()));
    for (const auto& part : s.packed.parts) {
      EXPECT_EQ(std::filesystem::exists(part.path), !c.deleted);
      EXPECT_TRUE(std::filesystem::exists(downloads / (part.sha256 + ".part")));
      EXPECT_TRUE(std::filesystem::exists(downloads / (part.sha256 + ".lock")));
    }
    EXPECT_TRUE(std::filesystem::exists(downloads / std::string(64, 'f')));
  }
}

TEST(RuntimeCheckMarker, WritingAndClearing) {
  test::TempDir dir;
  common::FakeClock clock;
  StartEnvironment env{dir.path(), "", &clock};
  // Clearing when there is no marker is a success, so callers need not check for one first.
  EXPECT_TRUE(clear_runtime_check_marker(dir.path()).has_value());
  ASSERT_TRUE(mark_runtime_check_failed(env).has_value());
  // Marking again over an existing marker also succeeds, and each call adds its own log line.
  ASSERT_TRUE(mark_runtime_check_failed(env).has_value());
  EXPECT_EQ(common::read_file(dir.path() / common::kRuntimeCheckLog).value(), kWrittenLine + kWrittenLine);
  EXPECT_TRUE(clear_runtime_check_marker(dir.path()).has_value());
  EXPECT_FALSE(common::path_exists_nofollow(dir.path() / common::kRuntimeCheckMarker));

  // An empty folder of that name is cleared too; one with content is reported.
  std::filesystem::create_directory(dir.path() / common::kRuntimeCheckMarker);
  EXPECT_TRUE(clear_runtime_check_marker(dir.path()).has_value());
  // The clear above removed the folder, so this write creates it again, now with a file inside. It
  // stays in place and is what blocks the marker write below.
  testfx::write_text(dir.path() / common::kRuntimeCheckMarker / "x", "");
  EXPECT_FALSE(clear_runtime_check_marker(dir.path()).has_value());
  // A marker that cannot be written is an error, and nothing is logged.
  std::filesystem::remove(dir.path() / common::kRuntimeCheckLog);
  // The old log was deleted just before, so its absence afterwards proves that this failed call
  // wrote nothing.
  EXPECT_FALSE(mark_runtime_check_failed(env).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / common::kRuntimeCheckLog));

  // With no app-data folder there is nowhere to put a marker, and the caller gets an error instead
  // of a silent success.
  StartEnvironment none{std::nullopt, "", &clock};
  auto r = mark_runtime_check_failed(none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().message, kMsgNoAppDataDir);
}

TEST(SameFolder, Table) {
  // Separators and "." are normalised, but ".." is not resolved, so "/a/b/.." differs from "/a".
  // Letter case and the number of spaces inside a name count, and a relative path does not equal
  // an absolute one.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true},  {"/a//b", "/a/b", true},
      {"/a/./b", "/a/b", true}, {"\\a\\b", "/a/b", true}, {"/a/B", "/a/b", false},
      {"a/b", "/a/b", false},   {"/a/b/..", "/a", false}, {"/a/b c", "/a/b  c", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_folder(a, b), same) << a << " vs " << b;
}

}  // namespace
}  // namespace vostrel::provisioning
