// Turns an HttpClientBuilder into the settings of a libcurl handle, so the update check and
// download get exactly the verification, limits and redirect rule the builder holds.
#pragma once

#include <curl/curl.h>

#include <string>

#include "update/updater/component.hpp"

namespace vostrel::update::updater {

// Applies every field but the time limits to the handle; the error names the option libcurl
// refused. The total limit and the limit on each wait between reads are kept by the request
// itself on its clock (update_http.hpp).
std::expected<void, std::string> apply_http_client_builder(CURL* handle, const HttpClientBuilder& builder);

}  // namespace vostrel::update::updater
