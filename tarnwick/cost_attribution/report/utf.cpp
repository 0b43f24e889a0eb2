// UTF-8 <-> UTF-32 for text this module writes or was given as well-formed UTF-8.
#include "report/utf.hpp"

namespace tarnwick::report {

void append_utf8(std::u32string& out, std::string_view utf8) {
    const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = in + utf8.size();
    while (in < end) {
        const unsigned char lead = *in++;
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        const int continuation_count = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t code = lead & (0x3F >> continuation_count);
        for (int k = 0; k < continuation_count && in < end; ++k) {
            code = (code << 6) | (*in++ & 0x3F);
        }
        out.push_back(code);
    }
}

std::string utf8_from_utf32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char32_t code : text) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

}  // namespace tarnwick::report
