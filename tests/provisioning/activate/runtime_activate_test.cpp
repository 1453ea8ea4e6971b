// Activation against runtimes packed by GNU tar: reuse, fresh extraction, the pointer, the lock and
// the bundle metadata rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/app_data_files.hpp"
#include "common/clock.hpp"
#include "provisioning/runtime_activate.hpp"
#include "support/runtime_fixture.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::Path;
using testfx::sh;
using testfx::shell_quote;

// Builds the catalog that pins exactly these packed parts. Artifacts are added in part order, with
// ids ending in 001, 002 and so on, while size and digest come from the parts themselves, so a
// fresh pack always needs a fresh catalog. The single runtime pin carries the digests of the
// bundle metadata and of the manifest.
TrustedCatalog catalog_for(const testfx::PackedRuntime& packed) {
  TrustedCatalog catalog;
  int n = 1;
  for (const auto& part : packed.parts) {
    catalog.artifacts.push_back({"runtime-linux-x64-00" + std::to_string(n++), "linux-x64",
                                 "https://downloads.example/v1/linux-x64/" + part.sha256 + ".tar.gz", part.size,
                                 part.sha256, "Desktop Licence"});
  }
  // The members are filled by position, target, bundle digest, then manifest digest. Both digests
  // are strings, so swapping them would still compile.
  catalog.runtime.push_back({"linux-x64", packed.bundle_pin, packed.manifest_pin});
  return catalog;
}

// One packed runtime with its catalog and the app folder it is to be activated in, all below a
// temporary root. The members depend on their order: app and tree are initialised from root, so
// root has to be declared before them. An untouched instance activates successfully; a test
// changes files, catalog or health_answer first to get another outcome.
struct Installed {
  test::TempDir root{"vostrel-activate"};
  Path app = root / "app";
  Path tree = root / "tree";
  testfx::PackedRuntime packed;
  TrustedCatalog catalog;
  std::string name;
  std::vector<std::pair<Path, Path>> health_calls;
  common::IoResult<void> health_answer;
  common::FakeClock clock;

  // linux_shaped: the runtime laid out as Linux builds of Python and Node ship, links and all.
  explicit Installed(bool linux_shaped = false) {
    // Packing comes first, since the catalog takes its digests from the packed parts and the
    // folder name is in turn derived from the catalog's pin. A test that packs again has to repeat
    // all three steps in this order.
    packed = testfx::make_and_pack_runtime(tree, app / "component-downloads", linux_shaped);
    catalog = catalog_for(packed);
    name = runtime_folder_name(catalog.runtime[0]);
  }
  // Computed from name on each call, so it follows a test that assigns a new name after packing
  // again.
  Path folder() const { return app / name; }
  // The returned callback records its two arguments and then gives health_answer as it stands at
  // the time of the call, so a test may set the answer at any point before activating. It captures
  // this, so the instance must stay in place for as long as the callback is used.
  RuntimeHealthCheck health() {
    return [this](const Path& runtime, const Path& health_folder) {
      health_calls.emplace_back(runtime, health_folder);
      return health_answer;
    };
  }
  // The app folder is passed for both folder arguments, which is why the recorded health call is
  // expected to hold app as its second path.
  common::IoResult<Path> activate() { return activate_runtime(catalog, "linux-x64", app, app, health(), clock); }
  std::string pointer_text() const {
    // Any failure to read gives this marker instead of an error. It can't be mistaken for pointer
    // text, so comparisons fail with a readable value.
    return common::read_file(app / common::kRuntimePointerFile).value_or("<missing>");
  }
};

// The baseline for a first activation: no runtime folder and no pointer exist yet, only the packed
// parts. The health check must run exactly once, on the folder under its final name.
TEST(ActivateRuntime, FreshInstallExtractsChecksAndWritesThePointer) {
  Installed in;
  auto r = in.activate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, in.folder());
  // The folder is named by the first 32 of the manifest digest's characters, so a runtime with
  // other contents gets another folder.
  EXPECT_EQ(in.name, "runtime-" + in.packed.manifest_pin.substr(0, 32));
  EXPECT_EQ(in.pointer_text(), "{\"active\":\"" + in.name + "\",\"previous\":null}");
  ASSERT_EQ(in.health_calls.size(), 1u);
  EXPECT_EQ(in.health_calls[0], std::make_pair(in.folder(), in.app));
  // The manifest is computed again from the extracted files by the fixture's own code and compared
  // with the one made at packing, so the check doesn't lean on the code under test.
  EXPECT_EQ(testfx::independent_manifest(in.folder()), in.packed.manifest_text);
  // The temporary pointer file must be gone after success, whereas the lock file stays on disk.
  // The presence of the lock file therefore doesn't mean that an activation is running.
  EXPECT_FALSE(std::filesystem::exists(in.app / common::kRuntimePointerTmp));
  EXPECT_TRUE(std::filesystem::exists(in.app / common::kActivationLockFile));
}

// A runtime with links is extracted with them, health-checked and activated; a second activation
// reuses it (its links pass the file check) without the parts, and one whose link was changed is
// replaced from the parts with the link as pinned.
TEST(ActivateRuntime, LinuxShapedRuntimeIsActivatedReusedAndRepaired) {
  // This layout contains symbolic links, such as npm pointing at a script in a sibling folder. The
  // expected link text is relative, and it must come out unchanged rather than resolved.
  Installed in(/*linux_shaped=*/true);
  auto r = in.activate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testfx::independent_manifest(in.folder()), in.packed.manifest_text);
  EXPECT_EQ(std::filesystem::read_symlink(in.folder() / "runtime/node/bin/npm"),
            "../lib/node_modules/npm/bin/npm-cli.js");
  ASSERT_EQ(in.health_calls.size(), 1u);

  // The parts are moved aside rather than deleted: the second activation has to do without them,
  // but the repair further down needs them back.
  const Path parked = in.root / "parked-downloads";
  std::filesystem::rename(in.app / "component-downloads", parked);
  auto reused = in.activate();
  ASSERT_TRUE(reused.has_value()) << reused.error().message;

  std::filesystem::rename(parked, in.app / "component-downloads");
  // Only the link's target changes and no regular file is touched, so the file check has to
  // compare link targets to notice it. The -n option makes ln replace the link itself even where
  // it points at a folder.
  testfx::sh("ln -sfn node " + testfx::shell_quote((in.folder() / "runtime/node/bin/npm").string()));
  auto repaired = in.activate();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_EQ(std::filesystem::read_symlink(in.folder() / "runtime/node/bin/npm"),
            "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(testfx::independent_manifest(in.folder()), in.packed.manifest_text);
}

// Checks which name is written as previous when a new runtime becomes active. A readable pointer
// hands on its active name; a pointer that is absent or can't be understood counts as none and
// gives null, and the activation still succeeds.
TEST(ActivateRuntime, PreviousNameFollowsTheActivations) {
  struct Case {
    const char* label;
    // The table needs to tell a missing file from a file with unusable text, so nullptr leaves the
    // pointer out altogether.
    const char* pointer;  // nullptr: no pointer file
    std::string expected_previous_json;
  };
  const Case cases[] = {
      {"no pointer", nullptr, "null"},
      {"another runtime active", R"({"active":"runtime-old","previous":null})", "\"runtime-old\""},
      {"pointer is an array", "[1,2]", "null"},
      {"pointer is not JSON", "{", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installed in;
    if (c.pointer) testfx::write_text(in.app / common::kRuntimePointerFile, c.pointer);
    // Created in every case, also where the pointer doesn't name it, so that the check at the end
    // of the loop holds whatever the pointer said.
    std::filesystem::create_directories(in.app / "runtime-old");
    auto r = in.activate();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(in.pointer_text(), "{\"active\":\"" + in.name + "\",\"previous\":" + c.expected_previous_json + "}");
    // An old runtime folder is never deleted by activation.
    EXPECT_TRUE(std::filesystem::exists(in.app / "runtime-old"));
  }
}

// Activating the runtime that is already active must keep the recorded previous name. If the
// active name were simply moved to previous, the pointer would name the same runtime twice and the
// older one would be lost.
TEST(ActivateRuntime, ReusesAPassingFolderWithoutOpeningTheParts) {
  Installed in;
  ASSERT_TRUE(in.activate().has_value());
  // The first activation wrote null as previous. This puts a recognisable name there, so that
  // keeping it can be told from writing null again.
  testfx::write_text(in.app / common::kRuntimePointerFile,
                     "{\"active\":\"" + in.name + "\",\"previous\":\"runtime-older\"}");
  // Parts gone: a reuse that opened them would fail.
  std::filesystem::remove_all(in.app / "component-downloads");
  auto r = in.activate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(in.pointer_text(), "{\"active\":\"" + in.name + "\",\"previous\":\"runtime-older\"}");
}

// Covers two kinds of change at once, a listed file with other contents and a file the manifest
// doesn't list. The manifest comparison after the repair shows both undone, since a leftover extra
// file would add an entry.
TEST(ActivateRuntime, ChangedTreeIsReplacedFromTheParts) {
  Installed in;
  ASSERT_TRUE(in.activate().has_value());
  testfx::write_text(in.folder() / "apps" / "shell" / "supervisor.py", "tampered\n");
  testfx::write_text(in.folder() / "unlisted.txt", "extra\n");
  auto r = in.activate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testfx::independent_manifest(in.folder()), in.packed.manifest_text);

  // Changed again, and now a part is missing: the tree is gone and the system's error comes back.
  testfx::write_text(in.folder() / "apps" / "shell" / "supervisor.py", "tampered\n");
  // The second part is removed and the first stays, so the parts are incomplete rather than
  // absent. The changed tree has been deleted by the time the error is returned, so a failed
  // repair leaves no runtime folder behind.
  std::filesystem::remove(in.packed.parts[1].path);
  auto missing = in.activate();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(in.folder()));
}

// Each case starts with a pointer to another runtime, breaks one thing and expects the pointer
// text to be the same byte for byte afterwards. That holds for failures before extraction, such as
// a missing pin, and for those found in the extracted tree, such as a failed health check.
TEST(ActivateRuntime, FailuresLeaveThePointerAsItWas) {
  const std::string old_pointer = R"({"active":"runtime-old","previous":null})";
  struct Case {
    const char* label;
    // Runs after the old pointer has been written and just before the activation, so it may change
    // the files, the catalog, the health answer or the expected folder name.
    std::function<void(Installed&)> arrange;
    IoErrorKind kind;
    const char* message;
    // True requires the runtime folder to be there after the failure. False makes no statement
    // either way: its absence isn't checked.
    bool folder_stays;
  };
  const Case cases[] = {
      {"health check fails",
       [](Installed& in) { in.health_answer = common::io_fail(IoErrorKind::Other, "runtime health check failed"); },
       IoErrorKind::Other, "runtime health check failed", true},
      {"no pin for the target", [](Installed& in) { in.catalog.runtime[0].target = "darwin-arm64"; },
       IoErrorKind::InvalidData, kMsgNoApprovedRuntime, false},
      {"a file in place of the runtime folder", [](Installed& in) { testfx::write_text(in.folder(), "file"); },
       IoErrorKind::InvalidData, kMsgStagingNotDirectory, false},
      {"extracted bundle metadata is incomplete",
       [](Installed& in) {
         // Pins made for a tree whose bundle.json says it is incomplete.
         std::filesystem::remove_all(in.app / "component-downloads");
         // The tree is changed before packing, so the new pins match it and the digests agree.
         // What is left to fail is the rule on the metadata's contents, which is the one this case
         // is after.
         testfx::write_text(in.tree / "bundle.json", R"({"brain":"quorvantil","incomplete":true,"runtimes":"download",)"
                                                     R"("standins":[],"target":"linux-x64","ui":"build"})");
         in.packed = testfx::pack_runtime(in.tree, testfx::kGoodParts, in.app / "component-downloads");
         in.catalog = catalog_for(in.packed);
         // The new bundle.json changes the manifest digest and with it the folder name. Without
         // this line the check that the folder stays would look at the name of the earlier pack.
         in.name = runtime_folder_name(in.catalog.runtime[0]);
       },
       IoErrorKind::InvalidData, kMsgIncompleteRuntime, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installed in;
    testfx::write_text(in.app / common::kRuntimePointerFile, old_pointer);
    c.arrange(in);
    auto r = in.activate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(in.pointer_text(), old_pointer);
    if (c.folder_stays) {
      EXPECT_TRUE(std::filesystem::is_directory(in.folder()));
    }
  }
}

// While another holder has the activation lock, an activation must give WouldBlock without waiting
// and before it looks at or removes anything. The tree is changed first on purpose: an activation
// that got past the lock would see the mismatch and replace it.
TEST(ActivateRuntime, HeldLockRefusesAtOnceAndLeavesAChangedTreeAlone) {
  Installed in;
  ASSERT_TRUE(in.activate().has_value());
  testfx::write_text(in.folder() / "apps" / "shell" / "supervisor.py", "changed by the other install\n");
  const std::string pointer_before = in.pointer_text();
  {
    // The lock is held until the end of this block. It is taken in the same process as the
    // activation, so it has to exclude a second taker there as well, not just in other processes.
    auto held = lock_runtime_activation(in.app);
    ASSERT_TRUE(held.has_value());
    auto r = in.activate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
    // Neither the reuse test nor the removal ran: the tree the holder works on is untouched.
    EXPECT_EQ(common::read_file(in.folder() / "apps" / "shell" / "supervisor.py").value_or(""),
              "changed by the other install\n");
  }
  EXPECT_EQ(in.pointer_text(), pointer_before);
  // With the lock released the same call succeeds, so the refusal left nothing behind that blocks
  // later activations.
  ASSERT_TRUE(in.activate().has_value());
}

// Four threads activate the same runtime in the same folder. Each call must end in success or in
// WouldBlock; how many of each depends on timing, so only the sum of 4 and at least one success
// are fixed.
TEST(ActivateRuntime, TwoActivationsAtOnceNeverDeleteEachOthersTree) {
  Installed in;
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own clock and a health check that records nothing. The shared one from
      // Installed would append to a plain vector from several threads, which is a data race;
      // catalog and app are only read here.
      common::FakeClock clock;
      auto r = activate_runtime(
          in.catalog, "linux-x64", in.app, in.app,
          [](const Path&, const Path&) -> common::IoResult<void> { return {}; }, clock);
      if (r) {
        ++ok;
      } else if (r.error().kind == IoErrorKind::WouldBlock) {
        ++busy;
      } else {
        // Any other error, such as a file that vanished because another thread removed the tree,
        // fails the test with its message.
        ADD_FAILURE() << r.error().message;
      }
    });
  }
  // All threads are joined before the counts and the tree are read, so no activation is still at
  // work during the final comparison.
  for (auto& t : threads) t.join();
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(ok.load() + busy.load(), 4);
  EXPECT_EQ(testfx::independent_manifest(in.folder()), in.packed.manifest_text);
}

// Reading is strict about active, which must be a string in a JSON object, and lenient about
// previous, where a missing or mistyped value counts as none. The two columns exclude each other:
// a case with a message expects an error, one without expects the value.
TEST(RuntimePointer, Reading) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<RuntimePointer> expected;  // nullopt with message: error
    const char* message;
  };
  // The JSON object is 22 bytes long, so the spaces bring the file to exactly 70,000 bytes.
  // Cutting it at 65,536 bytes drops only spaces, and what is left still parses.
  const std::string big_valid = R"({"active":"runtime-a"})" + std::string(70'000 - 22, ' ');
  // Here the cut at 65,536 bytes falls among the x characters, so the closing quote and brace are
  // lost and the rest is no longer valid JSON. Together with the case above this shows that excess
  // length is an error only if it cuts into the object.
  const std::string big_cut = R"({"active":"runtime-a","pad":")" + std::string(70'000, 'x') + "\"}";
  const Case cases[] = {
      {"plain", R"({"active":"runtime-a","previous":"runtime-b"})", RuntimePointer{"runtime-a", "runtime-b"}, nullptr},
      {"previous null", R"({"active":"runtime-a","previous":null})", RuntimePointer{"runtime-a", std::nullopt},
       nullptr},
      {"indented by two spaces, a line end last", "{\n  \"active\": \"runtime-a\",\n  \"previous\": \"runtime-b\"\n}\n",
       RuntimePointer{"runtime-a", "runtime-b"}, nullptr},
      {"previous of 5", R"({"active":"runtime-a","previous":5})", RuntimePointer{"runtime-a", std::nullopt}, nullptr},
      {"previous missing, extra members", R"({"x":1,"active":"runtime-a"})", RuntimePointer{"runtime-a", std::nullopt},
       nullptr},
      {"white space after the first 64 KiB is never read", big_valid, RuntimePointer{"runtime-a", std::nullopt},
       nullptr},
      {"an array", "[\"runtime-a\"]", std::nullopt, kMsgInvalidRuntimePointer},
      {"active of 5", R"({"active":5})", std::nullopt, kMsgInvalidRuntimePointer},
      {"not JSON", "runtime-a", std::nullopt, kMsgInvalidRuntimePointer},
      {"trailing text", R"({"active":"runtime-a"}x)", std::nullopt, kMsgInvalidRuntimePointer},
      {"70,000 bytes cut inside a string", big_cut, std::nullopt, kMsgInvalidRuntimePointer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    testfx::write_text(dir.path() / common::kRuntimePointerFile, c.text);
    auto r = read_runtime_pointer(dir.path());
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.expected);
    }
  }
  // A folder without a pointer file is an ordinary state: the call succeeds and holds no value,
  // unlike a file with bad contents, which is an error.
  test::TempDir empty;
  auto none = read_runtime_pointer(empty.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ActivateRuntime, FifoOrLinkAtTheSavedManifestNeitherHangsNorIsFollowed) {
  // A FIFO without a writer would hold a blocking open for good; a link would be read through
  // (and once written through). Either is replaced by a fresh extraction.
  for (const char* planted : {"fifo", "link"}) {
    SCOPED_TRACE(planted);
    Installed in;
    // The saved manifest lies beside the runtime folder, not in it, under the folder's name with
    // .manifest added.
    const Path manifest = in.app / (in.name + ".manifest");
    const Path outside = in.root / "outside.txt";
    // The outside file holds the right manifest text, so reading through the link would raise no
    // complaint about the contents. The kind of the file is what has to give it away.
    testfx::write_text(outside, in.packed.manifest_text);
    if (std::string(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, manifest);
    }
    auto r = in.activate();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // This looks at the entry itself and doesn't follow a link, so a link left in place would fail
    // the regular file check even though its target is a regular file.
    auto meta = common::symlink_metadata(manifest);
    ASSERT_TRUE(meta.has_value());
    EXPECT_TRUE(S_ISREG(meta->st_mode));
    EXPECT_EQ(*common::read_file(outside), in.packed.manifest_text);
  }
}

TEST(RuntimePointer, FifoOrLinkIsRefusedAtOnce) {
  test::TempDir dir;
  // The link's target is a valid pointer, so the refusal can only come from its being a link.
  testfx::write_text(dir / "elsewhere.json", R"({"active":"runtime-a"})");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir.path() / common::kRuntimePointerFile);
  EXPECT_FALSE(read_runtime_pointer(dir.path()).has_value());
  // The link has to go first, because mkfifo fails with EEXIST if the name is taken.
  std::filesystem::remove(dir.path() / common::kRuntimePointerFile);
  ASSERT_EQ(::mkfifo((dir.path() / common::kRuntimePointerFile).c_str(), 0600), 0);
  auto r = read_runtime_pointer(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
}

// The text is compared byte for byte: no white space, active before previous, null for no previous
// name. The second write goes over the first and has a quote in the name, which must come out
// escaped.
TEST(RuntimePointer, WritingIsCompactAndEscaped) {
  test::TempDir dir;
  ASSERT_TRUE(write_runtime_pointer(dir.path(), "runtime-a", std::nullopt).has_value());
  EXPECT_EQ(common::read_file(dir.path() / common::kRuntimePointerFile).value(),
            R"({"active":"runtime-a","previous":null})");
  ASSERT_TRUE(write_runtime_pointer(dir.path(), "runtime-\"b", "runtime-a").has_value());
  EXPECT_EQ(common::read_file(dir.path() / common::kRuntimePointerFile).value(),
            R"({"active":"runtime-\"b","previous":"runtime-a"})");
  // A link planted at the temporary name is replaced, never written through.
  testfx::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir.path() / common::kRuntimePointerTmp);
  ASSERT_TRUE(write_runtime_pointer(dir.path(), "runtime-c", std::nullopt).has_value());
  EXPECT_EQ(common::read_file(dir / "victim").value(), "keep");
}

// The table varies bundle.json inside a well-formed runtime folder; the checks after it vary the
// folder and its name. Text that can't be read as JSON gives the invalid message, while JSON with
// wrong or missing members gives the incomplete one.
TEST(CheckRuntimeDir, BundleMetadataAndFolderRules) {
  const std::string good = testfx::kGoodBundle;
  // Gives valid JSON of exactly total bytes by putting spaces before the closing brace: (prefix -
  // 1) + (total - prefix) + 1 = total. The total must not be below the prefix length, as the
  // unsigned subtraction would wrap. Because the text stays valid, the refusal at 65,537 bytes is
  // due to size alone.
  auto padded = [](std::size_t total) {
    std::string prefix =
        R"({"brain":"quorvantil","runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})";
    return prefix.substr(0, prefix.size() - 1) + std::string(total - prefix.size(), ' ') + "}";
  };
  struct Case {
    const char* label;
    std::function<void(const Path& runtime)> arrange;
    // An empty string is a third form: an error is expected and its kind is checked, but its text
    // comes from the system and isn't compared.
    const char* message;  // nullptr: accepted
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  auto bundle = [](std::string text) {
    // The text is captured by value, because the returned function runs long after the parameter
    // is gone.
    return [text](const Path& runtime) { testfx::write_text(runtime / "bundle.json", text); };
  };
  // For incomplete, only false, null and absence are accepted; 0 is refused, so this isn't a test
  // for a falsy value. The standins member must be present and empty.
  const Case cases[] = {
      {"complete", bundle(good), nullptr},
      {"exactly 65,536 bytes", bundle(padded(65'536)), nullptr},
      {"65,537 bytes", bundle(padded(65'537)), kMsgInvalidBundleMetadata},
      {"incomplete false",
       bundle(
           R"({"brain":"quorvantil","incomplete":false,"runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})"),
       nullptr},
      {"incomplete null",
       bundle(
           R"({"brain":"quorvantil","incomplete":null,"runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})"),
       nullptr},
      {"incomplete true",
       bundle(
           R"({"brain":"quorvantil","incomplete":true,"runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"incomplete 0",
       bundle(
           R"({"brain":"quorvantil","incomplete":0,"runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"standins missing", bundle(R"({"brain":"quorvantil","runtimes":"download","target":"linux-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"standins not empty",
       bundle(R"({"brain":"quorvantil","runtimes":"download","standins":["x"],"target":"linux-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"other target",
       bundle(R"({"brain":"quorvantil","runtimes":"download","standins":[],"target":"win-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"brain in other case",
       bundle(R"({"brain":"Quorvantil","runtimes":"download","standins":[],"target":"linux-x64","ui":"build"})"),
       kMsgIncompleteRuntime},
      {"ui missing", bundle(R"({"brain":"quorvantil","runtimes":"download","standins":[],"target":"linux-x64"})"),
       kMsgIncompleteRuntime},
      {"an array", bundle("[]"), kMsgIncompleteRuntime},
      {"not JSON", bundle("{"), kMsgInvalidBundleMetadata},
      {"a folder", [](const Path& runtime) { std::filesystem::create_directories(runtime / "bundle.json"); },
       kMsgInvalidBundleMetadata},
      {"a link to a good file",
       [good](const Path& runtime) {
         // The target lies outside the runtime folder and has good contents, so a reader that
         // followed the link would accept it.
         testfx::write_text(runtime.parent_path() / "elsewhere.json", good);
         std::filesystem::create_symlink(runtime.parent_path() / "elsewhere.json", runtime / "bundle.json");
       },
       kMsgInvalidBundleMetadata},
      {"missing", [](const Path&) {}, "", IoErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const Path runtime = dir / "runtime-abc";
    std::filesystem::create_directories(runtime);
    c.arrange(runtime);
    auto r = check_runtime_dir(dir.path(), "runtime-abc", "linux-x64");
    if (!c.message) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, runtime);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
      if (*c.message) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }

  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  testfx::write_text(dir / "real" / "bundle.json", good);
  // Behind this link is a folder that would pass by itself, so the refusal shows that the runtime
  // folder may not be a link.
  std::filesystem::create_directory_symlink(dir / "real", dir / "runtime-link");
  testfx::write_text(dir / "runtime-file", good);
  EXPECT_EQ(check_runtime_dir(dir.path(), "runtime-link", "linux-x64").error().message, kMsgRuntimeNotPrivateDir);
  EXPECT_EQ(check_runtime_dir(dir.path(), "runtime-file", "linux-x64").error().message, kMsgRuntimeNotPrivateDir);
  // None of these names exists in the folder, yet the name error comes back rather than NotFound,
  // so the name is judged before the disk is consulted. A slash or two dots could otherwise lead
  // out of the app folder.
  for (const char* bad : {"", "..", "a/b", "runtime_x", "runtime.x"}) {
    EXPECT_EQ(check_runtime_dir(dir.path(), bad, "linux-x64").error().message, kMsgInvalidRuntimeName) << bad;
  }
  EXPECT_EQ(check_runtime_dir(dir.path(), "runtime-none", "linux-x64").error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace vostrel::provisioning
