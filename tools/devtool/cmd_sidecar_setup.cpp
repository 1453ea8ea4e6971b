// setup-request and setup-labels: one signed exchange with the setup service from the command
// line, and the fixed texts the service must share with the shell.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "devtool.hpp"
#include "sidecar/setup_labels.hpp"
#include "sidecar/setup_service_state.hpp"
#include "sidecar/signed_client.hpp"

namespace vostrel::devtool {
namespace {

using namespace std::chrono_literals;

// Exactly 64 characters from 0-9 and a-f; upper-case digits are refused.
bool is_key_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The limits the shell itself uses for each path; 5 s for any other.
sidecar::Millis limit_for(const std::string& path) {
  // The match is on the whole path, so "/api/state" with a query string added gets the 5 s
  // default. A --limit-ms option replaces whatever is chosen here.
  if (path == "/api/state") return 45s;
  if (path == "/api/update/ready") return 10s;
  if (path == "/api/os-auth" || path == "/api/quick-unlock") return 30s;
  return 5s;
}

// Arguments without the options (and their values) in front.
Args positional(const Args& args) {
  // For "--port 8080 GET /api/state" this leaves "GET" and "/api/state". Only the four known names
  // are dropped; any other word starting with "--" stays and counts as positional.
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--secret" || args[i] == "--quick-key" || args[i] == "--port" || args[i] == "--limit-ms") {
      // Steps over the value; the loop's own increment then moves on to the next argument.
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

int setup_request(const Args& args) {
  const std::string secret = option_value(args, "--secret");
  const std::string quick_key = option_value(args, "--quick-key");
  const Args rest = positional(args);
  // Two positionals are a method and a path, and a third is the body. The count is checked before
  // rest[0] and rest[1] are bound below.
  if (!is_key_text(secret) || rest.size() < 2 || rest.size() > 3) return usage_error("setup-request");
  const std::string& method = rest[0];
  const std::string& path = rest[1];
  if ((method != "GET" && method != "POST") || path.empty() || path[0] != '/') return usage_error("setup-request");
  // A body goes only with the OS-check proof, which needs the quick-unlock key.
  if (rest.size() == 3 && (method != "POST" || !is_key_text(quick_key))) return usage_error("setup-request");

  std::uint16_t port = sidecar::kSetupServicePort;
  sidecar::Millis limit = limit_for(path);
  // std::stoul throws on text that doesn't start with a number or is out of range; either ends as
  // a usage error before anything is sent.
  try {
    if (auto text = option_value(args, "--port"); !text.empty()) port = static_cast<std::uint16_t>(std::stoul(text));
    if (auto text = option_value(args, "--limit-ms"); !text.empty()) limit = sidecar::Millis(std::stoul(text));
  } catch (const std::exception&) {
    return usage_error("setup-request");
  }

  // The environment holds only a pointer to this status, so it has to outlive the exchange. It is
  // printed afterwards whatever the outcome, so a failed exchange shows its state too.
  sidecar::SetupServiceStatus status;
  const sidecar::ExchangeEnv env{.status = &status};
  // The presence of a body alone picks the call. A quick key given without a body is ignored, and
  // without checking its form.
  auto outcome = rest.size() == 3
                     ? sidecar::send_signed_post_with_os_proof(port, secret, quick_key, path, rest[2], limit, env)
                     : sidecar::send_signed_request(port, secret, method, path, limit, env);
  std::printf("%s\n%s\n", sidecar::outcome_text(outcome).c_str(),
              common::write_json_compact(sidecar::setup_service_status_json(status)).c_str());
  return outcome.is_phase() ? 0 : 1;
}

int setup_labels(const Args& args) {
  if (!args.empty()) return usage_error("setup-labels");
  // One text per line in this fixed order, taken from the constants themselves so the output
  // follows any change to them.
  for (auto text : {sidecar::request_label, sidecar::answer_label, sidecar::quick_unlock_label, common::kOwnOrigin}) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

const Registration r1({"setup-request",
                       "--secret HEX [--quick-key HEX] [--port N] [--limit-ms N] METHOD PATH [BODY]  (prints the "
                       "outcome, then the state it refreshed; exit 0 for a verified phase, 1 otherwise)",
                       setup_request});
const Registration r2({"setup-labels", "(the request, answer and quick-unlock labels and the Origin text)",
                       setup_labels});

}  // namespace
}  // namespace vostrel::devtool
