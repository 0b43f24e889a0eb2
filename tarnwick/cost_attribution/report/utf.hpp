// Conversions between the UTF-8 of plain C++ text and the UTF-32 of the report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::report {

// Appends code units of any width (ASCII bytes, UCS-1/2/4) as characters of
// `out`, in place: a range append would build a temporary string first.
template <typename Char, typename CodeUnit>
void append_widened(std::basic_string<Char>& out, const CodeUnit* first, const CodeUnit* last) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(last - first));
    std::copy(first, last, out.begin() + static_cast<std::ptrdiff_t>(start));
}

// Appends well-formed UTF-8 (surrogate code points encoded as three bytes are
// kept as they are) as UTF-32.
void append_utf8(std::u32string& out, std::string_view utf8);

// The UTF-8 of a UTF-32 text.
std::string utf8_from_utf32(std::u32string_view text);

}  // namespace tarnwick::report
