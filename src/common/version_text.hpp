// The rule for a version text that names a folder, a record member or a bad-version entry:
// 1 to 64 ASCII letters, digits, '+', '-' and '.', not beginning with '.'.
#pragma once

#include <string_view>

namespace vostrel::common {

constexpr bool is_valid_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.front() == '.') return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace vostrel::common
