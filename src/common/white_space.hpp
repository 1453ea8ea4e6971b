// Unicode white space (the White_Space property: ASCII tab to carriage return and space, NEL,
// no-break space and the wider spaces and separators) in text the program reads from its own
// record files and from catalogs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::common {

bool is_unicode_white_space(char32_t c);

// The pieces of UTF-8 text between runs of white space, none of them empty. Bytes that are not
// valid UTF-8 stay inside the piece they are in.
std::vector<std::string> split_at_white_space(std::string_view text);

// True when some code point of the UTF-8 text is not white space; bytes that are not valid UTF-8
// count as content.
bool has_non_white_space(std::string_view text);

// The text without the white space at both ends. Bytes that are not valid UTF-8 are content.
std::string_view trim_white_space(std::string_view text);

}  // namespace vostrel::common
