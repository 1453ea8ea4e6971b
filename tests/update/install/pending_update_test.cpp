// The pending update record: its exact compact form (an indented record reads too), what reads as a record and what
// does not, the count of a start (saturating, a failed write rolling back) and the start given back at quit.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/io.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;

// Each test gets a data folder of its own. SetUp makes `update-staging` because writing a record
// does not create it. `put` stores raw text, so the tests can plant records that the writer would
// not produce, and `text` gives "<missing>" for a file it cannot read, which no expected record
// equals. An ASSERT that fails in `put` ends only `put`, not the test that called it.
class PendingRecord : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "update-staging"); }
  common::Path file() const { return pending_update_path(dir_.path()); }
  void put(const std::string& text) { ASSERT_TRUE(common::write_file(file(), text)); }
  std::string text() const { return common::read_file(file()).value_or("<missing>"); }
  test::TempDir dir_;
};

TEST_F(PendingRecord, WrittenCompactInMemberOrderWithoutTemporaryLeftovers) {
  EXPECT_EQ(file(), dir_ / "update-staging" / "pending.json");
  ASSERT_TRUE(write_pending_update(dir_.path(), "0.1.0", "0.2.0", 0));
  EXPECT_EQ(text(), "{\"from\":\"0.1.0\",\"to\":\"0.2.0\",\"tries\":0}");
  EXPECT_EQ(read_pending_update(dir_.path()), (PendingUpdate{"0.1.0", "0.2.0", 0}));
  // The top of the range: kTriesExhausted is 4294967295, the largest 32-bit unsigned value, and it
  // is written as a plain number like any other count.
  ASSERT_TRUE(write_pending_update(dir_.path(), "1.0.0-rc.1", "1.0.0+b7", kTriesExhausted));
  EXPECT_EQ(text(), "{\"from\":\"1.0.0-rc.1\",\"to\":\"1.0.0+b7\",\"tries\":4294967295}");
  // The whole folder is listed, so a temporary file left by either write would show up next to the
  // record.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "update-staging")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pending.json"});
  // The folder is not made here.
  test::TempDir bare;
  auto written = write_pending_update(bare.path(), "0.1.0", "0.2.0", 0);
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(bare / "update-staging"));
}

TEST_F(PendingRecord, WhatReads) {
  const std::uint32_t M = kTriesExhausted;
  struct Case {
    std::string text;
    std::optional<PendingUpdate> record;
  };
  // A missing or null `tries` counts as 0, and a whole number up to the limit is kept. Everything
  // else, such as a negative, a fraction, an exponent, a string or a larger number, reads as
  // exhausted instead of losing the record. The versions are strict: 64 characters pass and 65 do
  // not, and a leading dot, a space or a non-string gives no record. Members that are not known
  // are ignored, but a byte that is not UTF-8 spoils the record even there.
  const Case cases[] = {
      {R"({"from":"0.1.0","to":"0.2.0","tries":2})", PendingUpdate{"0.1.0", "0.2.0", 2}},
      {"{\n  \"from\": \"0.1.0\",\n  \"to\": \"0.2.0\",\n  \"tries\": 2\n}\n", PendingUpdate{"0.1.0", "0.2.0", 2}},
      {R"(  {"tries":1,"to":"0.2.0","from":"0.1.0","extra":[1]} )", PendingUpdate{"0.1.0", "0.2.0", 1}},
      {R"({"from":"0.1.0","to":"0.2.0"})", PendingUpdate{"0.1.0", "0.2.0", 0}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":null})", PendingUpdate{"0.1.0", "0.2.0", 0}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":4294967294})", PendingUpdate{"0.1.0", "0.2.0", M - 1}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":4294967296})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":99999999999999999999999})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":-1})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":2.0})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":2e0})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":"2"})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":true})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":"0.1.0","to":"0.2.0","tries":[]})", PendingUpdate{"0.1.0", "0.2.0", M}},
      {R"({"from":")" + std::string(65, '1') + R"(","to":"0.2.0","tries":0})", std::nullopt},
      {R"({"from":")" + std::string(64, '1') + R"(","to":"0.2.0","tries":0})",
       PendingUpdate{std::string(64, '1'), "0.2.0", 0}},
      {R"({"from":"0.1.0","to":".2.0","tries":0})", std::nullopt},
      {R"({"from":"0.1 0","to":"0.2.0","tries":0})", std::nullopt},
      {R"({"from":1,"to":"0.2.0","tries":0})", std::nullopt},
      {R"({"to":"0.2.0","tries":0})", std::nullopt},
      {R"({"from":"0.1.0","to":"0.2.0","tries":0} x)", std::nullopt},
      {R"(["0.1.0","0.2.0",0])", std::nullopt},
      {"{\"from\":\"0.1.0\",\"to\":\"0.2.0\",\"tries\":0,\"n\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(read_pending_update(dir_.path()), c.record) << c.text;
  }
  fs::remove(file());
  EXPECT_EQ(read_pending_update(dir_.path()), std::nullopt);
  // A folder at the record's name exists but cannot be read as a file; it must give no record,
  // like a missing one.
  fs::create_directory(file());
  EXPECT_EQ(read_pending_update(dir_.path()), std::nullopt);
}

TEST_F(PendingRecord, CountingAStart) {
  const std::uint32_t M = kTriesExhausted;
  struct Case {
    std::string text;
    std::optional<PendingUpdate> counted;
    std::string after;  // the file afterwards
    bool rollback;
  };
  // The running version is 0.2.0. The count goes up first and is judged afterwards: 2 becomes 3
  // and goes on, 3 becomes 4 and rolls back. An exhausted count stays at the limit, because one
  // more would wrap to 0 and look like a fresh update.
  const Case cases[] = {
      {R"({"from":"0.1.0","to":"0.2.0","tries":0})", PendingUpdate{"0.1.0", "0.2.0", 1},
       pending_update_text("0.1.0", "0.2.0", 1), false},
      {R"({"from":"0.1.0","to":"0.2.0","tries":2})", PendingUpdate{"0.1.0", "0.2.0", 3},
       pending_update_text("0.1.0", "0.2.0", 3), false},
      {R"({"from":"0.1.0","to":"0.2.0","tries":3})", PendingUpdate{"0.1.0", "0.2.0", 4},
       pending_update_text("0.1.0", "0.2.0", 4), true},
      {R"({"from":"0.1.0","to":"0.2.0","tries":true})", PendingUpdate{"0.1.0", "0.2.0", M},
       pending_update_text("0.1.0", "0.2.0", M), true},
      // Another version's record is handed on as read, the file untouched.
      {R"({"from":"0.0.9","to":"0.1.0","tries":7, "x":1})", PendingUpdate{"0.0.9", "0.1.0", 7},
       R"({"from":"0.0.9","to":"0.1.0","tries":7, "x":1})", false},
  };
  // The returned record and the file are checked separately, since the count must reach the disk
  // before a start that crashes can be noticed by the next one.
  for (const auto& c : cases) {
    put(c.text);
    auto counted = count_update_launch(dir_.path(), "0.2.0");
    EXPECT_EQ(counted, c.counted) << c.text;
    EXPECT_EQ(text(), c.after) << c.text;
    EXPECT_EQ(rollback_due(counted, "0.2.0"), c.rollback) << c.text;
  }
  // No record: nothing comes back and nothing is made.
  fs::remove(file());
  EXPECT_EQ(count_update_launch(dir_.path(), "0.2.0"), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(rollback_due(std::nullopt, "0.2.0"));
}

TEST_F(PendingRecord, ACountThatCannotBeWrittenRollsBack) {
  put(R"({"from":"0.1.0","to":"0.2.0","tries":0})");
  // A folder at the temporary file's name makes the write fail.
  const common::Path tmp = dir_ / "update-staging" / ("pending.json." + std::to_string(::getpid()) + ".tmp");
  fs::create_directories(tmp / "inside");
  auto counted = count_update_launch(dir_.path(), "0.2.0");
  ASSERT_TRUE(counted);
  // The returned count says exhausted while the file still says 0. A count that cannot be stored
  // would never grow from start to start, so the rollback comes from the returned value.
  EXPECT_EQ(counted->tries, kTriesExhausted);
  EXPECT_TRUE(rollback_due(counted, "0.2.0"));
  EXPECT_EQ(text(), R"({"from":"0.1.0","to":"0.2.0","tries":0})");
}

TEST_F(PendingRecord, GivingAStartBack) {
  struct Case {
    std::string before;
    std::string after;
  };
  // 3 goes down to 2, and 0 stays 0 instead of wrapping to the largest value. A count that reads
  // as exhausted is not lowered, so a rollback that is due stays due. In these cases and for
  // another version's record the text stays exactly as it was, down to the "-4".
  const Case cases[] = {
      {R"({"from":"0.1.0","to":"0.2.0","tries":3})", pending_update_text("0.1.0", "0.2.0", 2)},
      {R"({"from":"0.1.0","to":"0.2.0","tries":0})", pending_update_text("0.1.0", "0.2.0", 0)},
      {R"({"from":"0.1.0","to":"0.2.0","tries":-4})", R"({"from":"0.1.0","to":"0.2.0","tries":-4})"},
      {R"({"from":"0.1.0","to":"0.2.0","tries":4294967295})", R"({"from":"0.1.0","to":"0.2.0","tries":4294967295})"},
      {R"({"from":"0.1.0","to":"0.3.0","tries":3})", R"({"from":"0.1.0","to":"0.3.0","tries":3})"},
  };
  for (const auto& c : cases) {
    put(c.before);
    // True means that nothing went wrong, not that a count was lowered: the untouched records
    // answer true as well.
    EXPECT_TRUE(give_back_launch(dir_.path(), "0.2.0")) << c.before;
    EXPECT_EQ(text(), c.after) << c.before;
  }
  fs::remove(file());
  EXPECT_TRUE(give_back_launch(dir_.path(), "0.2.0")) << "no record: nothing to give back";
  EXPECT_FALSE(fs::exists(file()));

  // A write that fails (a folder at the temporary file's name) is answered, the record kept.
  put(R"({"from":"0.1.0","to":"0.2.0","tries":2})");
  const common::Path tmp = dir_ / "update-staging" / ("pending.json." + std::to_string(::getpid()) + ".tmp");
  fs::create_directories(tmp / "inside");
  EXPECT_FALSE(give_back_launch(dir_.path(), "0.2.0"));
  // The old count of 2 is still there in full, so a failed write neither lowers nor damages the
  // record.
  EXPECT_EQ(text(), R"({"from":"0.1.0","to":"0.2.0","tries":2})");
}

}  // namespace
}  // namespace vostrel::update
