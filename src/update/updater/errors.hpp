// The updater component's thirty error kinds and their texts. The numbers are kept stable:
// kinds that this program never produces keep their places.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::update::updater {

enum class UpdaterErrorKind : int {
  NoEndpoints = 0,
  Io = 1,
  Version = 2,
  Json = 3,
  NoValidRelease = 4,
  UnsupportedArch = 5,
  UnsupportedOs = 6,
  NoExtractPath = 7,
  Url = 8,
  HttpClient = 9,
  TargetNotFound = 10,
  NoFallbackTarget = 11,
  Network = 12,
  Signature = 13,
  Base64 = 14,
  SignatureNotUtf8 = 15,
  Zip = 16,
  TempDirOtherVolume = 17,
  InstallerNotInArchive = 18,
  TempDirNotCreated = 19,
  AuthenticationFailed = 20,
  DebInstallFailed = 21,
  PackageInstallFailed = 22,
  UnknownPackageFormat = 23,
  HttpRequest = 24,
  InvalidHeaderValue = 25,
  InvalidHeaderName = 26,
  FormatDate = 27,
  InsecureEndpoint = 28,
  Framework = 29,
};

inline constexpr int kUpdaterErrorKindCount = 30;

// detail is what the kind's text is made from: another reader's or client's message, the
// target name (TargetNotFound), the tried targets already written as a list (NoFallbackTarget), the
// signature text (SignatureNotUtf8).
// Kinds with a fixed text ignore it.
struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::Framework;
  std::string detail;
};

struct UpdaterErrorInfo {
  UpdaterErrorKind kind;
  const char* name;
  // The text is before + detail + after for kinds that take a detail, else before alone.
  const char* before;
  const char* after;
  bool takes_detail;
};

// The table, one row a kind, in kind order.
const UpdaterErrorInfo& updater_error_info(UpdaterErrorKind kind);

// The text a failed command answers with.
std::string updater_error_text(const UpdaterError& error);

// The list form of NoFallbackTarget's detail: ["a", "b"].
std::string format_target_list(const std::vector<std::string>& targets);

UpdaterError make_error(UpdaterErrorKind kind, std::string detail = {});

}  // namespace vostrel::update::updater
