/*
 * KxText.h - text helpers shared by this project's plug-ins and the sample
 * host: UTF-16 (VexaChar) to UTF-8, for file names on POSIX systems, log
 * lines and printing catalogue texts.
 */
#ifndef KX_TEXT_H
#define KX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "VexaTypes.h"

namespace kx {

/* UTF-16 to UTF-8, up to the terminator or `width` characters, whichever
 * comes first (fixed-width text fields need not be terminated); unpaired
 * surrogates become U+FFFD. */
inline std::string Utf16ToUtf8(const VexaChar* s, size_t width = static_cast<size_t>(-1)) {
    std::string out;
    for (size_t i = 0; s && i < width && s[i]; ++i) {
        uint32_t c = static_cast<uint16_t>(s[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < width && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace kx

#endif
