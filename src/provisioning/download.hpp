// Pinned, resumable download of one runtime archive of the trusted catalog into
// "component-downloads": D (verified), D.part (bytes so far) and D.lock (held for one attempt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "provisioning/catalog.hpp"

namespace vostrel::provisioning {

inline constexpr std::string_view kMsgConsentRequired = "prerequisite consent required";
inline constexpr std::string_view kMsgUnknownArtifact = "unknown prerequisite artifact or target";
inline constexpr std::string_view kMsgStagingNotRegular = "prerequisite staging path is not a regular file";
inline constexpr std::string_view kMsgExistingFailedVerification = "existing staged artifact failed verification";
inline constexpr std::string_view kMsgInvalidUrl = "invalid prerequisite URL";
inline constexpr std::string_view kMsgIgnoredResume = "prerequisite server ignored the resume";
inline constexpr std::string_view kMsgServerUnavailable = "prerequisite server unavailable";
inline constexpr std::string_view kMsgInvalidResponse =
    "prerequisite server response is not a valid full or resumed artifact";
inline constexpr std::string_view kMsgSizeOverflow = "prerequisite size overflow";
inline constexpr std::string_view kMsgExceedsPinnedSize = "prerequisite exceeds pinned size";
inline constexpr std::string_view kMsgTruncated = "truncated prerequisite artifact";
inline constexpr std::string_view kMsgShaMismatch = "prerequisite sha256 mismatch";

inline constexpr std::string_view kEventComponentProgress = "vostrel:component-progress";
inline constexpr std::string_view kEventComponentWaiting = "vostrel:component-waiting";

// Pauses between attempts, in seconds: 5, 15, 30, then 60 thirty times.
inline constexpr std::size_t kRetryPauseCount = 33;
std::uint64_t retry_pause_seconds(std::size_t index);
bool is_retryable_download_error(common::IoErrorKind kind);

// What a response tells before its body: the status and a printable Content-Range.
struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::string> content_range;
};

// Receives one response. `head` runs once before any body byte; `body` per block; an error from
// either ends the transfer with that error.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual common::IoResult<void> head(const ResponseHead& head) = 0;
  virtual common::IoResult<void> body(std::string_view block) = 0;
};

// The blocking HTTPS client of the downloads: system trust store, peer and host verification,
// https only, no redirects, 120 s per request.
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // GET url, with "Range: bytes=N-" when offset > 0. Fails with kind Other when no response head
  // arrives; after the head, the body's transport error (kind by cause) or the sink's error.
  // A body that ends before its announced length is handed over as a plain end of body.
  virtual common::IoResult<void> get(const std::string& url, std::uint64_t offset, ResponseSink& sink) = 0;
};

// A hook that may adjust each transfer handle (a CURL*) before it is sent. The program passes none;
// test harnesses use it to trust their own CA and to point a host name at the loopback address.
using TransferHook = std::function<void(void* curl_handle)>;

common::IoResult<std::unique_ptr<DownloadClient>> build_download_client();
common::IoResult<std::unique_ptr<DownloadClient>> build_download_client_with_hook(TransferHook hook);

// Named events with a JSON payload towards the setup page; a failure to emit is the sink's affair.
using EventEmitter = std::function<void(std::string_view event, const common::Json& payload)>;

// The URL check of a request (https, host, no credentials, no query, no fragment) and the GET.
common::IoResult<void> send_prerequisite_request(DownloadClient& client, const std::string& url, std::uint64_t offset,
                                                 ResponseSink& sink);

// An open D.lock holding an exclusive flock; a lock held elsewhere (also in this process) fails at
// once with WouldBlock.
common::IoResult<common::UniqueFd> lock_staging_file(const common::Path& lock_path);

// Absent (nullopt), or present with its length; a directory, link or other non-regular file fails
// with "prerequisite staging path is not a regular file".
common::IoResult<std::optional<std::uint64_t>> staged_file_metadata(const common::Path& path);

// SHA-256 of a whole file as lower-case hex, read in 8 KiB pieces; links are not followed.
common::IoResult<std::string> sha256_file(const common::Path& path);

bool expected_content_range(const std::optional<std::string>& value, std::uint64_t offset, std::uint64_t size);

struct ProgressMark {
  std::uint64_t high_water = 0;
};
void emit_component_progress(ProgressMark& mark, const EventEmitter& events, std::string_view id,
                             std::uint64_t received, std::uint64_t total);

common::IoResult<common::Path> download_prerequisite(const TrustedCatalog& catalog, std::string_view artifact_id,
                                                     std::string_view target, const common::Path& folder, bool consent,
                                                     DownloadClient& client, const EventEmitter& events,
                                                     std::string_view event_id,
                                                     common::Clock& clock = common::system_clock());

}  // namespace vostrel::provisioning
