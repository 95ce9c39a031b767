// Test support: sends the log stand-in's output to a fresh temporary file
// and reads back every record exactly (kind and text, CR/LF/TAB included).
#ifndef VEXA_TEST_LOG_CAPTURE_H
#define VEXA_TEST_LOG_CAPTURE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VexaLogRecord.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vexa_test {

class LogCapture {
public:
    LogCapture() {
        static int serial = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("vexa_log_" + std::to_string(Pid()) + "_" + std::to_string(++serial) + ".txt");
        std::filesystem::remove(m_path);
#if defined(_WIN32)
        SetEnvironmentVariableW(L"VEXA_LOG_FILE", m_path.wstring().c_str());
#else
        setenv("VEXA_LOG_FILE", m_path.string().c_str(), 1);
#endif
    }
    ~LogCapture() {
#if defined(_WIN32)
        SetEnvironmentVariableW(L"VEXA_LOG_FILE", nullptr);
#else
        unsetenv("VEXA_LOG_FILE");
#endif
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record written since construction or the last Clear.
    std::vector<vexa::LogRecord> Records() const { return vexa::ReadLogFile(m_path.string()); }
    // Just the texts.
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& r : Records()) t.push_back(r.text);
        return t;
    }
    void Clear() {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }

private:
    static long Pid() {
#if defined(_WIN32)
        return static_cast<long>(GetCurrentProcessId());
#else
        return static_cast<long>(getpid());
#endif
    }
    std::filesystem::path m_path;
};

// A UTF-16 literal-free way to build VexaChar texts in tests: ASCII/UTF-8 in,
// VexaChar out (BMP only).
inline std::basic_string<VexaChar> W(const std::string& s) {
    std::basic_string<VexaChar> out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            i += 2;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            i += 1;
        }
        out.push_back(static_cast<VexaChar>(cp));
    }
    return out;
}

// VexaChar text to UTF-8 (BMP only), for comparing with log records.
inline std::string U8(const VexaChar* s) {
    std::string out;
    for (; s && *s; ++s) {
        uint32_t c = static_cast<uint16_t>(*s);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace vexa_test

#endif
