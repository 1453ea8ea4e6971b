// The download's own rules with an in-memory server: the pause table, the staged files, locks and
// a full disk. The tests against real TLS servers are in download_peers_test.cpp.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "provisioning/download.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

namespace fs = std::filesystem;
using common::IoErrorKind;
using common::Json;
using common::Path;
using test::TempDir;

// Runs the download function against scripted answers and checks what it returns, which files
// remain, which offsets it asked for and how long it paused. A DownloadFolder owns a temporary
// directory, a one-entry catalogue, an event recorder and a fake clock, and its run() passes them
// to the function under test together with a client. The client replays its replies into the
// function's sink and notes the offset asked for, so a test sets the script and any leftover file
// first, calls run(), then compares the recorded traces. Lock tests add a second holder.
struct Event {
  std::string name;
  Json payload;
};

// Keeps the events in the order they were emitted, so a test can look at the first, the last or
// one kind of them.
struct Recorder {
  std::vector<Event> events;
  EventEmitter emitter() {
    // The returned function holds a pointer to this recorder, which must therefore stay in place
    // and outlive it. The name is copied because a string_view does not own its text.
    return [this](std::string_view name, const Json& payload) { events.push_back({std::string(name), payload}); };
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  // Leaves the waiting events out. After a resume the first value is the length of the part that
  // was kept.
  std::vector<std::uint64_t> received() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) {
      if (e.name == kEventComponentProgress) out.push_back(e.payload["received"].get<std::uint64_t>());
    }
    return out;
  }
};

// Notes the pause before the fake clock handles it, so tests compare the schedule the download
// chose rather than elapsed time.
class RecordingClock : public common::FakeClock {
 public:
  std::vector<std::int64_t> pauses;  // seconds
  void sleep_for(std::chrono::nanoseconds d) override {
    // The cast drops fractions: a pause of 5.9 s would be recorded as 5.
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    FakeClock::sleep_for(d);
  }
};

// One scripted answer of the in-memory server.
struct Reply {
  std::optional<common::IoError> connect_error;  // no response at all
  std::uint16_t status = 200;
  std::optional<std::string> content_range;
  std::string body;
  std::optional<common::IoError> after_body;  // transport error once the body was sent
};

// Plays one reply per request in script order, then falls back on `repeat`. With neither set a
// request fails the test, so a client left empty also proves that nothing was asked for.
class ScriptedClient : public DownloadClient {
 public:
  std::deque<Reply> script;
  std::optional<Reply> repeat;  // used when the script is empty
  std::vector<std::uint64_t> offsets;
  common::IoResult<void> get(const std::string&, std::uint64_t offset, ResponseSink& sink) override {
    // Noted before the reply is chosen, so attempts that fail to connect count too and
    // offsets.size() is the number of requests.
    offsets.push_back(offset);
    Reply r;
    if (!script.empty()) {
      r = script.front();
      script.pop_front();
    } else if (repeat) {
      r = *repeat;
    } else {
      ADD_FAILURE() << "unexpected request";
      // Other is a retryable kind, so the download may ask again and report this failure more than
      // once.
      return common::io_fail(IoErrorKind::Other, "no reply scripted");
    }
    if (r.connect_error) return std::unexpected(*r.connect_error);
    // An error from the sink is the download's own verdict on the status or range. It goes back
    // unchanged and the body is not sent.
    if (auto h = sink.head({r.status, r.content_range}); !h) return h;
    // The 20000-byte payload arrives as four pieces of 4096 bytes and one of 3616. An empty body
    // makes no call to the sink at all.
    for (std::size_t i = 0; i < r.body.size(); i += 4096) {
      if (auto b = sink.body(std::string_view(r.body).substr(i, 4096)); !b) return b;
    }
    if (r.after_body) return std::unexpected(*r.after_body);
    return {};
  }
};

// The bytes start 7, 138, 13. As 131 is odd, the low byte takes 256 different values before it
// repeats, so a shift by one byte changes the content.
const std::string kPayload = [] {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}();
// Must stay below kPayload: variables like these are initialised in the order they are defined,
// and this one reads the payload.
const std::string kDigest = common::sha256_hex(kPayload);

// The members are initialised from top to bottom and the paths build on `dir` and `folder`, so
// their order matters. The download folder itself is not created here; a test that expects it to
// stay absent depends on that.
struct DownloadFolder {
  TempDir dir{"vostrel-download"};
  Path folder = dir / "app" / std::string(common::kDownloadsFolder);
  Path final_path = folder / kDigest;
  Path part = folder / (kDigest + ".part");
  Path lock = folder / (kDigest + ".lock");
  TrustedCatalog catalog;
  Recorder rec;
  RecordingClock clock;

  DownloadFolder() {
    catalog.artifacts.push_back({"runtime-linux-x64-001", "linux-x64",
                                 "https://downloads.vostrel.test/v1/linux-x64/" + kDigest + ".tar.gz", kPayload.size(),
                                 kDigest, "Desktop licence"});
  }
  // The defaults describe the accepted case, so a test passes consent or an id to break a rule.
  // Recorder and clock belong to the folder, so a second run would add to the same traces.
  common::IoResult<Path> run(DownloadClient& client, bool consent = true, std::string id = "runtime-linux-x64-001") {
    return download_prerequisite(catalog, id, "linux-x64", folder, consent, client, rec.emitter(), id, clock);
  }
  // A failed ASSERT_TRUE leaves this helper, not the calling test, which then goes on with the
  // failure recorded. The path may lie outside the download folder, as for the target of a
  // symlink.
  void put(const Path& p, const std::string& content) {
    fs::create_directories(folder);
    ASSERT_TRUE(common::write_file(p, content));
  }
};

Reply full() { return Reply{{}, 200, {}, kPayload, {}}; }
// Answer to a resume. For offset 100 the range reads "bytes 100-19999/20000" with 19900 bytes of
// body; the end is inclusive, hence the size minus one. An offset beyond the payload would make
// substr throw.
Reply from(std::uint64_t offset) {
  return Reply{{},
               206,
               "bytes " + std::to_string(offset) + "-" + std::to_string(kPayload.size() - 1) + "/" +
                   std::to_string(kPayload.size()),
               kPayload.substr(offset),
               {}};
}
// The sink does not see status 0, because the client returns the connect error first.
Reply fails(IoErrorKind kind) { return Reply{common::IoError{kind, "scripted"}, 0, {}, {}, {}}; }

TEST(DownloadRules, FullDownloadStoresVerifiedArchive) {
  DownloadFolder f;
  ScriptedClient client;
  client.script = {full()};
  auto r = f.run(client);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, f.final_path);
  EXPECT_EQ(*common::read_file(f.final_path), kPayload);
  EXPECT_FALSE(fs::exists(f.part));
  // The lock file stays after a finished run, so its presence does not mean that a download is
  // active.
  EXPECT_TRUE(fs::exists(f.lock));
  auto got = f.rec.received();
  ASSERT_FALSE(got.empty());
  // Progress opens at 0 and closes at the pinned size. Equal neighbours are allowed in between, a
  // falling count is not.
  EXPECT_EQ(got.front(), 0u);
  EXPECT_EQ(got.back(), kPayload.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(f.rec.events.back().payload,
            (Json{{"id", "runtime-linux-x64-001"}, {"received", kPayload.size()}, {"total", kPayload.size()}}));
}

// Consent and id are settled before the disk is touched: a refusal leaves no folder behind and
// emits no event.
TEST(DownloadRules, NothingBeforeTheRequest) {
  struct Case {
    const char* name;
    bool consent;
    std::string id;
    IoErrorKind kind;
    std::string message;
  };
  for (const Case& c : {Case{"no consent", false, "runtime-linux-x64-001", IoErrorKind::PermissionDenied,
                             std::string(kMsgConsentRequired)},
                        Case{"unknown id", true, "runtime-linux-x64-009", IoErrorKind::InvalidInput,
                             std::string(kMsgUnknownArtifact)}}) {
    DownloadFolder f;
    ScriptedClient client;
    auto r = f.run(client, c.consent, c.id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_FALSE(fs::exists(f.folder)) << c.name;
    EXPECT_TRUE(f.rec.events.empty()) << c.name;
  }
  DownloadFolder f;
  // The catalogue entry is checked as well, so a known id with consent is still refused when its
  // URL is not acceptable.
  f.catalog.artifacts[0].url = "http://downloads.vostrel.test/a.tar.gz";
  ScriptedClient client;
  auto r = f.run(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMsgInvalidArtifact);
  EXPECT_TRUE(client.offsets.empty());
}

// An archive already in place is verified again. Right content ends the run without a request or
// event; wrong content is an error, not a reason to download once more.
TEST(DownloadRules, ExistingArchive) {
  {
    DownloadFolder f;
    f.put(f.final_path, kPayload);
    ScriptedClient client;
    auto r = f.run(client);
    ASSERT_TRUE(r);
    EXPECT_TRUE(client.offsets.empty());
    EXPECT_TRUE(f.rec.events.empty());
  }
  std::string changed = kPayload;
  changed[5] ^= 1;
  // One byte too long, one bit flipped at the same length, one byte too short. The middle one has
  // the right size, so it takes the digest to find it.
  for (const std::string& bad : {kPayload + "x", changed, kPayload.substr(1)}) {
    DownloadFolder f;
    f.put(f.final_path, bad);
    ScriptedClient client;
    auto r = f.run(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMsgExistingFailedVerification);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_TRUE(client.offsets.empty());
    EXPECT_EQ(*common::read_file(f.final_path), bad) << "left for the repair";
  }
}

TEST(DownloadRules, PartialFileAtStart) {
  {  // complete and right: moved over without a request, one progress event
    DownloadFolder f;
    f.put(f.part, kPayload);
    ScriptedClient client;
    ASSERT_TRUE(f.run(client));
    EXPECT_TRUE(client.offsets.empty());
    // The only event reports the full size, so a listener sees a finished download although
    // nothing was transferred.
    EXPECT_EQ(f.rec.received(), std::vector<std::uint64_t>{kPayload.size()});
    EXPECT_FALSE(fs::exists(f.part));
  }
  {  // complete but wrong, or too long: restarted from 0
    // The first has the right length of 20000 but the wrong digest. The second has 20003 bytes,
    // past the end of the archive, so there is no offset to resume from.
    for (const std::string& bad : {std::string(kPayload.size(), 'x'), kPayload + "xyz"}) {
      DownloadFolder f;
      f.put(f.part, bad);
      ScriptedClient client;
      client.script = {full()};
      ASSERT_TRUE(f.run(client));
      EXPECT_EQ(client.offsets, std::vector<std::uint64_t>{0});
    }
  }
  {  // a prefix: resumed at its length, first progress event reports it
    DownloadFolder f;
    f.put(f.part, kPayload.substr(0, 100));
    ScriptedClient client;
    client.script = {from(100)};
    ASSERT_TRUE(f.run(client));
    EXPECT_EQ(client.offsets, std::vector<std::uint64_t>{100});
    EXPECT_EQ(f.rec.received().front(), 100u);
    EXPECT_EQ(*common::read_file(f.final_path), kPayload);
  }
}

struct ReplyCase {
  // Becomes the suffix of the test's name, so it must be unique and use just letters, digits and
  // underscores.
  const char* name;
  std::uint64_t part_length;  // bytes of the payload already in D.part
  Reply reply;
  IoErrorKind kind;
  std::string message;
  // Tells two refusals apart. One made on the status or range leaves the earlier bytes for a later
  // run; one made on the body, too long or with a wrong digest, removes the part, since those
  // bytes can no longer be relied on.
  bool part_kept;
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class FinalReplies : public ::testing::TestWithParam<ReplyCase> {};

// Answers that end the download at once: one request, no pause, no archive.
TEST_P(FinalReplies, EndTheDownload) {
  const auto& c = GetParam();
  DownloadFolder f;
  // A length of 0 means no part file at all, not an empty one.
  if (c.part_length) f.put(f.part, kPayload.substr(0, c.part_length));
  ScriptedClient client;
  // A single reply and no `repeat`: a retry would find the script empty and fail the test.
  client.script = {c.reply};
  auto r = f.run(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(client.offsets.size(), 1u);
  EXPECT_TRUE(f.clock.pauses.empty());
  EXPECT_FALSE(fs::exists(f.final_path));
  EXPECT_EQ(fs::exists(f.part), c.part_kept);
}

// Shared by the cases refused on status or range. In range_off_by_one the first and last byte are
// right and just the total, 20001 instead of 20000, is wrong.
const std::string kInvalidResponse(kMsgInvalidResponse);

INSTANTIATE_TEST_SUITE_P(
    All, FinalReplies,
    ::testing::Values(
        ReplyCase{"ranged_answer_to_full_request", 0, from(0), IoErrorKind::InvalidInput, kInvalidResponse, false},
        ReplyCase{"range_off_by_one", 100, Reply{{}, 206, "bytes 100-19999/20001", kPayload.substr(100), {}},
                  IoErrorKind::InvalidInput, kInvalidResponse, true},
        ReplyCase{"range_missing", 100, Reply{{}, 206, {}, kPayload.substr(100), {}}, IoErrorKind::InvalidInput,
                  kInvalidResponse, true},
        ReplyCase{"redirect", 0, Reply{{}, 302, {}, "", {}}, IoErrorKind::InvalidInput, kInvalidResponse, false},
        ReplyCase{"not_found", 0, Reply{{}, 404, {}, "", {}}, IoErrorKind::InvalidInput, kInvalidResponse, false},
        ReplyCase{"one_byte_too_many", 0, Reply{{}, 200, {}, kPayload + "x", {}}, IoErrorKind::InvalidInput,
                  std::string(kMsgExceedsPinnedSize), false},
        ReplyCase{"too_many_on_resume", 100, Reply{{}, 206, "bytes 100-19999/20000", kPayload.substr(100) + "x", {}},
                  IoErrorKind::InvalidInput, std::string(kMsgExceedsPinnedSize), false},
        ReplyCase{"wrong_digest", 0, Reply{{}, 200, {}, std::string(kPayload.size(), 'q'), {}},
                  IoErrorKind::InvalidInput, std::string(kMsgShaMismatch), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A 503 brings no bytes, so the pause keeps growing until the table is used up.
TEST(DownloadRetries, PauseTableWithoutProgressGivesUpAfter33Pauses) {
  DownloadFolder f;
  ScriptedClient client;
  client.repeat = Reply{{}, 503, {}, "", {}};
  auto r = f.run(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMsgServerUnavailable);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionAborted);
  std::vector<std::int64_t> want = {5, 15, 30};
  // resize fills the 30 new places with 60, which makes 50 + 30 * 60 = 1850 seconds of pauses in
  // all.
  want.resize(33, 60);
  EXPECT_EQ(f.clock.pauses, want);
  EXPECT_EQ(f.rec.count(kEventComponentWaiting), 33);
  // One request before the first pause and one after each of the 33 pauses.
  EXPECT_EQ(client.offsets.size(), 34u);
  // A progress event would also carry `received` and `total`, so this shows that the first event
  // is a waiting one.
  EXPECT_EQ(f.rec.events.front().payload, (Json{{"id", "runtime-linux-x64-001"}}));
}

TEST(DownloadRetries, ProgressResetsThePauseAndKeptBytesAreResumed) {
  DownloadFolder f;
  ScriptedClient client;
  Reply cut = full();
  // The client reports success here, with no transport error. The download has to notice by itself
  // that 5000 of 20000 bytes came.
  cut.body = kPayload.substr(0, 5000);  // ends early: truncated, retried
  Reply ignored = full();               // a resume answered 200
  // A 200 sent to a resume does not overwrite the kept bytes and does not count as progress: the
  // two requests that follow still ask for offset 5000 and the pauses go on growing.
  client.script = {fails(IoErrorKind::TimedOut), cut, ignored, ignored, from(5000)};
  auto r = f.run(client);
  ASSERT_TRUE(r) << r.error().message;
  // 5 (no bytes yet: first pause), 5 (bytes arrived), 15, 30 (no new bytes).
  EXPECT_EQ(f.clock.pauses, (std::vector<std::int64_t>{5, 5, 15, 30}));
  EXPECT_EQ(client.offsets, (std::vector<std::uint64_t>{0, 0, 5000, 5000, 5000}));
  EXPECT_EQ(*common::read_file(f.final_path), kPayload);
}

// Bytes that arrived before the transfer broke are on disk, and the next request starts after them.
TEST(DownloadRetries, BytesBeforeATransportErrorAreKept) {
  // A lone byte, one byte past the first 4096-byte piece, and 57 bytes into the fourth piece, so
  // the cut does not fall on a piece boundary.
  for (std::size_t cut : {std::size_t{1}, std::size_t{4097}, std::size_t{12345}}) {
    SCOPED_TRACE(cut);
    DownloadFolder f;
    ScriptedClient client;
    Reply broken = full();
    broken.body = kPayload.substr(0, cut);
    broken.after_body = common::IoError{IoErrorKind::ConnectionReset, "reset"};
    client.script = {broken, from(cut)};
    auto r = f.run(client);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(client.offsets, (std::vector<std::uint64_t>{0, cut}));
    EXPECT_EQ(f.clock.pauses, std::vector<std::int64_t>{5}) << "bytes arrived: the first pause";
    EXPECT_EQ(*common::read_file(f.final_path), kPayload);
  }
}

// The digest covers the bytes kept from an earlier attempt, not only those of this transfer.
TEST(DownloadRules, DamagedKeptBytesFailTheDigest) {
  for (std::size_t kept : {std::size_t{1}, std::size_t{100}, std::size_t{19999}}) {
    SCOPED_TRACE(kept);
    DownloadFolder f;
    std::string prefix = kPayload.substr(0, kept);
    // Flips one bit in the middle, at index 0, 50 or 9999. The length stays the same, so the
    // download resumes as usual and the damage shows up in the final digest.
    prefix[kept / 2] ^= 0x20;
    f.put(f.part, prefix);
    ScriptedClient client;
    client.script = {from(kept)};
    auto r = f.run(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMsgShaMismatch);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    // The part is removed because resuming from it would fail the same way again.
    EXPECT_FALSE(fs::exists(f.part));
    EXPECT_FALSE(fs::exists(f.final_path));
    EXPECT_TRUE(f.clock.pauses.empty());
  }
}

TEST(DownloadRetries, KindsDecideRetrying) {
  for (auto kind : {IoErrorKind::ConnectionRefused, IoErrorKind::ConnectionReset, IoErrorKind::ConnectionAborted,
                    IoErrorKind::NotConnected, IoErrorKind::BrokenPipe, IoErrorKind::TimedOut, IoErrorKind::Interrupted,
                    IoErrorKind::UnexpectedEof, IoErrorKind::Other}) {
    EXPECT_TRUE(is_retryable_download_error(kind)) << common::io_error_kind_name(kind);
  }
  for (auto kind : {IoErrorKind::NotFound, IoErrorKind::PermissionDenied, IoErrorKind::WouldBlock,
                    IoErrorKind::InvalidInput, IoErrorKind::InvalidData, IoErrorKind::StorageFull}) {
    EXPECT_FALSE(is_retryable_download_error(kind)) << common::io_error_kind_name(kind);
  }
  // The same rule seen through a whole download: two failures without any bytes give the first two
  // pauses, then the third request succeeds.
  DownloadFolder f;
  ScriptedClient client;
  client.script = {fails(IoErrorKind::ConnectionRefused), fails(IoErrorKind::Other), full()};
  ASSERT_TRUE(f.run(client));
  EXPECT_EQ(f.clock.pauses, (std::vector<std::int64_t>{5, 15}));
}

// The last byte must be size - 1, so offset 100 of 200 needs "100-199/200". An unknown total,
// another letter case, an extra space or a leading zero is refused, even where the numbers agree.
TEST(DownloadRules, ContentRangeMustMatchExactly) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t offset, size;
    bool ok;
  };
  for (const Case& c : {Case{"bytes 100-199/200", 100, 200, true}, Case{"bytes 0-0/1", 0, 1, true},
                        Case{"bytes 100-199/*", 100, 200, false}, Case{"bytes  100-199/200", 100, 200, false},
                        Case{"Bytes 100-199/200", 100, 200, false}, Case{"bytes 100-199/200 ", 100, 200, false},
                        Case{"bytes 0100-199/200", 100, 200, false}, Case{std::nullopt, 100, 200, false}}) {
    EXPECT_EQ(expected_content_range(c.value, c.offset, c.size), c.ok) << c.value.value_or("<none>");
  }
}

// Tries nine combinations, three paths by three file types. They must be refused before any
// request.
TEST(DownloadStaging, NonRegularStagingPathsAreRefused) {
  for (const char* which : {"lock", "final", "part"}) {
    for (const char* kind : {"directory", "link", "fifo"}) {
      SCOPED_TRACE(std::string(which) + " " + kind);
      DownloadFolder f;
      Path p = std::string(which) == "lock" ? f.lock : std::string(which) == "final" ? f.final_path : f.part;
      fs::create_directories(f.folder);
      if (std::string(kind) == "link") {
        // The link leads to the right content, so the refusal is due to the link itself. The check
        // at the end shows that nothing was written through it.
        f.put(f.dir / "elsewhere", kPayload);
        fs::create_symlink(f.dir / "elsewhere", p);
      } else if (std::string(kind) == "fifo") {
        // Opening a FIFO in the ordinary blocking way waits for a peer, so a download that did so
        // would hang here.
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      } else {
        fs::create_directories(p);
      }
      ScriptedClient client;
      // With a good answer ready, a download that accepted the path would go on to ask for offset
      // 0, which the offsets check catches.
      client.repeat = full();
      auto r = f.run(client);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kMsgStagingNotRegular);
      EXPECT_TRUE(client.offsets.empty());
      if (std::string(kind) == "link") {
        EXPECT_EQ(*common::read_file(f.dir / "elsewhere"), kPayload);
      }
    }
  }
}

// Classic POSIX record locks belong to the process and would let the second call through; this
// lock must hold between two opens in one process.
TEST(DownloadStaging, SecondLockInTheSameProcessIsRefused) {
  TempDir dir;
  auto first = lock_staging_file(dir / "x.lock");
  ASSERT_TRUE(first);
  auto second = lock_staging_file(dir / "x.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
  // Replacing the held descriptor with an empty one gives up the lock, so the third attempt
  // succeeds.
  first = common::UniqueFd();  // released
  (void)first;
  EXPECT_TRUE(lock_staging_file(dir / "x.lock"));
}

// A download that holds the lock while a second one of the same archive starts.
class BlockingClient : public DownloadClient {
 public:
  std::function<void()> while_inside;
  common::IoResult<void> get(const std::string&, std::uint64_t, ResponseSink& sink) override {
    // Runs before the status is delivered, when the outer download holds the lock but has received
    // nothing.
    if (while_inside) while_inside();
    if (auto h = sink.head({200, {}}); !h) return h;
    return sink.body(kPayload);
  }
};

TEST(DownloadStaging, TwoDownloadsOfOneArchiveExcludeEachOther) {
  DownloadFolder f;
  BlockingClient outer;
  std::optional<common::IoResult<Path>> inner_result;
  int inner_waits = 0;
  outer.while_inside = [&] {
    // The inner download needs its own client, recorder and clock, since those of the outer one
    // are in use. The join makes its results complete before the outer answer starts.
    std::thread t([&] {
      ScriptedClient inner;
      Recorder rec;
      RecordingClock clock;
      inner_result = download_prerequisite(f.catalog, "runtime-linux-x64-001", "linux-x64", f.folder, true, inner,
                                           rec.emitter(), "runtime-linux-x64-001", clock);
      inner_waits = rec.count(kEventComponentWaiting);
    });
    t.join();
  };
  ASSERT_TRUE(f.run(outer));
  ASSERT_TRUE(inner_result.has_value());
  ASSERT_FALSE(*inner_result);
  EXPECT_EQ(inner_result->error().kind, IoErrorKind::WouldBlock);
  // WouldBlock is not retried: the second download gives up at once instead of waiting for the
  // first.
  EXPECT_EQ(inner_waits, 0);
}

TEST(DownloadStaging, LockHeldByAnotherProcess) {
  DownloadFolder f;
  // The shell creates the lock file through its redirection, which needs an existing folder.
  fs::create_directories(f.folder);
  std::string pid_text;
  // The subshell takes the lock with flock(1) on fd 9 and becomes `sleep`, so $! is the holder.
  ASSERT_EQ(test::run_shell("( exec 9>'" + f.lock.string() + "'; flock -x 9; exec sleep 30 ) >/dev/null 2>&1 & echo $!",
                            &pid_text),
            0);
  pid_t holder = static_cast<pid_t>(std::stoi(pid_text));
  // Wait until flock(1) holds it.
  for (int i = 0; i < 200 && test::run_shell("flock -n '" + f.lock.string() + "' true") == 0; ++i) {
    // The probe exits with 0 while the lock is still free. 200 rounds of 10 ms bound the wait to
    // about two seconds plus the time of the shells; the holder uses a blocking flock, so a probe
    // delays it but cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ScriptedClient client;
  auto r = f.run(client);
  ::kill(holder, SIGTERM);
  // The holder is stopped before this point, because a failed assertion leaves the test and
  // `sleep` would linger.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
  EXPECT_TRUE(client.offsets.empty());
  EXPECT_TRUE(f.rec.events.empty());
}

// A real full disk: a small tmpfs mounted over the download folder in a private mount namespace of
// a child process.
TEST(DownloadStaging, FullDiskIsItsOwnKindAndNotRetried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  DownloadFolder f;
  // Must exist before the fork, as it is the mount point.
  fs::create_directories(f.folder);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Without this a shared root mount could pass the tmpfs on to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", f.folder.c_str(), "tmpfs", 0, "size=8k") != 0) ::_exit(77);
    ScriptedClient client;
    client.script = {full()};
    auto r = f.run(client);
    // The child reports through its exit code, since assertions made in it would not reach the
    // parent. 8k cannot hold the 20000-byte payload.
    bool ok = !r && r.error().kind == IoErrorKind::StorageFull && f.clock.pauses.empty() &&
              client.offsets.size() == 1 && !fs::exists(f.final_path);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is the child's sign that the namespace or mount was refused, which skips the test; 1 means
  // that the download misbehaved.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vostrel::provisioning
