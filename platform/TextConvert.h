// Conversion between the 16-bit (UTF-16) texts used above the platform layer
// and UTF-8, for file names on POSIX systems and for log records.
#ifndef VEXA_TEXT_CONVERT_H
#define VEXA_TEXT_CONVERT_H

#include <cstdint>
#include <string>

#include "VexaTypes.h"

namespace textconv {

// UTF-16 to UTF-8; a lone surrogate is encoded as it stands.
inline std::string ToUtf8(const VexaChar* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint16_t>(s[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            const uint32_t d = static_cast<uint16_t>(s[i + 1]);
            if (d >= 0xDC00 && d < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            }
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

inline std::string ToUtf8(const VexaChar* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return ToUtf8(s, n);
}

// UTF-8 to UTF-16; a malformed sequence yields what its bits give.
inline std::basic_string<VexaChar> FromUtf8(const char* s) {
    std::basic_string<VexaChar> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (p && *p) {
        uint32_t c = *p++;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= (0x3Fu >> extra);
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<VexaChar>(0xD800 + (c >> 10)));
            out.push_back(static_cast<VexaChar>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<VexaChar>(c));
        }
    }
    return out;
}

}  // namespace textconv

#endif
