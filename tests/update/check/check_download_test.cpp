// The whole check against the TLS test server: endpoints in turn, the metadata cap, placeholders
// on the wire, the download streamed into staging with its signature made by minisign and its
// digest checked by sha256sum, the package cap, and the 15 s limit between reads on a fake clock.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "update/check/update_fixture.hpp"
#include "update/check_download.hpp"
#include "update/staging.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;
using common::Json;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

class CheckDownloadTest : public checkfx::UpdateServerTest {
 protected:
  CheckOutcome check(const std::vector<std::string>& endpoints, const std::string& running = "1.2.3",
                     std::uint64_t cap = kPackageSizeCap, common::Clock* clock = nullptr,
                     const ReadyUpdate* ready = nullptr) {
    CheckEnvironment env{network(clock), ready, [] { return false; }, cap};
    return check_and_download_update(make_updater(endpoints, running, key_->pubkey_b64()), app_data_, env);
  }
  // A signed package of `size` bytes under /pkg/<name> and a manifest for it at /latest.json.
  common::Path publish(const std::string& version, std::size_t size, bool legacy = false) {
    common::Path package = make_package("pkg-" + version, size);
    std::string signature = key_->sign_b64(package, legacy);
    routes_["/pkg/" + version] = {{"body_file", package.string()}};
    routes_["/latest.json"] = {{"body", manifest(version, "/pkg/" + version, signature).dump()}};
    server_->set_routes(routes_);
    return package;
  }
  std::vector<std::string> asked_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->requests()) paths.push_back(r["path"].get<std::string>());
    return paths;
  }
  bool nothing_staged_for(const std::string& version) const {
    return !fs::exists(app_data_ / "update-staging" / version);
  }
  Json routes_ = Json::object();
};

// The text of the outcome; a connect time the client names ("after 3 ms") reads "after N ms".
std::string error_text(const CheckOutcome& outcome) {
  if (auto e = std::get_if<UpdaterError>(&outcome)) {
    std::string text = updater::updater_error_text(*e);
    std::size_t at = text.find(" after ");
    std::size_t end = at == std::string::npos ? at : text.find(" ms", at);
    if (end != std::string::npos) text.replace(at + 7, end - at - 7, "N");
    return text;
  }
  return std::holds_alternative<NoUpdate>(outcome) ? "<no update>" : "<ready update>";
}

TEST_F(CheckDownloadTest, EndpointsAreAskedInTurn) {
  const std::string refused = refused_url("/latest.json");
  routes_["/500"] = {{"status", 500}, {"body", "oops"}};
  routes_["/404"] = {{"status", 404}};
  routes_["/503"] = {{"status", 503}};
  routes_["/204"] = {{"status", 204}};
  routes_["/302"] = {{"status", 302}, {"body", ""}};
  routes_["/not-json"] = {{"body", "<html>"}};
  routes_["/not-manifest"] = {{"body", R"({"hello":"world"})"}};
  routes_["/old"] = {{"body", R"({"version":"1.0.0","url":"https://updates.vostrel-shell.net/p","signature":"s"})"}};
  server_->set_routes(routes_);

  // The refused endpoint alone gives the transport error the pair must give.
  auto refused_only = check({refused});
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(refused_only));
  EXPECT_EQ(std::get<UpdaterError>(refused_only).kind, UpdaterErrorKind::HttpRequest);
  const std::string refused_text = error_text(refused_only);
  EXPECT_NE(refused_text.find(refused), std::string::npos) << refused_text;

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string outcome;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"refused, then 500", {refused, url("/500")}, refused_text, {"/500"}},
      {"404, then 503",
       {url("/404"), url("/503")},
       "Could not fetch a valid release JSON from the remote",
       {"/404", "/503"}},
      {"204 first", {url("/204"), url("/old")}, "<no update>", {"/204"}},
      {"a redirect is not followed", {url("/302"), url("/old")}, "<no update>", {"/302", "/old"}},
      {"not JSON ends the check", {url("/not-json"), url("/old")}, "", {"/not-json"}},
      {"not a manifest, then a manifest",
       {url("/not-manifest"), url("/old")},
       "<no update>",
       {"/not-manifest", "/old"}},
      {"not a manifest alone", {url("/not-manifest")}, "missing field `version`", {"/not-manifest"}},
  };
  for (const auto& c : cases) {
    std::size_t before = server_->requests().size();
    auto outcome = check(c.endpoints);
    if (!c.outcome.empty()) {
      EXPECT_EQ(error_text(outcome), c.outcome) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<UpdaterError>(outcome)) << c.name;
      EXPECT_EQ(std::get<UpdaterError>(outcome).kind, UpdaterErrorKind::Json) << c.name;
    }
    auto paths = asked_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), c.asked) << c.name;
  }
}

TEST_F(CheckDownloadTest, MetadataCapOfTwoMebibytes) {
  // Valid manifests padded with spaces to an exact size.
  auto padded = [](std::size_t size) {
    std::string body = R"({"version":"1.0.0","url":"https://updates.vostrel-shell.net/p","signature":"s"})";
    body.append(size - body.size(), ' ');
    return body;
  };
  routes_["/exact"] = {{"body", padded(2'097'152)}};
  routes_["/over"] = {{"body", padded(2'097'153)}};
  routes_["/over-undeclared"] = {{"body", padded(2'097'153)}, {"content_length", nullptr}};
  routes_["/declared-over"] = {{"body", padded(100)}, {"content_length", 2'097'153}};
  server_->set_routes(routes_);
  EXPECT_EQ(error_text(check({url("/exact")})), "<no update>");
  for (const char* path : {"/over", "/over-undeclared", "/declared-over"})
    EXPECT_EQ(error_text(check({url(path), url("/exact")})), "updater metadata exceeds size limit") << path;
  // The cap ended the check: the second endpoint was never asked after those.
  auto paths = asked_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/exact"), 1);
}

TEST_F(CheckDownloadTest, PlaceholdersAndHeadersOnTheWire) {
  routes_["/updates/linux/x86_64/1.2.3%2B7/run"] = {{"status", 204}};
  server_->set_routes(routes_);
  auto outcome = check({url("/updates/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}")}, "1.2.3+7");
  EXPECT_EQ(error_text(outcome), "<no update>");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/updates/linux/x86_64/1.2.3%2B7/run");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "pellvane/2.10.1");
}

TEST_F(CheckDownloadTest, SignedPackageIsStagedWithItsDigest) {
  for (bool legacy : {false, true}) {
    const std::string version = legacy ? "1.4.0" : "1.3.0";
    common::Path package = publish(version, 300'000, legacy);
    auto outcome = check({url("/latest.json")});
    ASSERT_TRUE(std::holds_alternative<ReadyUpdateRecord>(outcome)) << error_text(outcome);
    const auto& ready = std::get<ReadyUpdateRecord>(outcome);
    EXPECT_EQ(ready.update.version, version);
    EXPECT_EQ(ready.update.target, "linux-x86_64-run");
    EXPECT_EQ(ready.package_path, app_data_ / "update-staging" / version / "update.bin");
    // sha256sum of the staged file is the digest the check holds, and the bytes are the served ones.
    std::string summed = checkfx::command_output("sha256sum '" + ready.package_path.string() + "'");
    EXPECT_EQ(summed.substr(0, 64), common::to_hex_lower(ready.package_sha256));
    EXPECT_EQ(*common::read_file(ready.package_path), *common::read_file(package));
    auto requests = server_->requests();
    EXPECT_EQ(requests.back()["path"], "/pkg/" + version);
    EXPECT_EQ(requests.back()["headers"]["accept"], "application/octet-stream");
  }
  // The second staging removed the first version's folder once its own package was in place.
  EXPECT_TRUE(nothing_staged_for("1.3.0"));
}

TEST_F(CheckDownloadTest, RefusedPackagesLeaveNothingStaged) {
  ASSERT_TRUE(stage_update_package(app_data_, "1.2.9", "waiting"));
  checkfx::MinisignKey other(dir_ / "other-key");
  common::Path package = make_package("pkg", 50'000);
  common::Path changed = make_package("changed", 50'000);
  {
    std::string bytes = *common::read_file(package);
    bytes[25'000] ^= 0x01;
    ASSERT_TRUE(common::write_file(changed, bytes));
  }
  const std::string good_sig = key_->sign_b64(package);
  routes_["/pkg"] = {{"body_file", package.string()}};
  routes_["/changed"] = {{"body_file", changed.string()}};
  routes_["/undeclared"] = {{"body_file", package.string()}, {"content_length", nullptr}};
  routes_["/forbidden"] = {{"status", 403}};
  server_->set_routes(routes_);

  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::uint64_t cap;
    std::string error;  // empty: any signature error
  };
  const Case cases[] = {
      {"another key's signature", "/pkg", other.sign_b64(package), kPackageSizeCap, ""},
      {"one changed byte", "/changed", good_sig, kPackageSizeCap, ""},
      {"larger than the cap, declared", "/pkg", good_sig, 49'999, "update package exceeds size limit"},
      {"larger than the cap, undeclared", "/undeclared", good_sig, 49'999, "update package exceeds size limit"},
      {"forbidden", "/forbidden", good_sig, kPackageSizeCap, "`Download request failed with status: 403 Forbidden`"},
  };
  for (const auto& c : cases) {
    routes_["/latest.json"] = {{"body", manifest("1.3.0", c.path, c.signature).dump()}};
    server_->set_routes(routes_);
    auto outcome = check({url("/latest.json")}, "1.2.3", c.cap);
    ASSERT_TRUE(std::holds_alternative<UpdaterError>(outcome)) << c.name << ": " << error_text(outcome);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(outcome), c.error) << c.name;
    } else {
      EXPECT_EQ(std::get<UpdaterError>(outcome).kind, UpdaterErrorKind::Signature)
          << c.name << ": " << error_text(outcome);
    }
    EXPECT_TRUE(nothing_staged_for("1.3.0")) << c.name;
    EXPECT_EQ(*common::read_file(app_data_ / "update-staging" / "1.2.9" / "update.bin"), "waiting") << c.name;
  }
  // A status without a standard phrase.
  routes_["/latest.json"] = {{"body", manifest("1.3.0", "/forbidden", good_sig).dump()}};
  routes_["/forbidden"] = {{"status", 499}};
  server_->set_routes(routes_);
  EXPECT_EQ(error_text(check({url("/latest.json")})),
            "`Download request failed with status: 499 <unknown status code>`");
}

// An ordinary check with "update-staging" a link to a folder holding folders of its own wrote the
// package into the link's target and then removed every other folder there. Now the check fails,
// downloads nothing, and the target keeps what it held. The same check with a killed download's
// temporary file in the version's folder removes it.
TEST_F(CheckDownloadTest, ALinkAtTheStagingFolderFailsTheCheckAndTouchesNothingOutside) {
  publish("1.3.0", 20'000);
  const common::Path outside = dir_ / "outside";
  fs::create_directories(outside / "photos");
  fs::create_directories(outside / "docs");
  ASSERT_TRUE(common::write_file(outside / "photos" / "a.jpg", "jpeg"));
  fs::create_directories(app_data_);
  fs::create_directory_symlink(outside, app_data_ / "update-staging");
  auto outcome = check({url("/latest.json")});
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(outcome)) << error_text(outcome);
  EXPECT_EQ(error_text(outcome), "update-staging: path is a link");
  EXPECT_EQ(*common::read_file(outside / "photos" / "a.jpg"), "jpeg");
  EXPECT_TRUE(fs::is_directory(outside / "docs"));
  EXPECT_FALSE(fs::exists(outside / "1.3.0"));
  EXPECT_NE(asked_paths().back(), "/pkg/1.3.0");

  fs::remove(app_data_ / "update-staging");
  const common::Path killed = app_data_ / "update-staging" / "1.3.0" / "update.bin.999999999.tmp";
  fs::create_directories(killed.parent_path());
  ASSERT_TRUE(common::write_file(killed, "part of a download"));
  outcome = check({url("/latest.json")});
  ASSERT_TRUE(std::holds_alternative<ReadyUpdateRecord>(outcome)) << error_text(outcome);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(killed.parent_path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"update.bin"});
}

TEST_F(CheckDownloadTest, AServerThatStallsFifteenSecondsBetweenReads) {
  common::Path package = publish("1.3.0", 100'000);
  routes_["/pkg/1.3.0"]["stall_after"] = 20'000;
  routes_["/slow.json"] = {{"body", "{}"}, {"stall_after", 0}};
  server_->set_routes(routes_);

  struct Case {
    const char* name;
    std::string endpoint;
    const char* stalled_path;
    const char* limit;
  };
  const Case cases[] = {
      // The download has no total limit: only the wait between reads ends it.
      {"package download", url("/latest.json"), "/pkg/1.3.0", "no data arrived for 15 s"},
      // A manifest request also has its 15 s in all, which a 16 s stall passes as well.
      {"manifest answer", url("/slow.json"), "/slow.json", "the request took longer than 15 s"},
  };
  for (const auto& c : cases) {
    common::FakeClock clock;
    CheckOutcome outcome = NoUpdate{};
    checkfx::run_while_advancing(
        clock, std::chrono::seconds(16), [&] { ASSERT_TRUE(server_->wait_for_stall(c.stalled_path)) << c.name; },
        [&] { outcome = check({c.endpoint}, "1.2.3", kPackageSizeCap, &clock); });
    EXPECT_NE(error_text(outcome).find(c.limit), std::string::npos) << c.name << ": " << error_text(outcome);
    EXPECT_TRUE(nothing_staged_for("1.3.0")) << c.name;
  }
}

}  // namespace
}  // namespace vostrel::update
