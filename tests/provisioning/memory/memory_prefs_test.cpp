// Memory settings behind the account lock gate: the gate read from the runtime's lock state, the
// record rules, the 2,048-byte file and its atomic replacement, and the vault folders. Every case
// runs in a temporary app-data folder on a fake wall clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/app_data_files.hpp"
#include "common/clock.hpp"
#include "common/io.hpp"
#include "provisioning/memory_prefs.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

using common::Json;
using common::Path;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sixteen lower-case hexadecimal digits, the form the gate accepts; the cases with 15 characters
// and with upper-case letters below are refused.
constexpr const char* kAccount = "0123456789abcdef";

// Builds a well-formed lock state with the three members the gate reads. Cases that need a member
// missing or of the wrong type write their JSON by hand instead.
std::string lock_text(const std::string& account, const std::string& state, double last_ok) {
  return Json{{"account_id", account}, {"state", state}, {"last_server_ok", last_ok}}.dump();
}

// A private app-data folder with its own fake clock. Member order counts: root needs `dir`, and
// `now` reads `clock`. `now` is taken once at construction and does not follow when a test
// advances the clock.
struct Vault {
  test::TempDir dir{"vostrel-memory"};
  Path root = dir / "app";
  common::FakeClock clock;
  double now = common::unix_seconds(clock.wall_now());

  Vault() { fs::create_directories(root); }
  Path data(const std::string& account = kAccount) const { return root / "accounts" / account / "data"; }
  Path prefs_file() const { return data() / "setup" / common::kMemorySetupFile; }
  // Makes the data folder and a lock state confirmed `age` seconds ago; a negative age lies in the
  // future. Both parts are needed, as the gate stays shut without the data folder even when the
  // lock state is good.
  void open_gate(double age = 10, const std::string& state = "open") {
    fs::create_directories(data());
    write_lock(lock_text(kAccount, state, now - age));
  }
  void write_lock(const std::string& text) const {
    ASSERT_TRUE(common::write_file(root / common::kLockStateFile, text).has_value());
  }
  // Puts text straight into the preferences file, past the rules that saving applies, so that
  // broken or oversized content can be tested when it is read.
  void write_prefs(const std::string& text) const {
    fs::create_directories(prefs_file().parent_path());
    ASSERT_TRUE(common::write_file(prefs_file(), text).has_value());
  }
  // Reading the status is not free of effects: behind an open gate it also makes the vault and
  // setup folders.
  std::expected<Json, std::string> status() const { return read_memory_setup_status(root, clock); }
  std::expected<Json, std::string> save(const MemoryPreferences& p) const { return save_memory_setup(root, p, clock); }
};

// Parses text that is expected to be valid. On failure the test is marked as failed with the
// parser's error and goes on with default preferences, so the caller has a usable value either
// way.
MemoryPreferences prefs_of(const std::string& text) {
  auto p = memory_preferences_from_text(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  return p.value_or(MemoryPreferences{});
}

TEST(MemoryGate, LockStateDecidesTheGate) {
  const double age_599 = 599, age_601 = 601;
  struct Case {
    const char* name;
    std::function<void(Vault&)> arrange;
    bool open;
  };
  // The ages lie on both sides of two bounds: a confirmation 599 s old passes and one 601 s old
  // does not, while a clock difference into the future is tolerated at 59 s and refused at 61 s.
  const Case cases[] = {
      {"no lock state", [](Vault& v) { fs::create_directories(v.data()); }, false},
      {"open, 599 s old", [&](Vault& v) { v.open_gate(age_599); }, true},
      {"open, 601 s old", [&](Vault& v) { v.open_gate(age_601); }, false},
      {"59 s in the future", [](Vault& v) { v.open_gate(-59); }, true},
      {"61 s in the future", [](Vault& v) { v.open_gate(-61); }, false},
      {"background counts as signed in", [](Vault& v) { v.open_gate(10, "background"); }, true},
      {"locked", [](Vault& v) { v.open_gate(10, "locked"); }, false},
      {"state missing",
       [](Vault& v) {
         // The data folder is made first, as in most refusals here, so that the fault in the lock
         // state is the one reason left for a closed gate.
         fs::create_directories(v.data());
         v.write_lock(Json{{"account_id", kAccount}, {"last_server_ok", v.now}}.dump());
       },
       false},
      {"last_server_ok as text",
       [](Vault& v) {
         fs::create_directories(v.data());
         v.write_lock(Json{{"account_id", kAccount}, {"state", "open"}, {"last_server_ok", "1700000000"}}.dump());
       },
       false},
      {"account id of 15 characters",
       [](Vault& v) {
         // A folder matching the short id exists, so the length of the id decides and not a
         // missing folder. The upper-case case is built the same way.
         fs::create_directories(v.root / "accounts" / "0123456789abcde" / "data");
         v.write_lock(lock_text("0123456789abcde", "open", v.now));
       },
       false},
      {"account id in upper case",
       [](Vault& v) {
         fs::create_directories(v.root / "accounts" / "0123456789ABCDEF" / "data");
         v.write_lock(lock_text("0123456789ABCDEF", "open", v.now));
       },
       false},
      {"wrong account id: no data folder for it",
       [](Vault& v) {
         fs::create_directories(v.data());
         // The id is well formed and the state is fresh and open, but the existing data folder
         // belongs to another id.
         v.write_lock(lock_text("fedcba9876543210", "open", v.now));
       },
       false},
      {"malformed",
       [](Vault& v) {
         fs::create_directories(v.data());
         // The text breaks off after a comma, as a half-written file would, although the members
         // read so far look good.
         v.write_lock("{\"account_id\":\"0123456789abcdef\",\"state\":\"open\",");
       },
       false},
      {"exactly 4,096 bytes",
       [](Vault& v) {
         fs::create_directories(v.data());
         std::string text = lock_text(kAccount, "open", v.now);
         // Trailing spaces are allowed after JSON, so padding changes the size and nothing else.
         // The text reaches the limit of 4,096 bytes exactly and is accepted; the next case has
         // one byte more and is refused.
         v.write_lock(text + std::string(kLockStateMax - text.size(), ' '));
       },
       true},
      {"4,097 bytes",
       [](Vault& v) {
         fs::create_directories(v.data());
         std::string text = lock_text(kAccount, "open", v.now);
         v.write_lock(text + std::string(kLockStateMax + 1 - text.size(), ' '));
       },
       false},
      {"huge",
       [](Vault& v) {
         fs::create_directories(v.data());
         v.write_lock(lock_text(kAccount, "open", v.now) + std::string(8 << 20, ' '));
       },
       false},
      {"a link to a good lock state",
       [](Vault& v) {
         fs::create_directories(v.data());
         // The linked text would open the gate if it were read, so the refusal rests on the link
         // itself.
         ASSERT_TRUE(common::write_file(v.dir / "elsewhere.json", lock_text(kAccount, "open", v.now)).has_value());
         fs::create_symlink(v.dir / "elsewhere.json", v.root / common::kLockStateFile);
       },
       false},
      {"a FIFO in its place",
       [](Vault& v) {
         fs::create_directories(v.data());
         ASSERT_EQ(::mkfifo((v.root / common::kLockStateFile).c_str(), 0600), 0);
       },
       false},
      {"data folder is a link",
       [](Vault& v) {
         fs::create_directories(v.dir / "outside");
         // Just the parent is created, because making the link fails if something already stands
         // at its path.
         fs::create_directories(v.data().parent_path());
         fs::create_directory_symlink(v.dir / "outside", v.data());
         v.write_lock(lock_text(kAccount, "open", v.now));
       },
       false},
      {"accounts folder is a link",
       [](Vault& v) {
         // The folders behind the link are complete, so the path would resolve to a real data
         // folder if links were followed. The gate has to notice a link higher up in the path too,
         // not just at its end.
         fs::create_directories(v.dir / "outside" / kAccount / "data");
         fs::create_directory_symlink(v.dir / "outside", v.root / "accounts");
         v.write_lock(lock_text(kAccount, "open", v.now));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    c.arrange(v);
    // A FIFO must never make the check wait for a writer.
    auto gate = std::async(std::launch::async, [&] { return check_lock_state(v.root, v.clock); });
    // A check that blocks shows up here as a timeout after 10 s instead of as a wrong result.
    ASSERT_EQ(gate.wait_for(10s), std::future_status::ready);
    auto result = gate.get();
    EXPECT_EQ(result.has_value(), c.open);
    if (c.open) {
      // An open gate hands back the data folder of the account, the path that the later steps
      // build on.
      EXPECT_EQ(*result, v.data());
    } else {
      EXPECT_EQ(result.error().message, kMsgLocked);
      // Whatever closed the gate, reading and saving answer with the same request to sign in, so
      // callers do not learn the particular cause.
      EXPECT_EQ(v.status(), std::unexpected(std::string(kTextSignInFirst)));
      EXPECT_EQ(v.save(MemoryPreferences{}), std::unexpected(std::string(kTextSignInFirst)));
    }
    // These are the two places where a setup folder would land if a call went through one of the
    // links: the first for a linked accounts folder, the second for a linked data folder.
    EXPECT_FALSE(fs::exists(v.dir / "outside" / kAccount / "data" / "setup"));
    EXPECT_FALSE(fs::exists(v.dir / "outside" / "setup"));
  }
}

TEST(MemoryGate, TheGateClosesAgainAsTheConfirmationAges) {
  Vault v;
  v.open_gate(0);
  EXPECT_TRUE(v.status().has_value());
  // The lock state on disk is untouched and just the time moves, from 0 to 601 s after the
  // confirmation. The second call must therefore judge the age anew and not rely on the earlier
  // pass.
  v.clock.advance(601s);
  EXPECT_EQ(v.status(), std::unexpected(std::string(kTextSignInFirst)));
}

TEST(MemoryRecord, RulesInOrder) {
  // The sixth record breaks two rules at once, nightly learning without long-term memory and
  // without autoRead. It expects the long-term message, which fixes the order of the two rules.
  // The last record has everything switched off and is valid.
  const struct {
    const char* record;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       ""},
      {R"({"schemaVersion":2,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       kMsgUnknownSchema},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":false,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       kMsgNightlyNeedsAuto},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":false,"autoWrite":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       kMsgNightlyNeedsAuto},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":true,"autoWrite":true,"nightlyLearning":false,"obsidian":true,"graphify":false})",
       kMsgLongTermRequired},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":false,"autoWrite":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       kMsgLongTermRequired},
      {R"({"schemaVersion":1,"shortTerm":false,"longTerm":false,"autoRead":false,"autoWrite":false,"nightlyLearning":false,"obsidian":false,"graphify":false})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Parsing and rules are separate steps: schema version 2 parses without error and is refused
    // here, by the rules.
    auto rules = check_memory_rules(prefs_of(c.record));
    if (c.error.empty()) {
      EXPECT_TRUE(rules.has_value());
    } else {
      ASSERT_FALSE(rules.has_value());
      EXPECT_EQ(rules.error().message, c.error);
      EXPECT_EQ(rules.error().kind, common::IoErrorKind::InvalidInput);
    }
  }
}

TEST(MemoryRecord, JsonFormsAndTheirRefusals) {
  // A record may be an object or an array of its eight values in record order; seven values are
  // refused. For the version, 256 is one above what an unsigned byte holds and 1.0 is not an
  // integer. The number 1 does not pass for a boolean.
  const struct {
    const char* text;
    std::string_view error_part;  // empty: accepted
  } cases[] = {
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       ""},
      {"[1,true,true,false,true,false,false,false]", ""},
      {"[1,true,true,false,true,false,false]", "struct MemoryPreferences with 8 elements"},
      {R"("settings")", "expected struct MemoryPreferences"},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false})",
       "missing field `graphify`"},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false,"extra":1})",
       "unknown field `extra`"},
      {R"({"schemaVersion":1,"shortTerm":true,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       "duplicate"},
      {R"({"schemaVersion":256,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       "u8"},
      {R"({"schemaVersion":1.0,"shortTerm":true,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       "u8"},
      {R"({"schemaVersion":1,"shortTerm":1,"longTerm":true,"nightlyLearning":true,"obsidian":false,"graphify":false})",
       "boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = memory_preferences_from_text(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error();
    } else {
      ASSERT_FALSE(p.has_value());
      // Just a part of the message is compared, so the surrounding wording may change without
      // breaking the test.
      EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
    }
  }
  // Missing autoRead and autoWrite mean true.
  auto omitted = prefs_of(cases[0].text);
  // The first record leaves out both members. They are the exception: a missing `graphify` is an
  // error in the table above.
  EXPECT_TRUE(omitted.autoRead);
  EXPECT_TRUE(omitted.autoWrite);
}

TEST(MemoryStatus, DefaultsWithoutAFileMakeTheVault) {
  Vault v;
  v.open_gate();
  auto status = v.status();
  ASSERT_TRUE(status.has_value()) << status.error();
  // The whole answer is compared, so an added or renamed member fails here. Without a file the
  // defaults are reported with `configured` false, while the vault is already available because
  // this call made it.
  EXPECT_EQ(*status, (Json{{"preferences", memory_preferences_json(MemoryPreferences{})},
                           {"configured", false},
                           {"localVaultAvailable", true},
                           {"active", false},
                           {"status", "awaiting-runtime-and-explicit-folder-grants"}}));
  for (const char* sub : {"vostrel-vault", "vostrel-vault/notes", "vostrel-vault/graphify-out", "setup"})
    EXPECT_TRUE(fs::is_directory(v.data() / sub)) << sub;
}

TEST(MemoryStatus, PreferencesFileShapes) {
  // The other shapes are made from this text. Cutting off its last character, the closing brace,
  // leaves room to append one more member and close the object again.
  const std::string good = memory_preferences_text(MemoryPreferences{});
  const struct {
    const char* name;
    std::string text;
    bool verified;
  } cases[] = {
      {"the written form", good, true},
      {"padded to 2,048 bytes", good + std::string(kMemorySetupMax - good.size(), ' '), true},
      {"2,049 bytes", good + std::string(kMemorySetupMax + 1 - good.size(), ' '), false},
      {"an extra member", good.substr(0, good.size() - 1) + ",\"colour\":true}", false},
      {"trailing text", good + " x", false},
      {"a member given twice", good.substr(0, good.size() - 1) + ",\"graphify\":false}", false},
      {"a broken rule",
       R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":true,"autoWrite":true,"nightlyLearning":false,"obsidian":true,"graphify":false})",
       false},
      {"not UTF-8", "{\"schemaVersion\":1,\"shortTerm\":\xff}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    v.open_gate();
    // Written directly and not through `save`, which would refuse the broken rule before it
    // reached the disk.
    v.write_prefs(c.text);
    auto status = v.status();
    if (c.verified) {
      ASSERT_TRUE(status.has_value()) << status.error();
      EXPECT_EQ((*status)["configured"], true);
    } else {
      // Size, form, encoding and rule faults end in the same text; a bad file is not quietly
      // replaced by the defaults.
      EXPECT_EQ(status, std::unexpected(std::string(kTextNotVerified)));
    }
  }
}

TEST(MemoryStatus, UnsafePreferencesFileIsRefusedWithoutReadingThroughIt) {
  for (const char* kind : {"link", "fifo", "directory"}) {
    SCOPED_TRACE(kind);
    Vault v;
    v.open_gate();
    fs::create_directories(v.prefs_file().parent_path());
    const std::string outside_text = memory_preferences_text(MemoryPreferences{});
    // The text outside is a valid record, so a link to it would be accepted if it were followed.
    ASSERT_TRUE(common::write_file(v.dir / "outside.json", outside_text).has_value());
    if (std::string(kind) == "link") fs::create_symlink(v.dir / "outside.json", v.prefs_file());
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(v.prefs_file().c_str(), 0600), 0);
    }
    if (std::string(kind) == "directory") fs::create_directory(v.prefs_file());
    // Runs on another thread with a time limit, because opening a FIFO that has no writer can
    // block without end.
    auto status = std::async(std::launch::async, [&] { return v.status(); });
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get(), std::unexpected(std::string(kTextNotVerified)));
    // Saving is refused as well and does not replace the odd entry; the next line shows that it
    // did not write through the link either.
    EXPECT_EQ(v.save(MemoryPreferences{}), std::unexpected(std::string(kTextNotSaved)));
    EXPECT_EQ(common::read_file(v.dir / "outside.json").value_or(""), outside_text);
  }
}

TEST(MemorySave, SavesCompactInRecordOrderAndLeavesTheOldFileOnFailure) {
  Vault v;
  v.open_gate();
  auto integrations_without_long_term = prefs_of(
      R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":true,"autoWrite":true,"nightlyLearning":false,"obsidian":true,"graphify":false})");
  auto with_long_term = integrations_without_long_term;
  with_long_term.longTerm = true;

  auto saved = v.save(with_long_term);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ((*saved)["configured"], true);
  EXPECT_EQ((*saved)["localVaultAvailable"], true);
  EXPECT_EQ((*saved)["preferences"], memory_preferences_json(with_long_term));
  const std::string expected =
      R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,"nightlyLearning":false,"obsidian":true,"graphify":false})";
  // Compared byte for byte: members in record order, no spaces and no newline at the end.
  EXPECT_EQ(common::read_file(v.prefs_file()).value_or(""), expected);

  EXPECT_EQ(v.save(integrations_without_long_term), std::unexpected(std::string(kTextNotSaved)));
  auto nightly_without_write = with_long_term;
  // Nightly learning needs both autoRead and autoWrite, so switching off one of them is enough for
  // a refusal.
  nightly_without_write.nightlyLearning = true;
  nightly_without_write.autoWrite = false;
  EXPECT_EQ(v.save(nightly_without_write), std::unexpected(std::string(kTextNotSaved)));
  // Two refused saves later the file still holds the first record, so a refusal leaves the old
  // content in place.
  EXPECT_EQ(common::read_file(v.prefs_file()).value_or(""), expected);
  // Nothing but the record itself is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(v.prefs_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{std::string(common::kMemorySetupFile)});
}

TEST(MemorySave, WithoutLongTermTheVaultIsNeverTouched) {
  Vault v;
  v.open_gate();
  // Valid without long-term memory because the three members that need it, nightly learning,
  // Obsidian and Graphify, are off as well. The two auto members may stay on.
  MemoryPreferences off{.schemaVersion = 1,
                        .shortTerm = true,
                        .longTerm = false,
                        .autoRead = true,
                        .autoWrite = true,
                        .nightlyLearning = false,
                        .obsidian = false,
                        .graphify = false};
  auto saved = v.save(off);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The vault is reported as unavailable because it was not made, while the save itself succeeds.
  EXPECT_EQ((*saved)["localVaultAvailable"], false);
  EXPECT_FALSE(fs::exists(v.data() / common::kVaultFolder));
}

TEST(MemorySave, FolderFaults) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> arrange;
  };
  const Case cases[] = {
      {"setup folder is a link",
       [](Vault& v) {
         fs::create_directories(v.dir / "outside");
         // The gate is open and the data folder is real, so the fault lies one level deeper than
         // in the gate tests, at the setup folder.
         fs::create_directory_symlink(v.dir / "outside", v.data() / "setup");
       }},
      {"setup is a file", [](Vault& v) { ASSERT_TRUE(common::write_file(v.data() / "setup", "x").has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    v.open_gate();
    c.arrange(v);
    // The same fault gives a different text for each call: saving says not saved, reading says not
    // verified.
    EXPECT_EQ(v.save(MemoryPreferences{}), std::unexpected(std::string(kTextNotSaved)));
    EXPECT_EQ(v.status(), std::unexpected(std::string(kTextNotVerified)));
    EXPECT_FALSE(fs::exists(v.dir / "outside" / common::kMemorySetupFile));
  }
  // A vault folder replaced by a link is refused and nothing is made through it.
  Vault v;
  v.open_gate();
  fs::create_directories(v.dir / "outside");
  // A linked vault folder has a text of its own, apart from the faults of the setup folder,
  // because the preferences can be read here and the vault is what fails.
  fs::create_directory_symlink(v.dir / "outside", v.data() / common::kVaultFolder);
  EXPECT_EQ(v.status(), std::unexpected(std::string(kTextVaultUnavailable)));
  EXPECT_FALSE(fs::exists(v.dir / "outside" / "notes"));
}

TEST(MemorySetupDir, PathRules) {
  // A relative path is refused even when creation is asked for, so the result cannot depend on the
  // current working directory.
  auto relative = memory_setup_dir("relative/data", true);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message, kMsgRootNotAbsolute);
  Vault v;
  fs::create_directories(v.data());
  // Without the create flag the path is computed and returned, and the folder need not exist; the
  // check that follows confirms that nothing was made.
  auto without_create = memory_setup_dir(v.data(), false);
  ASSERT_TRUE(without_create.has_value());
  EXPECT_EQ(*without_create, v.data() / "setup");
  EXPECT_FALSE(fs::exists(v.data() / "setup"));
  ASSERT_TRUE(memory_setup_dir(v.data(), true).has_value());
  EXPECT_TRUE(fs::is_directory(v.data() / "setup"));
}

TEST(MemoryStatus, NoAppDataFolder) {
  common::FakeClock clock;
  // Without a root there is no lock state to look for, so both calls answer with a text of their
  // own instead of asking the user to sign in.
  EXPECT_EQ(read_memory_setup_status(std::nullopt, clock), std::unexpected(std::string(kTextNoPrivateDir)));
  EXPECT_EQ(save_memory_setup(std::nullopt, MemoryPreferences{}, clock),
            std::unexpected(std::string(kTextNoPrivateDir)));
}

}  // namespace
}  // namespace vostrel::provisioning
