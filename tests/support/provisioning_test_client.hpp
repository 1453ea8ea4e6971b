// The download client as the tests and the devtool build it: it trusts a given CA file instead of
// the system store, and points the test host name at 127.0.0.1. Never used by the program.
#pragma once

#include <cstdint>
#include <string>

#include "common/io.hpp"

namespace vostrel::test {

struct TestClientTrust {
  std::string ca_file;       // empty: keep the system store
  std::string resolve_host;  // empty: normal name resolution
  std::uint16_t resolve_port = 0;
};

// Applies the trust to one transfer handle (a CURL*); wrap it in the download client's hook.
void apply_test_trust(void* curl_handle, const TestClientTrust& trust);

}  // namespace vostrel::test
