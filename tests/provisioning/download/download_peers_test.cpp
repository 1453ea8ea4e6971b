// Downloads from real TLS servers: nginx with a test CA, and the python fault server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "provisioning/download.hpp"
#include "support/provisioning_test_client.hpp"
#include "support/provisioning_tls.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

namespace fs = std::filesystem;
using common::IoErrorKind;
using common::Json;
using common::Path;
using test::TempDir;

// Records each requested pause in whole seconds before handing it to the fake clock, so a test can
// compare the full retry schedule. Fractions are cut off: a pause of 1.9 s would be recorded as 1.
class CountingClock : public common::FakeClock {
 public:
  std::vector<std::int64_t> pauses;
  void sleep_for(std::chrono::nanoseconds d) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    FakeClock::sleep_for(d);
  }
};

// The servers, the CA and the payload are created once and shared by all tests of the suite, while
// each test gets its own download folder. Tests therefore must not change the shared payload.
class DownloadPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir("vostrel-peers");
    fs::create_directories(work_->path() / "ca");
    fs::create_directories(work_->path() / "www/v1/linux-x64");
    auto ca = test::make_test_ca(work_->path() / "ca", {test::kTestDownloadHost});
    // A failed ASSERT leaves this function early with the later pointers still null. Deleting a
    // null pointer does nothing, so the teardown also works after a partial setup.
    ASSERT_TRUE(ca) << ca.error();
    ca_ = *ca;
    // 3 << 20 is 3145728 bytes. The content is random, so the digest and every name built from it
    // differ from run to run.
    std::string payload = common::random_bytes(3 << 20);
    digest_ = common::sha256_hex(payload);
    payload_path_ = work_->path() / "www/v1/linux-x64" / (digest_ + ".tar.gz");
    ASSERT_TRUE(common::write_file(payload_path_, payload));
    payload_ = new std::string(std::move(payload));
    auto n = test::NginxServer::start(work_->path() / "nginx", ca_, work_->path() / "www");
    ASSERT_TRUE(n) << n.error();
    nginx_ = n->release();
    // Serves the same files as the first server but ignores Range headers, so a resume request
    // gets the whole file.
    auto nr = test::NginxServer::start(work_->path() / "nginx-noranges", ca_, work_->path() / "www",
                                       {.ignore_ranges = true, .limit_rate = {}});
    ASSERT_TRUE(nr) << nr.error();
    nginx_no_ranges_ = nr->release();
    auto fault = test::FaultServer::start(work_->path(), ca_, payload_path_);
    ASSERT_TRUE(fault) << fault.error();
    fault_ = fault->release();
  }
  static void TearDownTestSuite() {
    // Servers go before work_, because their files lie in that folder and it is removed with the
    // object.
    delete fault_;
    delete nginx_no_ranges_;
    delete nginx_;
    delete payload_;
    delete work_;
  }

  // Everything a test may check after one download: the result, the events in the order they
  // arrived, and the pauses between attempts.
  struct Outcome {
    common::IoResult<Path> result;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::int64_t> pauses;
  };

  // Each initialiser uses the one before it, so the order matters. digest_ is already set, since
  // the suite setup runs before any fixture object is built.
  TempDir folder_root_{"vostrel-peer-dl"};
  Path folder_ = folder_root_ / std::string(common::kDownloadsFolder);
  Path final_ = folder_ / digest_;
  Path part_ = folder_ / (digest_ + ".part");

  Outcome download(const std::string& url, const std::string& host = test::kTestDownloadHost, std::uint16_t port = 0,
                   bool trust_test_ca = true) {
    TrustedCatalog catalog;
    catalog.artifacts.push_back(
        {"runtime-linux-x64-001", "linux-x64", url, payload_->size(), digest_, "Desktop licence"});
    test::TestClientTrust trust;
    // Without this the client is not told about the test CA and has to refuse the server's
    // certificate. The CA file lies next to the server certificate.
    if (trust_test_ca) trust.ca_file = ca_.server_cert.parent_path() / "ca.pem";
    trust.resolve_host = host;
    trust.resolve_port = port;
    // The hook captures trust by value, so it keeps its own copy instead of a reference to a
    // local.
    auto client = build_download_client_with_hook([trust](void* h) { test::apply_test_trust(h, trust); });
    EXPECT_TRUE(client);
    Outcome out;
    CountingClock clock;
    out.result = download_prerequisite(
        catalog, "runtime-linux-x64-001", "linux-x64", folder_, true, **client,
        [&](std::string_view name, const Json& payload) { out.events.emplace_back(std::string(name), payload); },
        "runtime-linux-x64-001", clock);
    // The clock ends with this function, so its list is copied into the outcome.
    out.pauses = clock.pauses;
    return out;
  }
  std::string nginx_url(const test::NginxServer& s) const {
    return s.url_base() + "/v1/linux-x64/" + digest_ + ".tar.gz";
  }
  std::string fault_url(const std::string& mode) const {
    return fault_->url_base() + "/" + mode + "/" + digest_ + ".tar.gz";
  }
  // Writes a true prefix of the payload, because a resumed file matches the pinned digest only if
  // the kept bytes are right.
  void prefill(std::size_t n) {
    fs::create_directories(folder_);
    ASSERT_TRUE(common::write_file(part_, payload_->substr(0, n)));
  }
  // Uses the system's sha256sum so that the result does not rest on the digest code under test.
  // The tool prints 64 hex characters and then the file name, which substr cuts off.
  std::string independent_digest(const Path& p) {
    std::string out;
    EXPECT_EQ(test::run_shell("sha256sum '" + p.string() + "'", &out), 0);
    return out.substr(0, 64);
  }
  static int waits(const Outcome& o) {
    int n = 0;
    // The comparison adds 1 for a waiting event and 0 for any other.
    for (const auto& e : o.events) n += e.first == kEventComponentWaiting;
    return n;
  }

  static TempDir* work_;
  static test::TestCa ca_;
  static std::string digest_;
  static std::string* payload_;
  static Path payload_path_;
  static test::NginxServer* nginx_;
  static test::NginxServer* nginx_no_ranges_;
  static test::FaultServer* fault_;
};

TempDir* DownloadPeers::work_ = nullptr;
test::TestCa DownloadPeers::ca_;
std::string DownloadPeers::digest_;
std::string* DownloadPeers::payload_ = nullptr;
Path DownloadPeers::payload_path_;
test::NginxServer* DownloadPeers::nginx_ = nullptr;
test::NginxServer* DownloadPeers::nginx_no_ranges_ = nullptr;
test::FaultServer* DownloadPeers::fault_ = nullptr;

TEST_F(DownloadPeers, NginxFullDownload) {
  auto o = download(nginx_url(*nginx_), test::kTestDownloadHost, nginx_->port());
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(independent_digest(final_), digest_);
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_TRUE(o.pauses.empty());
  ASSERT_FALSE(o.events.empty());
  // The last event has to report the full size, so a listener sees the download reach its end.
  EXPECT_EQ(o.events.back().second["received"], payload_->size());
}

TEST_F(DownloadPeers, NginxResumesAPartialFile) {
  prefill(payload_->size() / 2 + 17);
  auto o = download(nginx_url(*nginx_), test::kTestDownloadHost, nginx_->port());
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(independent_digest(final_), digest_);
  // Half of the payload plus 17 is 1572881 bytes. The first event already reports that many, so
  // the kept bytes count as received from the start.
  EXPECT_EQ(o.events.front().second["received"], payload_->size() / 2 + 17);
}

TEST_F(DownloadPeers, NginxIgnoringRangesIsRetriedThenGivenUp) {
  prefill(1000);
  auto o = download(nginx_url(*nginx_no_ranges_), test::kTestDownloadHost, nginx_no_ranges_->port());
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, kMsgIgnoredResume);
  // The client gives up after 33 pauses, and each pause is announced by one waiting event.
  EXPECT_EQ(o.pauses.size(), 33u);
  EXPECT_EQ(waits(o), 33);
  EXPECT_EQ(fs::file_size(part_), 1000u) << "kept for a later resume";
  EXPECT_FALSE(fs::exists(final_));
}

// Both names are resolved to the same running nginx, so the connection itself works and the
// refusal comes from the certificate. In the first case the CA is trusted but the certificate was
// made for another name; in the second the name fits but the CA is unknown.
TEST_F(DownloadPeers, CertificateForAnotherHostOrAnUntrustedCaIsRefused) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_test_ca;
  };
  for (const Case& c :
       {Case{"wrong host", "other.vostrel.test", true}, Case{"untrusted CA", test::kTestDownloadHost, false}}) {
    std::string url =
        "https://" + c.host + ":" + std::to_string(nginx_->port()) + "/v1/linux-x64/" + digest_ + ".tar.gz";
    auto o = download(url, c.host, nginx_->port(), c.trust_test_ca);
    ASSERT_FALSE(o.result) << c.name;
    EXPECT_EQ(o.result.error().kind, IoErrorKind::Other) << c.name;
    EXPECT_FALSE(fs::exists(final_)) << c.name;
    EXPECT_FALSE(fs::exists(part_)) << c.name;
  }
}

// One fault with its expected outcome. A prefill of 0 means no part file beforehand, an empty
// message means the text is not compared, and part_kept describes the folder right after the
// failing or succeeding call.
struct FaultCase {
  const char* mode;
  std::size_t prefill;
  bool ok;
  std::string message;
  std::vector<std::int64_t> pauses;
  bool part_kept;
};

TEST_F(DownloadPeers, FaultServerTable) {
  // The schedule is 5, 15 and 30 seconds, then 60 for the rest: resize fills up to 33 entries,
  // which makes 50 + 30 * 60 = 1850 seconds, passed only on the fake clock.
  std::vector<std::int64_t> gave_up = {5, 15, 30};
  gave_up.resize(33, 60);
  // An empty pause list on a failing case means the client gave up at once, without a retry. The
  // bad-range mode appears twice because a refused answer leaves an existing part file alone but
  // creates none.
  const std::vector<FaultCase> cases = {
      {"ok", 0, true, "", {}, false},
      {"unavailable", 0, false, std::string(kMsgServerUnavailable), gave_up, false},
      {"ignore-range", 100, false, std::string(kMsgIgnoredResume), gave_up, true},
      {"one-more", 0, false, std::string(kMsgExceedsPinnedSize), {}, false},
      {"redirect", 0, false, std::string(kMsgInvalidResponse), {}, false},
      {"bad-range", 100, false, std::string(kMsgInvalidResponse), {}, true},
      {"bad-range", 0, false, std::string(kMsgInvalidResponse), {}, false},
      {"wrong-digest", 0, false, std::string(kMsgShaMismatch), {}, false},
      {"cut-once", 0, true, "", {5}, false},
      {"reset-once", 0, true, "", {5}, false},
      {"cut-odd-once", 0, true, "", {5}, false},
      {"garbage", 0, false, "", gave_up, false},
  };
  // Also counts the follow-up downloads, so no two requests for different purposes share a path.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The cases share one fixture object, so files left by the previous case have to go first.
    fs::remove_all(folder_);
    if (c.prefill) prefill(c.prefill);
    // A fresh path per case, so the "-once" behaviours start anew.
    std::string url = fault_->url_base() + "/" + c.mode + "/r" + std::to_string(round++) + "/" + digest_ + ".tar.gz";
    auto o = download(url, test::kTestDownloadHost, fault_->port());
    EXPECT_EQ(o.result.has_value(), c.ok) << (o.result ? "" : o.result.error().message);
    if (!c.ok && !c.message.empty() && !o.result) {
      EXPECT_EQ(o.result.error().message, c.message);
    }
    EXPECT_EQ(o.pauses, c.pauses);
    EXPECT_EQ(fs::exists(part_), c.part_kept);
    if (c.ok) {
      EXPECT_EQ(independent_digest(final_), digest_);
    } else {
      EXPECT_FALSE(fs::exists(final_));
      // Whatever the failure left behind, a later call to a good server resumes or restarts cleanly.
      auto again = download(fault_->url_base() + "/ok/r" + std::to_string(round++) + "/" + digest_ + ".tar.gz",
                            test::kTestDownloadHost, fault_->port());
      ASSERT_TRUE(again.result) << again.result.error().message;
      EXPECT_EQ(independent_digest(final_), digest_);
      EXPECT_FALSE(fs::exists(part_));
    }
  }
}

TEST_F(DownloadPeers, ResumeRequestCarriesOnlyHostAndRange) {
  prefill(4096);
  std::string url = fault_->url_base() + "/ok/headers/" + digest_ + ".tar.gz";
  auto o = download(url, test::kTestDownloadHost, fault_->port());
  ASSERT_TRUE(o.result) << o.result.error().message;
  bool found = false;
  // The server's list covers the whole suite, so the path, used by this test alone, picks out the
  // right request.
  for (const auto& line : fault_->requests()) {
    auto j = Json::parse(line);
    if (j["path"] != "/ok/headers/" + digest_ + ".tar.gz") continue;
    found = true;
    EXPECT_EQ(j["range"], "bytes=4096-");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(j["headers"], (Json{"Host", "Range"}));
  }
  // Without this the test would also pass if no logged request matched and the loop checked
  // nothing.
  EXPECT_TRUE(found);
}

// The second request asks for exactly the bytes after those the first one kept, wherever the cut
// falls: the kept prefix is digested again, the rest as it arrives.
TEST_F(DownloadPeers, CutTransferResumesFromTheKeptBytes) {
  const std::size_t half = payload_->size() / 2;
  struct Case {
    const char* mode;
    std::size_t cut;
  };
  // The cuts fall at 1572864 and 1585209 bytes. Setting the lowest bit keeps the second one odd
  // even if the payload size changes, and the numbers have to match where the fault server cuts.
  for (const Case& c : {Case{"cut-once", half}, Case{"cut-odd-once", (half + 12345) | 1}}) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(folder_);
    std::string path = std::string("/") + c.mode + "/resume/" + digest_ + ".tar.gz";
    auto o = download(fault_->url_base() + path, test::kTestDownloadHost, fault_->port());
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(independent_digest(final_), digest_);
    std::vector<std::string> ranges;
    for (const auto& line : fault_->requests()) {
      auto j = Json::parse(line);
      // A request without a Range header is logged as null and becomes an empty string here.
      if (j["path"] == path) ranges.push_back(j["range"].is_null() ? "" : j["range"].get<std::string>());
    }
    // Exactly two requests are expected: a full one, then one starting at the first byte not yet
    // kept. A restart from zero or an extra attempt would change the list.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(c.cut) + "-"}));
  }
}

}  // namespace
}  // namespace vostrel::provisioning
