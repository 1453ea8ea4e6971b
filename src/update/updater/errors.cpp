/*
 * Keeps the wording of every updater error in one table and builds messages from it. An error
 * carries just a kind and a detail: make_error packs the two, and updater_error_text finds the
 * kind's row and sets the detail between the row's two pieces of text. The kind's number is the
 * row's index, a link checked while compiling.
 */
#include "update/updater/errors.hpp"

#include "common/panic.hpp"

namespace vostrel::update::updater {
namespace {

using K = UpdaterErrorKind;

// A row with two empty texts and a detail passes the detail through unchanged: Io with "denied"
// reads "denied". TargetNotFound with "linux" reads "the platform `linux` was not found in the
// response `platforms` object". A new kind needs its enum number, a higher kUpdaterErrorKindCount
// and a row at that same position.
constexpr UpdaterErrorInfo kTable[kUpdaterErrorKindCount] = {
    {K::NoEndpoints, "no endpoints", "Updater does not have any endpoints set.", "", false},
    {K::Io, "io", "", "", true},
    {K::Version, "version", "", "", true},
    {K::Json, "json", "", "", true},
    {K::NoValidRelease, "no valid release", "Could not fetch a valid release JSON from the remote", "", false},
    {K::UnsupportedArch, "unsupported arch",
     "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.", "", false},
    {K::UnsupportedOs, "unsupported os", "Unsupported OS, expected one of `linux`, `darwin` or `windows`.", "", false},
    {K::NoExtractPath, "no extract path", "Failed to determine updater package extract path.", "", false},
    {K::Url, "url", "", "", true},
    {K::HttpClient, "http client", "", "", true},
    {K::TargetNotFound, "target not found", "the platform `", "` was not found in the response `platforms` object",
     true},
    {K::NoFallbackTarget, "no fallback target", "None of the fallback platforms `",
     "` were found in the response `platforms` object", true},
    {K::Network, "network", "`", "`", true},
    {K::Signature, "signature", "", "", true},
    {K::Base64, "base64", "", "", true},
    {K::SignatureNotUtf8, "signature not utf-8", "The signature ",
     " could not be decoded, please check if it is a valid base64 string. The signature must be the contents of "
     "the `.sig` file made by the packaging tool, as a string.",
     true},
    {K::Zip, "zip", "", "", true},
    {K::TempDirOtherVolume, "temp dir on other volume", "temp directory is not on the same mount point as the AppImage",
     "", false},
    {K::InstallerNotInArchive, "installer not in archive", "binary for the current target not found in the archive", "",
     false},
    {K::TempDirNotCreated, "temp dir not created", "failed to create temporary directory", "", false},
    {K::AuthenticationFailed, "authentication failed", "Authentication failed or was cancelled", "", false},
    {K::DebInstallFailed, "deb install failed", "Failed to install .deb package", "", false},
    {K::PackageInstallFailed, "package install failed", "Failed to install package", "", false},
    {K::UnknownPackageFormat, "unknown package format", "invalid updater binary format", "", false},
    {K::HttpRequest, "http request", "", "", true},
    {K::InvalidHeaderValue, "invalid header value", "failed to parse header value", "", false},
    {K::InvalidHeaderName, "invalid header name", "invalid HTTP header name", "", false},
    {K::FormatDate, "format date", "Failed to format date", "", false},
    {K::InsecureEndpoint, "insecure endpoint",
     "The configured updater endpoint must use a secure protocol like `https`.", "", false},
    {K::Framework, "framework", "", "", true},
};

// Catches a forgotten row as well as a swapped one: missing rows at the end are zero-filled, so
// their kind reads 0 and differs from their index.
constexpr bool table_in_kind_order() {
  for (int i = 0; i < kUpdaterErrorKindCount; ++i)
    if (static_cast<int>(kTable[i].kind) != i) return false;
  return true;
}
static_assert(table_in_kind_order(), "one row a kind, in kind order");

}  // namespace

const UpdaterErrorInfo& updater_error_info(UpdaterErrorKind kind) {
  int index = static_cast<int>(kind);
  // An enum variable can hold a number outside the listed kinds through a cast, so the range is
  // tested before indexing. The returned reference points into the constant table and stays valid
  // for the whole run.
  common::expect(index >= 0 && index < kUpdaterErrorKindCount, "updater error kind in range");
  return kTable[index];
}

std::string updater_error_text(const UpdaterError& error) {
  const UpdaterErrorInfo& info = updater_error_info(error.kind);
  // For a fixed text the detail and `after` are both left out, so a caller may pass a detail
  // without changing the message.
  if (!info.takes_detail) return info.before;
  return std::string(info.before) + error.detail + info.after;
}

// An empty list gives [], and one name gives ["a"] with no comma. The result is meant as a detail,
// so NoFallbackTarget shows it between its backquotes.
std::string format_target_list(const std::vector<std::string>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + targets[i] + "\"";
  }
  return out + "]";
}

// The detail is kept even for kinds whose text ignores it; whether it shows is decided by
// updater_error_text.
UpdaterError make_error(UpdaterErrorKind kind, std::string detail) { return UpdaterError{kind, std::move(detail)}; }

}  // namespace vostrel::update::updater
