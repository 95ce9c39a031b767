// Stand-in for the maker's log library: formats wide texts and appends them,
// one escaped UTF-8 line per call, to the file that VEXA_LOG_FILE names.
#define VEXA_LOG_BUILD 1
#include "Vexa_Log.h"
#include "platform/TextConvert.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#endif

namespace {

using WString = std::basic_string<VexaChar>;

void AppendAscii(WString& out, const char* s) {
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended where char
    // is signed.
    for (; *s; ++s) out.push_back(static_cast<VexaChar>(static_cast<unsigned char>(*s)));
}

// The width is a minimum: a body that already fills it is appended whole, never cut. Left
// alignment wins over zero padding, so zeros are never put after the digits.
void AppendPadded(WString& out, const WString& body, int width, bool left, bool zero) {
    int pad = width - static_cast<int>(body.size());
    if (pad <= 0) {
        out += body;
        return;
    }
    if (left) {
        out += body;
        out.append(static_cast<size_t>(pad), static_cast<VexaChar>(' '));
    } else if (zero && !body.empty() && body[0] == '-') {
        // The sign goes out ahead of the zeros: "-42" at width 6 has pad 3 and becomes "-00042",
        // not "000-42".
        out.push_back('-');
        out.append(static_cast<size_t>(pad), static_cast<VexaChar>('0'));
        out.append(body, 1, WString::npos);
    } else {
        out.append(static_cast<size_t>(pad), static_cast<VexaChar>(zero ? '0' : ' '));
        out += body;
    }
}

// Digits come out lowest first into buf and are then read back in reverse. The do-while makes 0
// print as "0". Sixteen places are enough for the bases used here: a 32-bit value needs at most 10
// decimal or 8 hex digits.
WString FormatUnsigned(uint32_t v, unsigned base, bool upper) {
    char buf[16];
    int n = 0;
    do {
        unsigned d = v % base;
        buf[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + (d - 10));
        v /= base;
    } while (v != 0);
    WString s;
    while (n > 0) s.push_back(static_cast<VexaChar>(buf[--n]));
    return s;
}

// Formats %d %i %u %x %X %c %s %ls %% with optional '-', '0' and a width.
// %s and %ls both take a wide text; a null text prints "(null)".
WString Format(const VexaChar* fmt, va_list ap) {
    WString out;
    if (!fmt) return out;
    for (const VexaChar* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        // Kept so that an unknown or cut-off conversion can be copied out from its '%' on.
        const VexaChar* start = p;
        ++p;
        bool left = false, zero = false;
        // Flags may come in any order and repeat. Leading zeros are used up here, so "%08d" gives
        // zero padding and width 8.
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        while (*p == 'l' || *p == 'h' || *p == 'w') ++p;
        WString body;
        switch (*p) {
        case 'd':
        case 'i': {
            int32_t v = va_arg(ap, int32_t);
            if (v < 0) {
                body.push_back('-');
                // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648
                // becomes 2147483648u, where -v would overflow int32_t.
                body += FormatUnsigned(0u - static_cast<uint32_t>(v), 10, false);
            } else {
                body = FormatUnsigned(static_cast<uint32_t>(v), 10, false);
            }
            break;
        }
        case 'u': body = FormatUnsigned(va_arg(ap, uint32_t), 10, false); break;
        case 'x': body = FormatUnsigned(va_arg(ap, uint32_t), 16, false); break;
        case 'X': body = FormatUnsigned(va_arg(ap, uint32_t), 16, true); break;
        case 'c': body.push_back(static_cast<VexaChar>(va_arg(ap, int))); break;
        case 's': {
            const VexaChar* s = va_arg(ap, const VexaChar*);
            if (s) body = s;
            else AppendAscii(body, "(null)");
            // Texts are padded with spaces only; this also keeps a text that starts with '-' from
            // being split as if it were a signed number.
            zero = false;
            break;
        }
        // This continue belongs to the outer loop, so a percent sign skips the padding below and
        // takes no argument.
        case '%': out.push_back('%'); continue;
        case 0:
            // A lone '%' at the end: keep it as written.
            out.append(start, static_cast<size_t>(p - start));
            // p already stands on the terminator; going round the loop again would step past it.
            return out;
        default:
            // Unknown conversion: copied through unchanged.
            out.append(start, static_cast<size_t>(p - start + 1));
            // No argument is taken, so the next known conversion reads the one that is still
            // waiting.
            continue;
        }
        AppendPadded(out, body, width, left, zero);
    }
    return out;
}

// UTF-8 with '\\', CR, LF and TAB escaped, so one call is one line.
std::string EncodeRecord(char kind, const WString& text) {
    const std::string utf8 = textconv::ToUtf8(text.data(), text.size());
    std::string out;
    out.reserve(utf8.size() + 4);
    out.push_back(kind);
    out.push_back(' ');
    for (char c : utf8) {
        switch (c) {
        // The backslash must be escaped too, or a text holding a backslash followed by 'n' would
        // read back as a line feed.
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c); break;
        }
    }
    // The only raw line feed in the record, which is what lets a reader split the file by lines.
    out.push_back('\n');
    return out;
}

// The destination is looked up and the file opened and closed on every call, so no handle is kept
// between calls and a changed variable takes effect at once.
void Emit(char kind, const WString& text) {
    const std::string record = EncodeRecord(kind, text);
#if defined(_WIN32)
    wchar_t path[1024];
    DWORD n = GetEnvironmentVariableW(L"VEXA_LOG_FILE", path, 1024);
    // n is 0 when the variable is unset or empty, and at least 1024 when the path does not fit;
    // both cases go on to the debugger output.
    if (n > 0 && n < 1024) {
        // Append access puts each write at the current end of the file, and the share flags let
        // others read, write or delete it meanwhile.
        HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
            CloseHandle(h);
        }
        // Once a file is named, a failed open drops the line rather than sending it elsewhere.
        return;
    }
    OutputDebugStringW(text.c_str());
#else
    const char* path = std::getenv("VEXA_LOG_FILE");
    if (path && *path) {
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            size_t off = 0;
            // write may take only part of the record, so the loop goes on from the first byte not
            // yet written.
            while (off < record.size()) {
                ssize_t w = ::write(fd, record.data() + off, record.size() - off);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            ::close(fd);
        }
        return;
    }
    // Skips the two-byte kind prefix; the text is still escaped and ends in a line feed.
    if (std::getenv("VEXA_LOG_STDERR")) std::fwrite(record.data() + 2, 1, record.size() - 2, stderr);
#endif
}

}  // namespace

// Both entry points are plain C to their callers: nothing may unwind out of
// them. A line that cannot be formatted or written for lack of memory is
// dropped.
extern "C" VEXA_LOG_API void VEXA_CALL LogMessage(const VexaChar* pszText) {
    try {
        WString text;
        // A null text is logged as an empty one, giving a record of just the "M " prefix.
        if (pszText) text = pszText;
        Emit('M', text);
    } catch (...) {
    }
}

extern "C" VEXA_LOG_API void LogPrintf(const VexaChar* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    WString text;
    bool bFormatted = false;
    try {
        text = Format(pszFormat, ap);
        bFormatted = true;
    } catch (...) {
    }
    va_end(ap);
    // The flag tells a failed format from one that gave an empty text, which is still logged.
    if (!bFormatted) return;
    try {
        Emit('P', text);
    } catch (...) {
    }
}
