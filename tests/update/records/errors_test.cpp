// The updater's error texts, byte for byte.
#include <gtest/gtest.h>

#include "update/updater/errors.hpp"

namespace vostrel::update::updater {
namespace {

// Each row builds an error from its kind and detail and compares the finished text. The flags
// gathered on the way then show whether a kind was left without a row.
TEST(UpdaterErrors, TextsByKind) {
  using K = UpdaterErrorKind;
  struct Case {
    K kind;
    // Passed to make_error for every row; it is empty where the expected text is fixed and has no
    // place for it.
    const char* detail;
    const char* text;
  };
  // The detail is either the whole text (Io, Json), set into a sentence (TargetNotFound,
  // SignatureNotUtf8), wrapped in backticks (Network) or absent. Rows may stand in any order,
  // since the flags below are set by kind.
  const Case cases[] = {
      {K::NoEndpoints, "", "Updater does not have any endpoints set."},
      {K::Io, "No such file or directory", "No such file or directory"},
      {K::Version, "unexpected end of input while parsing minor version number",
       "unexpected end of input while parsing minor version number"},
      {K::Json, "missing field `pubkey`", "missing field `pubkey`"},
      {K::NoValidRelease, "", "Could not fetch a valid release JSON from the remote"},
      {K::UnsupportedArch, "",
       "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`."},
      {K::UnsupportedOs, "", "Unsupported OS, expected one of `linux`, `darwin` or `windows`."},
      {K::NoExtractPath, "", "Failed to determine updater package extract path."},
      {K::Url, "Invalid URL", "Invalid URL"},
      {K::HttpClient, "builder error", "builder error"},
      {K::TargetNotFound, "windows-x86_64",
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {K::NoFallbackTarget, R"(["windows-x86_64-nsis", "windows-x86_64"])",
       R"(None of the fallback platforms `["windows-x86_64-nsis", "windows-x86_64"]` were found in the response `platforms` object)"},
      {K::Network, "Download request failed with status: 404 Not Found",
       "`Download request failed with status: 404 Not Found`"},
      {K::Signature, "Signature verification failed", "Signature verification failed"},
      {K::Base64, "Invalid padding", "Invalid padding"},
      {K::SignatureNotUtf8, "abc",
       "The signature abc could not be decoded, please check if it is a valid base64 string. The signature must be "
       "the contents of the `.sig` file made by the packaging tool, as a string."},
      {K::Zip, "invalid Zip archive", "invalid Zip archive"},
      {K::TempDirOtherVolume, "", "temp directory is not on the same mount point as the AppImage"},
      {K::InstallerNotInArchive, "", "binary for the current target not found in the archive"},
      {K::TempDirNotCreated, "", "failed to create temporary directory"},
      {K::AuthenticationFailed, "", "Authentication failed or was cancelled"},
      {K::DebInstallFailed, "", "Failed to install .deb package"},
      {K::PackageInstallFailed, "", "Failed to install package"},
      {K::UnknownPackageFormat, "", "invalid updater binary format"},
      {K::HttpRequest, "invalid HTTP header name", "invalid HTTP header name"},
      {K::InvalidHeaderValue, "", "failed to parse header value"},
      {K::InvalidHeaderName, "", "invalid HTTP header name"},
      {K::FormatDate, "", "Failed to format date"},
      {K::InsecureEndpoint, "", "The configured updater endpoint must use a secure protocol like `https`."},
      {K::Framework, "resource id 7 not found", "resource id 7 not found"},
  };
  // Indexed by the enumerator's number, so the kinds must run from 0 to kUpdaterErrorKindCount -
  // 1; a kind beyond that would write past the array.
  bool seen[kUpdaterErrorKindCount] = {};
  for (const auto& c : cases) {
    seen[static_cast<int>(c.kind)] = true;
    EXPECT_EQ(updater_error_text(make_error(c.kind, c.detail)), c.text) << static_cast<int>(c.kind);
    // The text alone cannot tell all kinds apart: HttpRequest with this table's detail reads the
    // same as InvalidHeaderName. So the info must also name the kind it was asked for.
    EXPECT_EQ(updater_error_info(c.kind).kind, c.kind);
  }
  // A new kind counted in kUpdaterErrorKindCount fails here until it gets a row above.
  for (int i = 0; i < kUpdaterErrorKindCount; ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no expected text";
}

// NoEndpoints must give the same text with a detail as it gives with an empty one in the table
// above.
TEST(UpdaterErrors, FixedTextsIgnoreTheDetail) {
  EXPECT_EQ(updater_error_text(make_error(UpdaterErrorKind::NoEndpoints, "ignored")),
            "Updater does not have any endpoints set.");
  // Each name is quoted and the names are joined by a comma and a space, the form that the
  // NoFallbackTarget row carries as its detail.
  EXPECT_EQ(format_target_list({"a", "b-c"}), R"(["a", "b-c"])");
  EXPECT_EQ(format_target_list({}), "[]");
}

}  // namespace
}  // namespace vostrel::update::updater
