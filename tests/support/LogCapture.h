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
#include "platform/TextConvert.h"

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

// Wide texts from UTF-8 and back, for building arguments and comparing with
// log records.
inline std::basic_string<VexaChar> W(const std::string& s) { return textconv::FromUtf8(s.c_str()); }
inline std::string U8(const VexaChar* s) { return textconv::ToUtf8(s); }

}  // namespace vexa_test

#endif
