// Percent-decoding of URL parts and request paths: "%" and two hex digits become that byte.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::common {

// Decodes the bytes; a "%" not followed by two hex digits stays as it is. The result may not be
// valid UTF-8 (see replace_invalid_utf8).
std::string percent_decode(std::string_view text);

}  // namespace vostrel::common
