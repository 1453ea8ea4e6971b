#include "support/provisioning_test_client.hpp"

#include <curl/curl.h>

namespace vostrel::test {

void apply_test_trust(void* curl_handle, const TestClientTrust& trust) {
  CURL* c = static_cast<CURL*>(curl_handle);
  if (!trust.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!trust.resolve_host.empty()) {
    // curl copies the list's entries into the handle's DNS cache when the transfer starts, so the
    // list must outlive the transfer: one per thread is kept alive here.
    thread_local curl_slist* list = nullptr;
    if (list) curl_slist_free_all(list);
    std::string entry = trust.resolve_host + ":" + std::to_string(trust.resolve_port) + ":127.0.0.1";
    list = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, list);
  }
}

}  // namespace vostrel::test
