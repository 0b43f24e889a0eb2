// Conversions between the UTF-8 of plain C++ text and the UTF-32 of the report.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::report {

// Appends well-formed UTF-8 (surrogate code points encoded as three bytes are
// kept as they are) as UTF-32.
void append_utf8(std::u32string& out, std::string_view utf8);

// The UTF-8 of a UTF-32 text.
std::string utf8_from_utf32(std::u32string_view text);

}  // namespace tarnwick::report
