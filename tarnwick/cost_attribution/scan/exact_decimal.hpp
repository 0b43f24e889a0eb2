// Decimal text to double, where one correctly rounded operation gives it.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::scan {

// The double nearest a JSON number's text (-?digits[.digits][e[+-]digits]),
// when its significant digits make an integer below 2**53 and its power of
// ten is at most 22 either way: both are then exact doubles, and their one
// product or quotient is rounded as any correct reading rounds the text.
// Nothing for any other text, which a full reader then reads.
std::optional<double> exact_decimal(std::string_view text);

}  // namespace tarnwick::scan
