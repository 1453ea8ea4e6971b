// Turns an HttpClientBuilder into the settings of a libcurl handle, so the update check and
// download get exactly the verification, limits and redirect rule the builder holds.
#pragma once

#include <curl/curl.h>

#include <string>

#include "update/updater/component.hpp"

namespace vostrel::update::updater {

// Applies every field to the handle; the error names the option libcurl refused. A read limit
// becomes "abort when less than one byte arrived in that time", which bounds the wait for the
// answer and every later wait for more of it.
std::expected<void, std::string> apply_http_client_builder(CURL* handle, const HttpClientBuilder& builder);

}  // namespace vostrel::update::updater
