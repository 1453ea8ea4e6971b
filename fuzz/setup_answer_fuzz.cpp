// The setup-service answer readers over arbitrary bytes. Any local process can answer on the
// setup port, so the readers must never fault, and must believe nothing that was not signed.
// The first byte picks the mode: raw bytes as the whole reply, or the rest as a body that the
// harness signs itself so that the JSON and phase paths behind the digest check run too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sidecar/setup_service_state.hpp"
#include "sidecar/signed_client.hpp"

namespace {

constexpr std::string_view kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kNonce = "8899aabbccddeeff0011223344556677";

void check_state_of(const vostrel::common::Json& body) {
  using namespace vostrel::sidecar;
  SetupServiceStatus status;
  refresh_setup_service_status(body, status);
  if (status.lock_code.load() > kLockOpen) std::abort();
  if (auto v = copy_approved_update_version(status); v && !is_valid_version_text(*v)) std::abort();
  if (auto v = copy_known_update_version(status); v && !is_valid_version_text(*v)) std::abort();
  status.lock_code.store(kLockOpen);
  auto ids = read_oauth_client_ids(status);
  for (const auto& id : {ids.google_calendar, ids.microsoft}) {
    if (id && (id->empty() || id->size() > 256)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vostrel::sidecar;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if ((data[0] & 1) == 0) {
    auto phase = read_verified_answer(kKey, kNonce, rest);
    auto now = read_clock_answer(kKey, kNonce, rest);
    // Random bytes carry the right digest only by a forgery.
    if (phase || now) {
      if (rest.find(answer_mac(kKey, kNonce, phase ? 200 : 401, rest.substr(rest.find("\r\n\r\n") + 4))) ==
          std::string_view::npos) {
        std::abort();
      }
    }
    return 0;
  }

  // Signed mode: the body is the fuzzer's, the digest is right, so what is believed must be
  // exactly the phase of the body read as JSON.
  const bool clock = (data[0] & 2) != 0;
  const std::string mac = answer_mac(kKey, kNonce, clock ? 401 : 200, rest);
  const std::string reply = std::string(clock ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 200 OK") +
                            "\r\nx-vostrel-mac: " + mac + "\r\n\r\n" + std::string(rest);
  auto body = vostrel::common::read_json_strict(rest);
  if (clock) {
    auto now = read_clock_answer(kKey, kNonce, reply);
    if (now && (!body || *now < 1 || *now > 999'999'999'999'999ULL)) std::abort();
    if (read_verified_answer(kKey, kNonce, reply)) std::abort();
    return 0;
  }
  auto phase = read_verified_answer(kKey, kNonce, reply);
  if (phase != (body ? answer_phase(*body) : std::nullopt)) std::abort();
  if (read_clock_answer(kKey, kNonce, reply)) std::abort();
  if (body) check_state_of(*body);
  return 0;
}
