// The standard reason phrase of an HTTP status code, for messages that name a status.
#pragma once

#include <optional>
#include <string_view>

namespace vostrel::common {

// None for a code without a registered phrase.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace vostrel::common
