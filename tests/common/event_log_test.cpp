/*
 * Tests a log file that starts over once it has reached its size limit and that drops a line when
 * the path cannot be used. Most tests set a fake clock to 10 s after the epoch, which is why the
 * expected lines begin with 10.000.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "common/event_log.hpp"
#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using namespace std::chrono_literals;

TEST(EventLog, LineFormat) {
  EXPECT_EQ(format_event_line(WallTime{} + 1'700'000'000'123'456us, "start, pid 7"), "1700000000.123 start, pid 7\n");
  EXPECT_EQ(format_event_line(WallTime{} + 1999500us, "x"), "2.000 x\n");  // rounded by the formatter
  EXPECT_EQ(format_event_line(WallTime{} - 5s, "before"), "0.000 before\n");
}

TEST(EventLog, AppendsBelowLimitAndStartsAnewAtLimit) {
  test::TempDir dir;
  FakeClock clock(WallTime{} + 10s);
  // The limit is tested against the size before the write: at 65535 bytes the line is still
  // appended and takes the file past 65536, while at exactly 65536 the old content goes and only
  // the new line remains.
  struct Case {
    std::size_t size;
    bool truncated;
  } cases[] = {{0, false}, {65535, false}, {65536, true}, {70000, true}};
  for (const auto& c : cases) {
    auto file = dir / "log";
    ASSERT_TRUE(write_file(file, std::string(c.size, 'a')));
    append_event_line(file, "next", clock);
    auto text = *read_file(file);
    if (c.truncated) EXPECT_EQ(text, "10.000 next\n") << c.size;
    else EXPECT_EQ(text, std::string(c.size, 'a') + "10.000 next\n") << c.size;
  }
  // A missing file is created; a path in a missing folder is silently dropped.
  append_event_line(dir / "fresh", "one", clock);
  EXPECT_EQ(*read_file(dir / "fresh"), "10.000 one\n");
  append_event_line(dir / "no" / "such", "lost", clock);
  EXPECT_FALSE(path_exists_nofollow(dir / "no"));
}

TEST(EventLog, NeverWritesThroughALinkOrIntoAFifo) {
  test::TempDir dir;
  FakeClock clock(WallTime{} + 10s);
  // Over the limit: through a link the target would have been truncated.
  ASSERT_TRUE(write_file(dir / "private", std::string(70000, 'p')));
  std::filesystem::create_symlink(dir / "private", dir / "log");
  append_event_line(dir / "log", "next", clock);
  EXPECT_EQ(*read_file(dir / "private"), std::string(70000, 'p'));
  EXPECT_TRUE(is_link(dir / "log"));
  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  append_event_line(dir / "fifo", "next", clock);  // returns at once
}

TEST(EventLog, LinesFromThreadsNeverMix) {
  test::TempDir dir;
  auto file = dir / "log";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // 8 threads with 50 lines each make the 400 newlines counted below. At about 32 bytes a line
      // the file stays near 13 kB, well under the limit, so no restart removes lines from the
      // count.
      for (int i = 0; i < 50; ++i)
        append_event_line(file, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  auto text = *read_file(file);
  std::size_t lines = 0, pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace vostrel::common
