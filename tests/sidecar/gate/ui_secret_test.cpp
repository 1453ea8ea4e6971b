// The UI secret's owner on a real folder: the first secret from the random source, the renewal's
// write of "ui-secret" (and what it refuses or replaces in its way), the clearing of an earlier
// run's file, and renewals killed part-way.
#include "sidecar/ui_secret.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::sidecar {
namespace {

namespace fs = std::filesystem;

// Tests how UiSecret makes, replaces and clears the UI secret, with real files, links and
// processes. make() draws the first secret and keeps it in memory, renew() puts a new one into
// "ui-secret" before it becomes current, and clear_stale() removes what an earlier run left and
// belongs at a start, before any renewal. Most tests are tables whose rows arrange a Folder in
// some odd state. They then run one method and compare the names in "secrets", the files outside
// and the current secret with what must remain.
const std::string kFirst(64, '1');

// Stricter than is_lower_hex_secret(), which accepts 32 characters: here exactly 64 are needed,
// the hex of 32 bytes, so a file cut short cannot pass for a whole secret.
bool is_whole_secret(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The data folder and the outside folder are siblings, so a link from one to the other leads out
// of the owner's reach. The constructor does not make "secrets", because its absence, or a link or
// file in its place, is what some rows test.
struct Folder {
  test::TempDir dir{"vostrel-ui-secret"};
  common::Path data() const { return dir / "data"; }
  common::Path secrets() const { return data() / "secrets"; }
  common::Path file() const { return secrets() / "ui-secret"; }
  common::Path outside() const { return dir / "outside"; }
  Folder() {
    fs::create_directories(data());
    fs::create_directories(outside());
  }
  void write(const common::Path& path, const std::string& text) const {
    // Parent folders are made on the way, so writing a file into "secrets" also creates that
    // folder.
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(common::write_file(path, text).has_value()) << path;
  }
  std::optional<std::string> read(const common::Path& path) const {
    auto text = common::read_file(path);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // What the folder holds, by name.
  static std::set<std::string> names(const common::Path& folder) {
    std::set<std::string> out;
    // With an error code the iterator does not throw: a missing folder, or a file in its place,
    // gives an empty set. A link to a folder is followed, so the target's names are listed.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
    return out;
  }
};

// A source must give exactly 32 bytes. Too many are refused like too few: 33 bytes are an error
// and are not cut down to 32. The reason, whether from the source or from the length check, is
// joined to the fixed beginning of the message.
TEST(UiSecretMaker, ThirtyTwoBytesOfTheSourceAsLowerHexOrWhyNot) {
  const struct {
    const char* name;
    RandomSource source;
    std::expected<std::string, std::string> made;
  } cases[] = {
      {"bytes", [](std::size_t n) -> std::expected<std::string, std::string> { return std::string(n, '\xab'); },
       [] {
         // One byte \xab becomes the two characters "ab", so 32 bytes give 64 characters.
         std::string hex;
         for (int i = 0; i < 32; ++i) hex += "ab";
         return hex;
       }()},
      {"refused", [](std::size_t) -> std::expected<std::string, std::string> { return std::unexpected("no entropy"); },
       std::unexpected("no secure random source for the UI secret: no entropy")},
      {"short", [](std::size_t) -> std::expected<std::string, std::string> { return std::string(8, 'x'); },
       std::unexpected("no secure random source for the UI secret: the source gave 8 bytes")},
      {"long", [](std::size_t n) -> std::expected<std::string, std::string> { return std::string(n + 1, 'x'); },
       std::unexpected("no secure random source for the UI secret: the source gave 33 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    auto owner = UiSecret::make(f.data(), c.source);
    // Stops the test on a mismatch, since the lines below read a value or an error that would not
    // be there.
    ASSERT_EQ(owner.has_value(), c.made.has_value());
    if (owner) EXPECT_EQ((*owner)->current(), *c.made);
    else EXPECT_EQ(owner.error(), c.made.error());
    EXPECT_FALSE(fs::exists(f.secrets())) << "making the secret writes nothing";
  }
  // The system's source: a whole secret, another at every make.
  Folder f;
  auto a = UiSecret::make(f.data());
  auto b = UiSecret::make(f.data());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_whole_secret((*a)->current())) << (*a)->current();
  // Two draws of 32 random bytes do not repeat in practice, so equal secrets would mean a fixed or
  // reused one.
  EXPECT_NE((*a)->current(), (*b)->current());
  // The other secrets of a start come from the same maker with their own failure text.
  auto refused =
      make_secret([](std::size_t) -> std::expected<std::string, std::string> { return std::unexpected("x"); },
                  "no secure random source for the wizard secret: ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no secure random source for the wizard secret: x");
}

// The rule the setup step holds the wizard secret to and the gate call holds the UI secret to.
TEST(SecretForm, AtLeastThirtyTwoLowerHexCharacters) {
  // Length alone does not decide: 63 good letters and an "A" or a "g" are 64 characters and still
  // fail, the first for its case, the second as the first letter past the hex digits.
  const struct {
    std::string secret;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true},        {std::string(32, '0'), true},        {std::string(31, '0'), false},
      {std::string(63, 'a') + "A", false}, {std::string(63, 'a') + "g", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex_secret(c.secret), c.ok) << c.secret;
}

TEST(UiSecretRenewal, TheFileHoldsTheNewSecretBeforeItIsCurrent) {
  Folder f;
  fs::create_directories(f.secrets());
  // A neighbour that a renewal must neither change nor remove.
  f.write(f.secrets() / "vostrel.env", "VOSTREL_SIDECAR_PROOF=kept\n");
  UiSecret owner(f.data(), kFirst);
  EXPECT_EQ(owner.current(), kFirst);
  // Starts with the first secret, so a renewal that handed that one back would fail at the insert
  // below.
  std::set<std::string> seen{kFirst};
  for (int i = 0; i < 3; ++i) {
    auto renewed = owner.renew();
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_TRUE(is_whole_secret(*renewed)) << *renewed;
    EXPECT_TRUE(seen.insert(*renewed).second) << "a renewal gives a secret never seen before";
    EXPECT_EQ(owner.current(), *renewed);
    EXPECT_EQ(f.read(f.file()), *renewed) << "the whole secret, without a line end";
    struct stat st {};
    ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly these two names, so the temporary file must be gone once renew() has returned.
    EXPECT_EQ(Folder::names(f.secrets()), (std::set<std::string>{"ui-secret", "vostrel.env"}));
  }
  EXPECT_EQ(f.read(f.secrets() / "vostrel.env"), "VOSTREL_SIDECAR_PROOF=kept\n");
}

// Each row puts something in the way, either at "ui-secret" or at the temporary name beside it. A
// renewal must get past it by replacing the thing itself: writing through a link would change the
// victim or create "nothing" in the outside folder.
TEST(UiSecretRenewal, WhateverStandsAtTheFileIsReplacedAndNothingOutsideChanges) {
  const struct {
    const char* name;
    std::function<void(const Folder&)> arrange;
  } cases[] = {
      {"a link to a file outside",
       [](const Folder& f) {
         f.write(f.outside() / "victim", "keep me");
         fs::create_symlink(f.outside() / "victim", f.file());
       }},
      {"a dangling link", [](const Folder& f) { fs::create_symlink(f.outside() / "nothing", f.file()); }},
      {"a FIFO", [](const Folder& f) { ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0); }},
      {"an oversize file", [](const Folder& f) { f.write(f.file(), std::string(4 << 20, 'z')); }},
      {"a truncated secret", [](const Folder& f) { f.write(f.file(), "0123"); }},
      {"a leftover of a killed renewal",
       [](const Folder& f) { f.write(f.secrets() / ("ui-secret." + std::to_string(::getpid()) + ".tmp"), "half"); }},
      {"a folder at the temporary name, a link to outside in it",
       [](const Folder& f) {
         // The temporary name holds the process id. The renewal runs in this same process, so
         // getpid() gives the very name it is going to use.
         const auto tmp = f.secrets() / ("ui-secret." + std::to_string(::getpid()) + ".tmp");
         f.write(tmp / "deep" / "file", "x");
         f.write(f.outside() / "victim", "keep me");
         // Clearing this tree must remove the two links as links; following either would delete or
         // change files outside.
         fs::create_symlink(f.outside(), tmp / "outside");
         fs::create_symlink(f.outside() / "victim", tmp / "deep" / "victim");
       }},
      {"a link to a folder outside at the temporary name",
       [](const Folder& f) {
         f.write(f.outside() / "victim", "keep me");
         fs::create_directory_symlink(f.outside(), f.secrets() / ("ui-secret." + std::to_string(::getpid()) + ".tmp"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    fs::create_directories(f.secrets());
    c.arrange(f);
    // Taken after the row's setup, because some rows put a victim there themselves.
    const auto outside_before = Folder::names(f.outside());
    UiSecret owner(f.data(), kFirst);
    auto renewed = owner.renew();
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(owner.current(), *renewed);
    // symlink_status() does not follow links, so a link left in place fails here even when it
    // leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.file())));
    EXPECT_EQ(f.read(f.file()), *renewed);
    EXPECT_EQ(Folder::names(f.secrets()), std::set<std::string>{"ui-secret"});
    // Rows without a victim read nothing and fall back to the expected text, so the check bites
    // only where a victim was made.
    EXPECT_EQ(f.read(f.outside() / "victim").value_or("keep me"), "keep me");
    EXPECT_FALSE(fs::exists(f.outside() / "nothing"));
    EXPECT_EQ(Folder::names(f.outside()), outside_before);
  }
}

// A failed renewal must change nothing: the old secret stays current, no temporary file remains
// and nothing lands outside. In every row but the last the folder is the obstacle; in the last the
// folder is fine and the random source fails.
TEST(UiSecretRenewal, ARenewalThatCannotBeWrittenKeepsTheSecretInForce) {
  const struct {
    const char* name;
    std::function<void(const Folder&)> arrange;
    RandomSource source;
  } cases[] = {
      {"no secrets folder (it is never made here)", [](const Folder&) {}, {}},
      {"the secrets folder is a link to a folder outside",
       [](const Folder& f) { fs::create_directory_symlink(f.outside(), f.secrets()); },
       {}},
      {"the secrets folder is a file", [](const Folder& f) { f.write(f.secrets(), "not a folder"); }, {}},
      {"a folder at the file",
       [](const Folder& f) {
         fs::create_directories(f.file());
         f.write(f.file() / "inside", "x");
       },
       {}},
      {"the random source fails", [](const Folder& f) { fs::create_directories(f.secrets()); },
       [](std::size_t) -> std::expected<std::string, std::string> { return std::unexpected("gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.arrange(f);
    UiSecret owner(f.data(), kFirst, c.source);
    // What counts as unchanged depends on the row: a folder at the file lists "ui-secret", while
    // the link to the outside folder lists that folder's empty content.
    const auto before = Folder::names(f.secrets());
    // The second try shows that a failure leaves the owner usable and that it fails again in the
    // same way, still holding the first secret.
    for (int i = 0; i < 2; ++i) {
      auto renewed = owner.renew();
      ASSERT_FALSE(renewed);
      EXPECT_FALSE(renewed.error().message.empty());
      EXPECT_EQ(owner.current(), kFirst);
    }
    EXPECT_EQ(Folder::names(f.secrets()), before) << "nothing of the new secret is left behind";
    // Matters most for the row where "secrets" is a link: a write through it would appear here.
    EXPECT_TRUE(Folder::names(f.outside()).empty());
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(f.file())));
  }
}

// A file, FIFO or link at "ui-secret" is removed whatever it holds, and having nothing to remove
// is a success. A folder at that name, or a "secrets" that is not a real folder, gives an error
// and is left untouched.
TEST(UiSecretStale, OnlyTheOldFileAndKilledRenewalsGoAndAnythingOddStopsTheStart) {
  const struct {
    const char* name;
    std::function<void(const Folder&)> arrange;
    bool ok;
    std::set<std::string> left;  // what "secrets" holds afterwards
  } cases[] = {
      {"no secrets folder", [](const Folder&) {}, true, {}},
      {"no file", [](const Folder& f) { fs::create_directories(f.secrets()); }, true, {}},
      {"a stale file", [](const Folder& f) { f.write(f.file(), kFirst); }, true, {}},
      {"a truncated file", [](const Folder& f) { f.write(f.file(), "01"); }, true, {}},
      {"an oversize file", [](const Folder& f) { f.write(f.file(), std::string(4 << 20, 'z')); }, true, {}},
      {"a FIFO",
       [](const Folder& f) {
         fs::create_directories(f.secrets());
         ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
       },
       true,
       {}},
      {"a link (removed as a link)",
       [](const Folder& f) {
         f.write(f.outside() / "victim", "keep me");
         fs::create_directories(f.secrets());
         fs::create_symlink(f.outside() / "victim", f.file());
       },
       true,
       {}},
      {"leftovers of killed renewals beside the runtime's files",
       [](const Folder& f) {
         // Only "ui-secret.", digits and ".tmp" mark a leftover, so 4242 and 7 go, while a missing
         // number, "12a" and ".txt" stay. The process ids need not be this process's own.
         f.write(f.secrets() / "ui-secret.4242.tmp", "half");
         f.write(f.secrets() / "ui-secret.7.tmp", "");
         f.write(f.secrets() / "vostrel.env", "VOSTREL_SIDECAR_PROOF=x\n");
         f.write(f.secrets() / "ui-secret.tmp", "not ours");
         f.write(f.secrets() / "ui-secret.12a.tmp", "not ours");
         f.write(f.secrets() / "ui-secret.txt", "not ours");
         // The name fits the pattern, but it is a folder, so it is kept, and it does not turn the
         // clearing into a failure.
         fs::create_directories(f.secrets() / "ui-secret.5.tmp" / "inside");
       },
       true,
       {"vostrel.env", "ui-secret.tmp", "ui-secret.12a.tmp", "ui-secret.txt", "ui-secret.5.tmp"}},
      {"a folder at the file", [](const Folder& f) { fs::create_directories(f.file()); }, false, {"ui-secret"}},
      {"the secrets folder is a link to a folder outside",
       [](const Folder& f) {
         // Clearing through the link would delete this file; the listing of "secrets" follows the
         // link and must still show it.
         f.write(f.outside() / "ui-secret", "victim");
         fs::create_directory_symlink(f.outside(), f.secrets());
       },
       false,
       {"ui-secret"}},
      {"the secrets folder is a file", [](const Folder& f) { f.write(f.secrets(), "x"); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.arrange(f);
    const UiSecret owner(f.data(), kFirst);
    auto cleared = owner.clear_stale();
    if (c.ok) {
      EXPECT_TRUE(cleared) << cleared.error();
    } else {
      ASSERT_FALSE(cleared);
      // Only the fixed beginning is compared, as the cause that follows differs from row to row.
      EXPECT_TRUE(cleared.error().starts_with("cannot clear the old UI secret: ")) << cleared.error();
    }
    EXPECT_EQ(Folder::names(f.secrets()), c.left);
    EXPECT_EQ(f.read(f.outside() / "victim").value_or("keep me"), "keep me");
    EXPECT_EQ(f.read(f.outside() / "ui-secret").value_or("victim"), "victim");
    // Clearing concerns the disk only; the secret in memory stays as it was given.
    EXPECT_EQ(owner.current(), kFirst);
  }
}

// A process that renews over and over, killed after a different number of renewals each time:
// the file is always a whole secret, and the next start's clearing leaves nothing of it.
TEST(UiSecretRenewal, KilledPartWayTheFileIsWholeAndTheNextStartClearsEverything) {
  // All rounds share one folder. Each finds it empty, because the clearing at the end of the round
  // before must have removed everything.
  Folder f;
  fs::create_directories(f.secrets());
  // The round number is also the count of finished renewals awaited before the kill, from 1 to 24,
  // so the signal can land at different points of a later renewal.
  for (int round = 1; round <= 24; ++round) {
    SCOPED_TRACE(round);
    // The child sends one byte after each finished renewal, which lets the parent count them
    // without sleeping.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child loops until it is killed, or leaves through _exit, so it never returns into the
      // test and never runs the destructor of the folder it shares with the parent.
      UiSecret owner(f.data(), kFirst);
      while (true) {
        // Codes 3 and 4 tell a failed renewal from a failed write to the pipe; either one fails
        // the check for SIGKILL below and is shown by its status.
        if (!owner.renew()) ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early read() returns 0 and the
    // test fails instead of waiting forever.
    for (int i = 0; i < round; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The file is read only after the child is gone, so no renewal can still be changing it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto text = f.read(f.file());
    // At least one renewal had finished before the kill, so the file must exist; a later one that
    // was cut off may not have removed it.
    ASSERT_TRUE(text);
    EXPECT_TRUE(is_whole_secret(*text)) << *text;
    // This owner runs under another process id than the child did, so the clearing has to find the
    // child's temporary file by its pattern and not by its own name.
    const UiSecret next(f.data(), kFirst);
    ASSERT_TRUE(next.clear_stale());
    EXPECT_TRUE(Folder::names(f.secrets()).empty());
  }
}

}  // namespace
}  // namespace vostrel::sidecar
