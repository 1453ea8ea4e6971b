// The setup page's commands against a temporary app-data folder: a runtime packed by GNU tar and
// served by nginx with a test CA, the python fault server, links and FIFOs in place of staged
// files, a small tmpfs for a full disk, and bodies that panic.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "bootstrap/bootstrap_fixture.hpp"
#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "common/panic.hpp"
#include "common/worker_set.hpp"
#include "provisioning/memory_prefs.hpp"
#include "provisioning/start_decision.hpp"
#include "support/provisioning_tls.hpp"
#include "support/runtime_fixture.hpp"

namespace vostrel::bootstrap {
namespace {

using namespace bootfx;
using namespace provisioning;
namespace fs = std::filesystem;

// One runtime, packed once, served by nginx and by the fault server for the whole suite.
class BootstrapCommands : public ::testing::Test {
 protected:
  // The order matters: the CA comes before both servers, the archives before the web root and the
  // fault server that hand them out, and the resolve lists last because they need the ports the
  // servers chose.
  static void SetUpTestSuite() {
    // The peers are held by plain static pointers, so their lifetime runs from here to
    // TearDownTestSuite and not with a single test.
    work_ = new test::TempDir("vostrel-bootstrap-peers");
    const Path work = work_->path();
    fs::create_directories(work / "ca");
    auto ca = test::make_test_ca(work / "ca", {test::kTestDownloadHost});
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new test::TestCa(*ca);
    testfx::make_good_tree(work / "tree");
    packed_ = new testfx::PackedRuntime(testfx::pack_runtime(work / "tree", testfx::kGoodParts, work / "packed"));
    // This path and the "<sha256>.tar.gz" names must agree with the URLs that catalog_text builds.
    fs::create_directories(work / "www/v1/linux-x64");
    for (const auto& part : packed_->parts)
      fs::copy_file(part.path, work / "www/v1/linux-x64" / (part.sha256 + ".tar.gz"));
    auto nginx = test::NginxServer::start(work / "nginx", *ca_, work / "www");
    ASSERT_TRUE(nginx) << nginx.error();
    // The server object is taken out of its owner; from here TearDownTestSuite has to delete it.
    nginx_ = nginx->release();
    fs::create_directories(work / "fault");
    // The fault server is given the first archive alone, which is why a fault mode redirects just
    // the first catalog entry.
    auto fault = test::FaultServer::start(work / "fault", *ca_, packed_->parts[0].path);
    ASSERT_TRUE(fault) << fault.error();
    fault_ = fault->release();
    nginx_resolve_ = resolve_list(nginx_->port());
    fault_resolve_ = resolve_list(fault_->port());
  }
  // The servers go before the CA and the work folder whose files they were started with. If the
  // set-up stopped half way, the remaining pointers are still null, which delete and
  // curl_slist_free_all both accept.
  static void TearDownTestSuite() {
    curl_slist_free_all(nginx_resolve_);
    curl_slist_free_all(fault_resolve_);
    delete fault_;
    delete nginx_;
    delete packed_;
    delete ca_;
    delete work_;
  }

  // The catalog: every part on nginx, or the first part through a fault-server mode.
  static std::string catalog_text(const std::string& fault_mode = "") {
    Json artifacts = Json::array();
    int n = 1;
    for (const auto& part : packed_->parts) {
      std::string url = nginx_->url_base() + "/v1/linux-x64/" + part.sha256 + ".tar.gz";
      // n is still this part's number here; it is raised further down, when the id is built.
      if (!fault_mode.empty() && n == 1) url = fault_->url_base() + "/" + fault_mode + "/" + part.sha256 + ".tar.gz";
      artifacts.push_back({{"id", "runtime-linux-x64-00" + std::to_string(n++)},
                           {"target", "linux-x64"},
                           {"url", url},
                           {"size", part.size},
                           {"sha256", part.sha256},
                           {"license", "Desktop Licence"}});
    }
    // The same id for another target only.
    artifacts.push_back({{"id", "runtime-darwin-arm64-001"},
                         {"target", "darwin-arm64"},
                         {"url", nginx_->url_base() + "/v1/darwin/" + packed_->parts[0].sha256 + ".tar.gz"},
                         {"size", packed_->parts[0].size},
                         {"sha256", packed_->parts[0].sha256},
                         {"license", "Desktop Licence"}});
    // The pins of the unpacked runtime are listed for linux-x64 alone; the darwin entry above has
    // no counterpart.
    Json runtime = {
        {"linux-x64", {{"bundleSha256", packed_->bundle_pin}, {"sourceManifestSha256", packed_->manifest_pin}}}};
    return common::write_json_compact({{"artifacts", artifacts}, {"runtime", runtime}});
  }

  // The client trusts the test CA and finds the test host on 127.0.0.1. The resolve lists live
  // for the whole suite: the downloads run on the application's worker threads, which outlast a test.
  static curl_slist* resolve_list(std::uint16_t port) {
    const std::string entry = std::string(test::kTestDownloadHost) + ":" + std::to_string(port) + ":127.0.0.1";
    return curl_slist_append(nullptr, entry.c_str());
  }

  // Gives the hook that points an application at the test servers. Tests with further wishes call
  // it first inside their own hook and then override single services.
  static std::function<void(BootstrapServices&)> peers(const std::string& fault_mode = "") {
    // The mode is captured by value because the hook runs after this function has returned.
    return [fault_mode](BootstrapServices& services) {
      services.catalog_text = catalog_text(fault_mode);
      // Downloads in these tests go to one server each: nginx, or the fault server for the first part.
      curl_slist* resolve = fault_mode.empty() ? nginx_resolve_ : fault_resolve_;
      // libcurl keeps the pointer to a resolve list instead of copying it, so the list must
      // outlive every transfer. In a fault mode the list knows just the fault server's port, so
      // such a test should download the first part alone.
      services.make_download_client = [resolve] {
        return build_download_client_with_hook([resolve](void* handle) {
          CURL* curl = static_cast<CURL*>(handle);
          curl_easy_setopt(curl, CURLOPT_CAINFO, ca_->ca_cert.c_str());
          // Clears the default certificate folder, leaving the test CA as the trust source.
          curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
          curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        });
      };
    };
  }

  // A staged archive is named by its bare digest, without the ".tar.gz" that the server's copy
  // carries.
  static Path staged(const SetupApp& s, std::size_t part) {
    return s.app_data / "component-downloads" / packed_->parts[part].sha256;
  }
  // Puts good archives in place without any download. copy_file throws when the target exists, so
  // this works once per app-data folder, or after the file has been removed.
  static void stage_all(const SetupApp& s) {
    fs::create_directories(s.app_data / "component-downloads");
    for (std::size_t i = 0; i < packed_->parts.size(); ++i) fs::copy_file(packed_->parts[i].path, staged(s, i));
  }
  static std::string log_of(const SetupApp& s) {
    return common::read_file(s.app_data / common::kSetupDownloadLog).value_or("<none>");
  }

  static test::TempDir* work_;
  static test::TestCa* ca_;
  static testfx::PackedRuntime* packed_;
  static test::NginxServer* nginx_;
  static test::FaultServer* fault_;
  static curl_slist* nginx_resolve_;
  static curl_slist* fault_resolve_;
};

// Starting from null lets the teardown run even after a set-up that failed early.
test::TempDir* BootstrapCommands::work_ = nullptr;
test::TestCa* BootstrapCommands::ca_ = nullptr;
testfx::PackedRuntime* BootstrapCommands::packed_ = nullptr;
test::NginxServer* BootstrapCommands::nginx_ = nullptr;
test::FaultServer* BootstrapCommands::fault_ = nullptr;
curl_slist* BootstrapCommands::nginx_resolve_ = nullptr;
curl_slist* BootstrapCommands::fault_resolve_ = nullptr;

// The whole path in page order: catalog, a refused restart, the downloads, the install and the
// restart. Each step needs what the one before left in the app-data folder.
TEST_F(BootstrapCommands, FirstRunFromCatalogToRestart) {
  SetupApp s;
  s.start(peers());
  // Listening has to begin before the first download, or its early progress events would be
  // missed.
  s.listen_to_download_events();

  Reply before = s.call("component_catalog");
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.value["approved"], true);
  EXPECT_EQ(before.value["allComplete"], false);
  ASSERT_EQ(before.value["components"].size(), packed_->parts.size());
  EXPECT_EQ(before.value["components"][0]["status"], "not-installed");

  // Nothing is installed yet, so the restart is refused and the restart hook is not called.
  Reply early = s.call("restart_into_runtime");
  EXPECT_EQ(early.error, kErrNoVerifiedRuntime);
  EXPECT_TRUE(s.restarts.empty());

  for (std::size_t i = 0; i < packed_->parts.size(); ++i) {
    const std::string id = "runtime-linux-x64-00" + std::to_string(i + 1);
    Reply r = s.call("download_component", Json{{"id", id}});
    ASSERT_TRUE(r.ok) << id << ": " << r.error;
    EXPECT_EQ(r.value, "Verified download complete.");
    EXPECT_EQ(testfx::sha256_of_file(staged(s, i)), packed_->parts[i].sha256);
  }
  // Progress per archive, never going back, ending at the pinned size; no waiting without a retry.
  auto events = s.events();
  ASSERT_FALSE(events.empty());
  std::string current;
  std::uint64_t last = 0;
  std::vector<std::string> finished;
  for (const auto& [name, payload] : events) {
    ASSERT_EQ(name, "vostrel:component-progress");
    const std::string id = payload["id"];
    // The downloads run one after another, so a new id means a new archive and the count starts
    // again from 0.
    if (id != current) current = id, last = 0;
    const std::uint64_t received = payload["received"];
    EXPECT_GE(received, last);
    last = received;
    // Turns the last digit of the id into an index: "runtime-linux-x64-002" gives '2' - '1' = 1.
    // This holds for up to nine parts.
    EXPECT_EQ(payload["total"], packed_->parts[id.back() - '1'].size);
    if (received == payload["total"].get<std::uint64_t>()) finished.push_back(id);
    // Exactly three fields: id, received and total.
    EXPECT_EQ(payload.size(), 3u);
  }
  // Each id appears once and in order, so the full size is reported a single time per archive.
  EXPECT_EQ(finished, (std::vector<std::string>{"runtime-linux-x64-001", "runtime-linux-x64-002"}));

  Reply after = s.call("component_catalog");
  EXPECT_EQ(after.value["allComplete"], true);

  Reply installed = s.call("install_runtime");
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(installed.value, (Json{{"runtimeActive", true}}));
  EXPECT_TRUE(fs::exists(s.app_data / common::kRuntimePointerFile));

  // A marker of a failed check is planted, so that the restart has something to clear; its absence
  // is checked below.
  ASSERT_TRUE(common::write_file(s.app_data / common::kRuntimeCheckMarker, "").has_value());
  Reply restarted = s.call("restart_into_runtime");
  ASSERT_TRUE(restarted.ok) << restarted.error;
  EXPECT_TRUE(restarted.value.is_null());
  // The command answers first; the restart itself is counted after the backend's pending work has
  // been pumped.
  s.backend->pump();
  EXPECT_EQ(s.restarts.size(), 1u);
  EXPECT_FALSE(fs::exists(s.app_data / common::kRuntimeCheckMarker));
  EXPECT_EQ(log_of(s), "<none>");
  // Repair answers runtimeActive false even now, and removes nothing that passes its pins.
  Reply repaired = s.call("repair_downloads");
  EXPECT_EQ(repaired.value, (Json{{"removed", 0}, {"runtimeActive", false}}));
}

// The page gets one fixed sentence, while the log line carries the component id and the real
// reason.
TEST_F(BootstrapCommands, FailedDownloadsAreLoggedAndAnsweredWithTheFixedSentence) {
  SetupApp s;
  s.start(peers("wrong-digest"));
  s.listen_to_download_events();
  Reply r = s.call("download_component", Json{{"id", "runtime-linux-x64-001"}});
  EXPECT_EQ(r.error, "Download failed verification; retry from setup");
  EXPECT_EQ(log_of(s), "runtime-linux-x64-001: prerequisite sha256 mismatch\n");

  // A cut connection is retried inside the download: the page hears the wait first, then progress.
  SetupApp cut;
  // The retry happens within one command call, so the reply is a success and nothing is logged,
  // although the first connection broke.
  cut.start(peers("cut-once"));
  cut.listen_to_download_events();
  Reply ok = cut.call("download_component", Json{{"id", "runtime-linux-x64-001"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  auto events = cut.events();
  auto waiting =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "vostrel:component-waiting"; });
  ASSERT_NE(waiting, events.end());
  EXPECT_EQ(waiting->second, (Json{{"id", "runtime-linux-x64-001"}}));
  EXPECT_EQ(events.back().first, "vostrel:component-progress");
  EXPECT_EQ(events.back().second["received"], packed_->parts[0].size);
  EXPECT_EQ(log_of(cut), "<none>");
}

// Four downloads from a server that is always busy, each held in its pause by a clock that only
// moves when told: every download worker is taken, and the memory commands and the component
// list still answer within a second. Then the clock runs the downloads out of their pauses.
TEST_F(BootstrapCommands, QuickCommandsAnswerWhileEveryDownloadWaits) {
  // Declared before the application, so it is destroyed after it: the application keeps a pointer
  // to this clock.
  common::FakeClock held(common::FakeClock().wall_now(), /*auto_advance=*/false);
  SetupApp s;
  s.start([&held](BootstrapServices& services) {
    // The usual peers come first, because the catalog and the clock they or the fixture set are
    // replaced below.
    peers("unavailable")(services);
    // Four archives, all from the busy server (which never sends a byte, so any pins do).
    Json artifacts = Json::array();
    for (int i = 1; i <= 4; ++i) {
      // Distinct digests keep the four downloads apart, each with its own URL and its own staged
      // file name.
      const std::string digest = common::sha256_hex("archive " + std::to_string(i));
      artifacts.push_back({{"id", "runtime-linux-x64-00" + std::to_string(i)},
                           {"target", "linux-x64"},
                           {"url", fault_->url_base() + "/unavailable/" + digest + ".tar.gz"},
                           {"size", 1000},
                           {"sha256", digest},
                           {"license", "Desktop Licence"}});
    }
    services.catalog_text = common::write_json_compact({{"artifacts", artifacts}});
    services.clock = &held;
  });
  std::vector<std::future<std::string>> downloads;
  for (int i = 1; i <= 4; ++i) {
    downloads.push_back(s.backend->invoke(std::string(kBootstrapLabel), "download_component",
                                          Json{{"id", "runtime-linux-x64-00" + std::to_string(i)}}));
  }
  // Blocks until all four downloads are asleep in their pause. Without it the quick commands might
  // be answered while a worker was still free, and the test would prove nothing.
  held.wait_for_sleepers(4);

  for (const auto& [command, args] :
       {std::pair{"memory_setup_status", Json::object()}, std::pair{"component_catalog", Json::object()}}) {
    SCOPED_TRACE(command);
    auto quick = s.backend->invoke(std::string(kBootstrapLabel), command, args);
    // A second of real time, not of the held clock, which stands still here.
    auto text = s.await(quick, 1s);
    // No early return: the downloads below must still be run out of their pauses.
    EXPECT_TRUE(text.has_value()) << "no answer within a second";
    if (text) {
      EXPECT_FALSE(text->empty());
    }
  }
  // Still four sleepers, so the answers above did not come from a download that had meanwhile
  // ended.
  EXPECT_EQ(held.sleepers(), 4) << "the downloads were still waiting";

  // Each download gives up after its 33 pauses without a byte; the clock is moved on until then.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (auto& download : downloads) {
    std::optional<std::string> text;
    while (!text && std::chrono::steady_clock::now() < deadline) {
      // Each turn moves the clock 60 seconds for all sleepers at once, then looks for an answer
      // without waiting. A download may need many turns, as it sleeps again after each failed try.
      held.advance(60s);
      text = s.await(download, 0s);
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(Json::parse(*text)["error"], "Download failed verification; retry from setup");
  }
}

TEST_F(BootstrapCommands, DownloadPreconditions) {
  struct Case {
    const char* name;
    std::string id;
    // Runs inside start, after the usual peers, so a case can override a service or lay out the
    // disk before the application uses it. An empty one means no preparation.
    std::function<void(SetupApp&, BootstrapServices&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"unknown id", "runtime-linux-x64-009", {}, "No approved component for this platform"},
      {"id of another target", "runtime-darwin-arm64-001", {}, "No approved component for this platform"},
      {"id differing in case", "Runtime-linux-x64-001", {}, "No approved component for this platform"},
      {"catalog lists only Windows archives", "runtime-win-x64-001",
       [](SetupApp&, BootstrapServices& sv) {
         std::string text = catalog_text();
         // Also rewrites the ids and URLs, so "runtime-win-x64-001" really is in the catalog and
         // is refused for its target. The loop ends because "win-x64" does not contain the text
         // searched for.
         for (std::size_t at; (at = text.find("linux-x64")) != std::string::npos;) text.replace(at, 9, "win-x64");
         sv.catalog_text = text;
       },
       "No approved component for this platform"},
      {"catalog does not read", "runtime-linux-x64-001",
       [](SetupApp&, BootstrapServices& sv) { sv.catalog_text = "{\"artifacts\":[{\"id\":\"x\"}]}"; },
       "Trusted catalog invalid"},
      {"no app-data folder", "runtime-linux-x64-001",
       [](SetupApp&, BootstrapServices& sv) { sv.app_data = [] { return std::optional<Path>(); }; },
       "Cannot access private app data"},
      {"downloads folder is a link", "runtime-linux-x64-001",
       [](SetupApp& s, BootstrapServices&) {
         fs::create_directories(s.app_data);
         fs::create_directories(s.dir / "outside");
         // The app-data folder is genuine here and the link sits one level down; the next case
         // makes the app-data folder itself the link.
         fs::create_directory_symlink(s.dir / "outside", s.app_data / "component-downloads");
       },
       "Unsafe component download directory"},
      {"app-data folder is a link", "runtime-linux-x64-001",
       [](SetupApp& s, BootstrapServices&) {
         fs::create_directories(s.dir / "outside");
         fs::create_directory_symlink(s.dir / "outside", s.app_data);
       },
       "Unsafe component download directory"},
      {"app-data folder is a file", "runtime-linux-x64-001",
       [](SetupApp& s, BootstrapServices&) { ASSERT_TRUE(common::write_file(s.app_data, "x").has_value()); },
       "Invalid app data directory"},
      {"app-data folder cannot be made", "runtime-linux-x64-001",
       [](SetupApp& s, BootstrapServices& sv) {
         // A plain file as the parent makes creating the folder fail even for root, whom folder
         // permissions would not stop.
         ASSERT_TRUE(common::write_file(s.dir / "blocker", "x").has_value());
         sv.app_data = [folder = s.dir / "blocker" / "app"] { return std::optional<Path>(folder); };
       },
       "Unable to prepare private app data"},
      {"client cannot be built", "runtime-linux-x64-001",
       [](SetupApp&, BootstrapServices& sv) {
         sv.make_download_client = []() -> common::IoResult<std::unique_ptr<DownloadClient>> {
           return common::io_fail(common::IoErrorKind::Other, "no TLS");
         };
       },
       "Secure network unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupApp s;
    s.start([&](BootstrapServices& sv) {
      peers()(sv);
      // Calling an empty std::function would throw, so cases without preparation are skipped.
      if (c.arrange) c.arrange(s, sv);
    });
    Reply r = s.call("download_component", Json{{"id", c.id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // A refusal before the transfer leaves no log line, unlike a failed download.
    EXPECT_FALSE(fs::exists(s.app_data / common::kSetupDownloadLog));
    // The two places a write through a link would have reached: the archive itself when the
    // downloads folder is the link, and a new downloads folder when app-data is.
    EXPECT_FALSE(fs::exists(s.dir / "outside" / packed_->parts[0].sha256));
    EXPECT_FALSE(fs::exists(s.dir / "outside" / "component-downloads"));
  }
}

// All four commands must refuse an entry that is no regular file, whatever it leads to, and the
// file behind the link must come through unharmed.
TEST_F(BootstrapCommands, StagedFilesReplacedByLinksOrFifos) {
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    SetupApp s;
    s.start(peers());
    stage_all(s);
    const Path target = staged(s, 0);
    fs::remove(target);
    const Path outside = s.dir / "outside.tar.gz";
    // The outside copy has the right size and digest, so the refusal is owed to the link and not
    // to the contents.
    fs::copy_file(packed_->parts[0].path, outside);
    // Compared as std::string, since == on two char pointers would compare addresses.
    if (std::string(kind) == "link") {
      fs::create_symlink(outside, target);
    } else {
      // Opening a FIFO for reading normally blocks until a writer appears, and there is none;
      // getting an answer at all shows that no command got stuck on it.
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    EXPECT_EQ(s.call("component_catalog").error, "Staged component integrity invalid");
    Reply repair = s.call("repair_downloads");
    EXPECT_EQ(repair.error, "Approved download repair refused");
    Reply install = s.call("install_runtime");
    EXPECT_EQ(install.error, "Runtime installation refused");
    Reply download = s.call("download_component", Json{{"id", "runtime-linux-x64-001"}});
    EXPECT_EQ(download.error, "Download failed verification; retry from setup");
    EXPECT_TRUE(fs::exists(outside));
    // Neither the repair nor the download changed or removed the file through the link.
    EXPECT_EQ(testfx::sha256_of_file(outside), packed_->parts[0].sha256);
    EXPECT_FALSE(fs::exists(s.app_data / common::kRuntimePointerFile));
  }
}

TEST_F(BootstrapCommands, RepairRemovesWhatFailsItsPins) {
  SetupApp s;
  s.start(peers());
  stage_all(s);
  // Spoils the second archive alone: the repair counts one removal and leaves the good first
  // archive where it is.
  ASSERT_TRUE(common::write_file(staged(s, 1), "not the archive").has_value());
  Reply r = s.call("repair_downloads");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (Json{{"removed", 1}, {"runtimeActive", false}}));
  EXPECT_FALSE(fs::exists(staged(s, 1)));
  EXPECT_TRUE(fs::exists(staged(s, 0)));
}

TEST_F(BootstrapCommands, InstallIsRefusedWithoutArchivesOrWhileAnotherHoldsTheLock) {
  SetupApp s;
  s.start(peers());
  // Nothing is staged yet, so there is nothing to install.
  EXPECT_EQ(s.call("install_runtime").error, "Runtime installation refused");
  stage_all(s);
  {
    // An install already running holds the activation lock: a second one never runs beside it.
    auto held = lock_runtime_activation(s.app_data);
    // The lock is held for this block and given up at its closing brace.
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(s.call("install_runtime").error, "Runtime installation refused");
    EXPECT_FALSE(fs::exists(s.app_data / common::kRuntimePointerFile));
  }
  // The same archives install once the lock is free, so the refusal just before was due to the
  // lock.
  EXPECT_TRUE(s.call("install_runtime").ok);
}

// The archives are good and the check alone fails. The pointer file must not appear, since it
// would make the runtime count as active.
TEST_F(BootstrapCommands, FailedHealthCheckRefusesTheInstall) {
  SetupApp s;
  s.start([](BootstrapServices& sv) {
    peers()(sv);
    sv.health_check = [](const Path&, const Path&) -> common::IoResult<void> {
      return common::io_fail(common::IoErrorKind::Other, "health check failed");
    };
  });
  stage_all(s);
  EXPECT_EQ(s.call("install_runtime").error, "Runtime installation refused");
  EXPECT_FALSE(fs::exists(s.app_data / common::kRuntimePointerFile));
}

TEST_F(BootstrapCommands, PanickingBodiesAnswerUnavailableAndTheAppGoesOn) {
  SetupApp s;
  s.start([](BootstrapServices& sv) {
    peers()(sv);
    // Every command in the table reads the catalog in its body, so one panicking reader breaks all
    // four. Each still answers with its own sentence.
    sv.read_catalog = [](std::string_view) -> common::IoResult<TrustedCatalog> {
      common::panic("catalog reader broke");
    };
  });
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"component_catalog", Json::object(), "Component verification unavailable"},
      {"repair_downloads", Json::object(), "Download repair unavailable"},
      {"install_runtime", Json::object(), "Runtime installer unavailable"},
      {"download_component", Json{{"id", "runtime-linux-x64-001"}}, "Component worker unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(s.call(c.command, c.args).error, c.error);
  }
  SetupApp broken_check;
  broken_check.start([](BootstrapServices& sv) {
    peers()(sv);
    // The setup asks once; the check's own asks break.
    sv.app_data = [calls = std::make_shared<int>(0), folder = sv.app_data]() -> std::optional<Path> {
      if ((*calls)++ > 0) throw std::runtime_error("resolver broke");
      return folder();
    };
  });
  // This body throws an ordinary exception instead of panicking, and it too becomes an answer.
  EXPECT_EQ(broken_check.call("restart_into_runtime").error, "Runtime check unavailable");
  EXPECT_TRUE(broken_check.restarts.empty());
  // The application still answers.
  EXPECT_EQ(s.call("memory_setup_status").error, kTextSignInFirst);
}

// The owner of the pools' workers stops them: an idle worker wakes and ends, a busy one ends after
// its job, a job not begun is dropped without running, and the owner's join returns with every
// worker ended.
TEST(BlockingPoolStop, TheOwnersStopEndsEveryWorkerAndDropsJobsNotBegun) {
  common::WorkerSet owner;
  std::atomic<int> ended = 0;
  // Wraps each pool body so that ended rises after the body has returned, which counts finished
  // workers and not just started ones.
  const StartPoolThread start = [&](std::string name, std::function<void(std::stop_token)> body) {
    return owner.start(std::move(name), [&ended, body = std::move(body)](std::stop_token stop) {
      body(stop);
      ++ended;
    });
  };
  // Two pools of one worker each, so one worker can be idle and the other busy when the stop
  // comes.
  BlockingPool idle_pool(1, start);
  BlockingPool busy_pool(1, start);
  std::promise<void> first_done;
  ASSERT_TRUE(idle_pool.submit([&] { first_done.set_value(); }));
  first_done.get_future().wait();  // its worker waits for the next job now

  std::promise<void> busy;
  std::promise<void> release;
  // A shared future can be copied along with the job, which a plain future cannot.
  ASSERT_TRUE(busy_pool.submit([&, let_go = release.get_future().share()] {
    busy.set_value();
    let_go.wait();
  }));
  // The first job must be running before the second is submitted; the single worker is then taken
  // and the second has to queue.
  busy.get_future().wait();
  std::atomic<bool> ran = false;
  auto waiting = std::make_shared<int>(0);
  // The queued job owns a counted pointer, and this weak one tells whether the job object itself
  // has been destroyed.
  std::weak_ptr<int> queued = waiting;
  ASSERT_TRUE(busy_pool.submit([waiting, &ran] { ran = true; }));
  // Drops the test's own reference; otherwise the weak pointer could not expire even when the job
  // is gone.
  waiting.reset();

  // The stop must come before the release. The other way round, the freed worker might take the
  // queued job before it saw the stop.
  owner.request_stop();
  release.set_value();
  owner.stop_and_join();
  // One worker from each pool.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(ran.load()) << "the job not begun ran";
  EXPECT_TRUE(queued.expired()) << "the job not begun was kept";
  EXPECT_FALSE(busy_pool.submit([] {})) << "a stopped owner starts no worker";
}

TEST_F(BootstrapCommands, RestartFaults) {
  // The marker cannot be removed: it is a non-empty folder.
  SetupApp s;
  s.start(peers());
  stage_all(s);
  // A verified runtime is needed first, or the restart would be refused before it reached the
  // marker.
  ASSERT_TRUE(s.call("install_runtime").ok);
  // Removing a folder with something in it fails even for root, so the fault does not depend on
  // permissions.
  fs::create_directories(s.app_data / common::kRuntimeCheckMarker / "inside");
  EXPECT_EQ(s.call("restart_into_runtime").error,
            "Vostrel couldn't clear its note of a failed file check. Restart the computer, then open Vostrel.");
  EXPECT_TRUE(s.restarts.empty());
  // Without an app-data folder at all, nothing is verified.
  SetupApp none;
  none.start([](BootstrapServices& sv) {
    peers()(sv);
    sv.app_data = [] { return std::optional<Path>(); };
  });
  // The restart treats a missing folder as no runtime, while the three commands below name the
  // missing folder itself.
  EXPECT_EQ(none.call("restart_into_runtime").error, "No verified runtime is active");
  EXPECT_EQ(none.call("component_catalog").error, "Private app data unavailable");
  EXPECT_EQ(none.call("repair_downloads").error, "Private app data unavailable");
  EXPECT_EQ(none.call("install_runtime").error, "Private app data unavailable");
}

// A tmpfs too small for the runtime: extraction and download both answer "disk-full".
TEST_F(BootstrapCommands, FullDiskAnswersDiskFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::uint64_t archives = 0;
  for (const auto& part : packed_->parts) archives += part.size;
  SetupApp s;
  // The folder must exist to be mounted on, and the mount comes before start so that the
  // application works on the small disk from the beginning.
  fs::create_directories(s.app_data);
  // Room for the archives plus 256 KiB, that is 262144 bytes: staging fits, unpacking the runtime
  // beside them does not.
  const std::string size = "size=" + std::to_string(archives + 256 * 1024);
  if (::mount("tmpfs", s.app_data.c_str(), "tmpfs", 0, size.c_str()) != 0) GTEST_SKIP() << "tmpfs mount refused";
  struct Unmount {
    Path path;
    // Declared after the fixture, so it unmounts before the fixture is destroyed. MNT_DETACH takes
    // the mount away even while files on it are still open.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{s.app_data};
  s.start(peers());
  stage_all(s);
  EXPECT_EQ(s.call("install_runtime").error, "disk-full");
  EXPECT_FALSE(fs::exists(s.app_data / common::kRuntimePointerFile));

  // Fill the rest of the disk, then ask for a download.
  fs::remove(staged(s, 0));
  std::string filler;
  // dd has no count and stops when the disk is full, so its failing status is expected and not
  // checked.
  test::run_shell("dd if=/dev/zero of='" + (s.app_data / "filler").string() + "' bs=64k 2>/dev/null", &filler);
  Reply r = s.call("download_component", Json{{"id", "runtime-linux-x64-001"}});
  EXPECT_EQ(r.error, "disk-full");
}

}  // namespace
}  // namespace vostrel::bootstrap
