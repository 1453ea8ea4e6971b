// Every file and folder of the update road tried in each hostile shape an app-data folder can take
// (a link to somewhere outside, a FIFO, a folder where a file belongs or a file where a folder
// belongs, a file past its cap, a truncated record, another owner): every step of the road that
// touches it (the check's staging and bad-version read, the start's count, the install's record
// and kept copy, the quit's give-back, the rollback's removal, bad-version write and kept-copy
// look) ends within its bound, nothing outside the app-data folder changes, and a refused shape
// is named in the event log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "common/event_log.hpp"
#include "support/temp_dir.hpp"
#include "update/kept_copy.hpp"
#include "update/pending_update.hpp"
#include "update/road_files.hpp"
#include "update/staging.hpp"
#include "update/update_status.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;

// The event log of this test program (each case runs in a process of its own).
const common::Path& event_log_file() {
  static const common::Path path = [] {
    common::Path p = fs::temp_directory_path() / ("vostrel-road-events-" + std::to_string(::getpid()) + ".log");
    fs::remove(p);
    common::set_event_log_path(p);
    return p;
  }();
  return path;
}

std::string event_log_text() { return common::read_file(event_log_file()).value_or(std::string()); }

void put(const common::Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a tree holds: every path below it with its type and, for files, its content; links by
// target. Read without following links.
std::map<std::string, std::string> snapshot(const common::Path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "folder";
    } else if (fs::is_regular_file(status)) {
      out[rel] = "file " + common::read_file(it->path()).value_or("?");
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// Runs the step on a thread of its own and waits for it up to the bound. A step that is still
// blocked then (on a FIFO) is set free by opening every FIFO of the tree for the other side, so the
// test fails instead of hanging.
bool ends_within(const std::function<void()>& step, const common::Path& fifo_root,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(bound) == std::future_status::ready) return true;
  for (const auto& entry : fs::recursive_directory_iterator(fifo_root)) {
    if (!fs::is_fifo(entry.symlink_status())) continue;
    int r = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK);
    int w = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  done.wait();
  return false;
}

enum class Shape { Link, Fifo, WrongType, Oversize, Truncated, ForeignOwner };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Link: return "link";
    case Shape::Fifo: return "fifo";
    case Shape::WrongType: return "wrong type";
    case Shape::Oversize: return "oversize";
    case Shape::Truncated: return "truncated";
    case Shape::ForeignOwner: return "foreign owner";
  }
  return "?";
}

struct RoadEntry {
  const char* path;  // below the app-data folder
  bool folder;
  std::uint64_t cap;  // for files: the reader's cap
  const char* good;   // for files: a record as the road writes it
};

constexpr const char* kFrom = "1.2.0";
constexpr const char* kTo = "1.3.0";

const RoadEntry kRoad[] = {
    {"update-staging", true, 0, nullptr},
    {"update-staging/1.3.0", true, 0, nullptr},
    {"update-staging/pending.json", false, 64 * 1024, R"({"from":"1.2.0","to":"1.3.0","tries":1})"},
    {"update-status.json", false, 1024 * 1024, R"({"bad_versions":["0.9.0"],"state":"applied"})"},
    {"update-rollback", true, 0, nullptr},
    {"update-rollback/1.2.0", true, 0, nullptr},
    {"update-rollback/1.2.0/app", true, 0, nullptr},
    {"update-rollback/restore-failed.txt", false, 64 * 1024, "16"},
};

class RoadShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)event_log_file();
    fs::create_directories(data());
    fs::create_directories(outside() / "photos" / "2024");
    put(outside() / "photos" / "2024" / "a.jpg", "jpeg");
    fs::create_directories(outside() / "docs");
    put(outside() / "notes.txt", "mine");
    put(program() / "vostrel", "the program");
    put(program() / "lib" / "part.so", "a part");
  }
  common::Path data() const { return dir_ / "data"; }
  common::Path outside() const { return dir_ / "outside"; }
  common::Path program() const { return dir_ / "program"; }

  // Lays the road's ordinary content, then gives `entry` the shape.
  void plant(const RoadEntry& entry, Shape shape) {
    put(data() / "update-staging" / "pending.json", kRoad[2].good);
    put(data() / "update-status.json", kRoad[3].good);
    put(data() / "update-rollback" / kFrom / "app" / "vostrel", "the earlier program");
    const common::Path at = data() / entry.path;
    switch (shape) {
      case Shape::Link:
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        if (entry.folder) {
          fs::create_directory_symlink(outside(), at);
        } else {
          fs::create_symlink(outside() / "notes.txt", at);
        }
        break;
      case Shape::Fifo:
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Shape::WrongType:
        fs::remove_all(at);
        if (entry.folder) {
          put(at, "a file where a folder belongs");
        } else {
          fs::create_directories(at / "inside");
        }
        break;
      case Shape::Oversize: put(at, std::string(entry.good) + std::string(entry.cap, ' ')); break;
      case Shape::Truncated: {
        const std::string good = entry.good;
        put(at, good.substr(0, good.size() / 2));
        break;
      }
      case Shape::ForeignOwner:
        fs::create_directories(entry.folder ? at : at.parent_path());
        if (!entry.folder && !fs::exists(at)) put(at, entry.good);
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
        break;
    }
  }

  // Every step of the road, each within its bound.
  void walk_the_road() {
    const auto bounded = [&](const char* step, const std::function<void()>& body) {
      EXPECT_TRUE(ends_within(body, data())) << step << " did not end";
    };
    bounded("staging", [&] { (void)stage_update_package(data(), kTo, "package bytes"); });
    bounded("bad-version read", [&] { (void)read_bad_versions(data()); });
    bounded("start count", [&] { (void)count_update_launch(data(), kTo); });
    bounded("quit give-back", [&] { (void)give_back_launch(data(), kTo); });
    bounded("kept copy", [&] { (void)prepare_kept_copy(data(), kFrom, kTo, program()); });
    bounded("pending write", [&] { (void)write_pending_update(data(), kFrom, kTo, 0); });
    bounded("kept-copy look", [&] { (void)kept_copy_present(data(), kFrom); });
    bounded("pending removal", [&] { (void)remove_pending_update(data()); });
    bounded("bad-version write", [&] { (void)record_bad_version(data(), kTo); });
  }

  test::TempDir dir_{"vostrel-road"};
};

TEST_F(RoadShapes, EveryFileOfTheRoadInEveryHostileShape) {
  ASSERT_EQ(::geteuid(), 0u) << "another owner is made with lchown, which needs root";
  for (const RoadEntry& entry : kRoad) {
    for (Shape shape :
         {Shape::Link, Shape::Fifo, Shape::WrongType, Shape::Oversize, Shape::Truncated, Shape::ForeignOwner}) {
      if (entry.folder && (shape == Shape::Oversize || shape == Shape::Truncated)) continue;
      SCOPED_TRACE(std::string(entry.path) + " as " + shape_name(shape));
      fs::remove_all(data());
      fs::create_directories(data());
      plant(entry, shape);
      const auto outside_before = snapshot(outside());
      const auto program_before = snapshot(program());
      // The log starts anew for each case (it would also start anew past 64 KiB by itself).
      ASSERT_TRUE(common::write_file(event_log_file(), ""));

      walk_the_road();

      EXPECT_EQ(snapshot(outside()), outside_before);
      EXPECT_EQ(snapshot(program()), program_before);
      const std::string logged = event_log_text();
      // A link, a FIFO or the wrong type where the road reads or opens is named in the log. (The
      // kept copy is made anew and the restore note pruned by the install, and a folder named
      // "pending.json" goes with the other versions' folders at staging, so those shapes are simply
      // put right; the note's reader is the setup step, tested with it.)
      const std::string path = entry.path;
      const bool read_by_these_steps = path != "update-rollback/1.2.0/app" &&
                                       path != "update-rollback/restore-failed.txt" &&
                                       !(path == "update-staging/pending.json" && shape == Shape::WrongType);
      if (read_by_these_steps && (shape == Shape::Link || shape == Shape::Fifo || shape == Shape::WrongType)) {
        EXPECT_NE(logged.find("update: refused "), std::string::npos) << logged;
      }
      // The bad version is on record afterwards, in a regular file of its own, unless the record's
      // place is a folder (which the road never removes) .
      const common::Path status = data() / "update-status.json";
      if (!(path == "update-status.json" && shape == Shape::WrongType)) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(status)));
        EXPECT_FALSE(version_is_bad(read_bad_versions(data()), "7.7.7"));
        EXPECT_TRUE(version_is_bad(read_bad_versions(data()), kTo));
      }
    }
  }
}

// The first fault: a link at "update-staging" to a folder holding folders of its own. An ordinary
// staging wrote "<version>/update.bin" into the link's target and then removed every other folder
// there; now the link is refused before anything is made.
TEST_F(RoadShapes, ALinkAtTheStagingFolderIsRefusedAndItsTargetKeepsItsFolders) {
  fs::create_directory_symlink(outside(), data() / "update-staging");
  const auto before = snapshot(outside());
  auto staged = stage_update_package(data(), kTo, "package bytes");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, common::IoErrorKind::InvalidInput);
  EXPECT_EQ(staged.error().message, "update-staging: path is a link");
  EXPECT_EQ(snapshot(outside()), before);
  EXPECT_TRUE(fs::is_symlink(data() / "update-staging"));
  // A link at the version's folder is refused the same way.
  fs::remove(data() / "update-staging");
  fs::create_directories(data() / "update-staging");
  fs::create_directory_symlink(outside() / "docs", data() / "update-staging" / kTo);
  staged = stage_update_package(data(), kTo, "package bytes");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, "update-staging/1.3.0: path is a link");
  EXPECT_EQ(snapshot(outside()), before);
}

// The second fault: a FIFO at "update-status.json" blocked the reader in open (the check never
// ended) and the rollback's bad-version write (after it had removed "pending.json").
TEST_F(RoadShapes, AFifoAtTheStatusRecordNeitherFreezesTheCheckNorTheBadVersionWrite) {
  const common::Path status = data() / "update-status.json";
  ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
  std::expected<BadVersions, std::string> list;
  ASSERT_TRUE(ends_within([&] { list = read_bad_versions(data()); }, data()));
  EXPECT_FALSE(list);
  EXPECT_TRUE(version_is_bad(list, kTo));  // the check takes no update from an unreadable list
  common::IoResult<void> recorded;
  ASSERT_TRUE(ends_within([&] { recorded = record_bad_version(data(), kTo); }, data()));
  EXPECT_TRUE(recorded) << recorded.error().message;
  // The FIFO is replaced by a record that lists the version.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(status)));
  EXPECT_EQ(read_bad_versions(data()), BadVersions{kTo});
  EXPECT_NE(event_log_text().find("update: refused update-status.json: not a regular file\n"), std::string::npos);
}

// The pending record behind a linked "update-staging": neither read, written nor removed there.
TEST_F(RoadShapes, ThePendingRecordIsNeverReachedThroughALinkedStagingFolder) {
  put(outside() / "pending.json", R"({"from":"1.2.0","to":"1.3.0","tries":1})");
  fs::create_directory_symlink(outside(), data() / "update-staging");
  const auto before = snapshot(outside());
  EXPECT_EQ(read_pending_update(data()), std::nullopt);
  EXPECT_EQ(count_update_launch(data(), kTo), std::nullopt);
  auto written = write_pending_update(data(), kFrom, kTo, 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "update-staging: path is a link");
  EXPECT_FALSE(remove_pending_update(data()));
  EXPECT_EQ(snapshot(outside()), before);
  EXPECT_NE(event_log_text().find("update: refused update-staging: path is a link\n"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::update
