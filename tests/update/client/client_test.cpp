// The update client's restrictions reach libcurl: checked against nginx with a test CA.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/io.hpp"
#include "support/provisioning_tls.hpp"
#include "support/temp_dir.hpp"
#include "update/updater/http_client.hpp"

namespace vostrel::update::updater {
namespace {

using test::kTestDownloadHost;

// Resolves to the same server as the test host but is not among the names the certificate was made
// for.
constexpr const char* kOtherHost = "other.vostrel.test";

// Starts one nginx with a certificate from the first CA. Tests vary the client's settings and the
// CA file it trusts, while the server stays the same.
class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ca");
    std::filesystem::create_directories(dir_ / "stranger");
    std::filesystem::create_directories(dir_ / "nginx");
    auto ca = test::make_test_ca(dir_ / "ca", {kTestDownloadHost});
    ASSERT_TRUE(ca) << ca.error();
    ca_ = *ca;
    // Made for the same host name, so a failure against this CA comes from the issuer and not from
    // the name. Only its certificate file is used, as the wrong thing to trust.
    auto stranger = test::make_test_ca(dir_ / "stranger", {kTestDownloadHost});
    ASSERT_TRUE(stranger) << stranger.error();
    stranger_ca_ = stranger->ca_cert;
    // A request for /dir without the closing slash makes nginx answer 301 to /dir/, where
    // index.html gives the 200 for a client that follows.
    std::filesystem::create_directories(dir_ / "www" / "dir");
    ASSERT_TRUE(common::write_file(dir_ / "www" / "latest.json", "{\"version\":\"1.0.0\"}"));
    ASSERT_TRUE(common::write_file(dir_ / "www" / "dir" / "index.html", "inside"));
    auto server = test::NginxServer::start(dir_ / "nginx", ca_, dir_ / "www");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
  };

  // Performs one request with the builder's settings on a bare curl handle. The builder is applied
  // last, so its options win over those set here, and the curl code is returned instead of checked
  // because some cases expect a failure.
  Answer get(const std::string& url, const HttpClientBuilder& builder, const common::Path& ca_file) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    Answer answer;
    std::string port = std::to_string(server_->port());
    curl_slist* resolve = nullptr;
    resolve = curl_slist_append(resolve, (std::string(kTestDownloadHost) + ":" + port + ":127.0.0.1").c_str());
    resolve = curl_slist_append(resolve, (std::string(kOtherHost) + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca_file.c_str());
    // Turns off the default certificate folder, so that trust rests on the given CA file.
    curl_easy_setopt(handle.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
    // The plus turns the lambda into a plain function pointer, which a variadic C call needs.
    curl_easy_setopt(
        handle.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          // Any other count would make curl stop the transfer with a write error.
          return size * n;
        });
    auto applied = apply_http_client_builder(handle.get(), builder);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error());
    answer.code = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // curl does not copy the list, so it may be freed only after the transfer.
    curl_slist_free_all(resolve);
    return answer;
  }

  std::string url(const char* host, const char* path) const {
    return std::string("https://") + host + ":" + std::to_string(server_->port()) + path;
  }

  test::TempDir dir_;
  test::TestCa ca_;
  common::Path stranger_ca_;
  std::unique_ptr<test::NginxServer> server_;
};

TEST_F(UpdateClientTest, RestrictionsAsTheServerSeesThem) {
  HttpClientBuilder lax;  // what settings with both dangerous flags set would give
  lax.verify_certificates = false;
  lax.verify_host_names = false;
  HttpClientBuilder host_names_off;
  host_names_off.verify_host_names = false;
  // Built from the lax client, so the refusals below show that the restriction turns both checks
  // back on.
  const HttpClientBuilder restricted = restrict_update_client(false, lax);

  struct Case {
    const char* name;
    std::string url;
    HttpClientBuilder builder;
    bool trusted_ca;
    CURLcode code;
    long status;
  };
  // Most restricted cases have a looser partner with the same URL, which shows that the server
  // would have answered. Status 0 means that no HTTP response arrived: the certificate failed
  // first or, for plain http, curl refused the scheme before connecting.
  const Case cases[] = {
      {"restricted, trusted server", url(kTestDownloadHost, "/latest.json"), restricted, true, CURLE_OK, 200},
      {"lax client accepts a stranger's certificate", url(kTestDownloadHost, "/latest.json"), lax, false, CURLE_OK,
       200},
      {"restricted client refuses it", url(kTestDownloadHost, "/latest.json"), restricted, false,
       CURLE_PEER_FAILED_VERIFICATION, 0},
      {"host name off accepts another name", url(kOtherHost, "/latest.json"), host_names_off, true, CURLE_OK, 200},
      {"restricted refuses another name", url(kOtherHost, "/latest.json"), restricted, true,
       CURLE_PEER_FAILED_VERIFICATION, 0},
      {"restricted does not follow a redirect", url(kTestDownloadHost, "/dir"), restricted, true, CURLE_OK, 301},
      {"a default client follows it", url(kTestDownloadHost, "/dir"), HttpClientBuilder{}, true, CURLE_OK, 200},
      {"restricted refuses plain http", "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json",
       restricted, true, CURLE_UNSUPPORTED_PROTOCOL, 0},
  };
  for (const auto& c : cases) {
    // Trusting the stranger's CA makes the server's own certificate the unknown one.
    Answer answer = get(c.url, c.builder, c.trusted_ca ? ca_.ca_cert : stranger_ca_);
    EXPECT_EQ(answer.code, c.code) << c.name << ": " << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace vostrel::update::updater
