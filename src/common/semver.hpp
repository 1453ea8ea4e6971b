// Semantic versions as the update check reads and orders them: strict major.minor.patch without
// leading zeros, optional pre-release and build parts, and a total order in which the build part
// breaks ties (so 1.2.3+2 is newer than 1.2.3).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::common {

struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build identifiers, empty when none

  bool operator==(const SemVersion&) const = default;
};

// Reads a version text exactly: no white space, no prefix.
std::expected<SemVersion, std::string> parse_semver(std::string_view text);

// Release manifests may write "v1.2.3": every leading lower-case 'v' is dropped first; an
// upper-case 'V' is not.
std::expected<SemVersion, std::string> parse_semver_lower_v(std::string_view text);

// Canonical text: "1.2.3-rc.1+build.5".
std::string semver_to_string(const SemVersion& version);

// Precedence of Semantic Versioning 2.0.0: the build part is ignored. Answers -1, 0 or 1.
int semver_compare_precedence(const SemVersion& a, const SemVersion& b);

// The update check's order: precedence first, then the build part (none is lower than any;
// identifiers compared one by one, numeric ones by value and below alphanumeric ones, a shorter
// list below a longer one it starts). Answers -1, 0 or 1; 0 only for equal versions.
int semver_compare(const SemVersion& a, const SemVersion& b);

}  // namespace vostrel::common
