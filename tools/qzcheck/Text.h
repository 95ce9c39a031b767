// Text.h - small text helpers of the checker: UTF-8 <-> wide on Windows,
// printf into a std::string, FourCC texts and wide descriptor fields.
#ifndef QZCHECK_TEXT_H
#define QZCHECK_TEXT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "VexaTypes.h"

namespace qz {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

#if defined(_WIN32)
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
#endif

// A FourCC as it is written: its four characters when every one is
// printable (trailing spaces kept), else 0xHHHHHHHH.
inline bool FourCCPrintable(VexaFourCC f) {
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (f >> (8 * i)) & 0xFFu;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}
inline std::string FourCCText(VexaFourCC f) {
    if (!FourCCPrintable(f)) return Format("0x%08X", static_cast<unsigned>(f));
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xFFu));
    return s;
}
// The FourCC as part of a test name: printable, spaces cut off the end and
// other spaces as '_'.
inline std::string FourCCLabel(VexaFourCC f) {
    std::string s = FourCCText(f);
    while (s.size() > 1 && s.back() == ' ') s.pop_back();
    for (char& c : s)
        if (c == ' ' || c == '.' || c == ':') c = '_';
    return s;
}

// A wide field of a descriptor as UTF-8 (ASCII kept, the rest as '?'),
// read up to its terminator or the field's end.
inline std::string FieldText(const VexaChar* field, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && field[i]; ++i) {
        const uint32_t c = static_cast<uint16_t>(field[i]);
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}
inline bool FieldTerminated(const VexaChar* field, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (field[i] == 0) return true;
    return false;
}

// The part of a path after its last separator.
inline std::string BaseName(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace qz

#endif
