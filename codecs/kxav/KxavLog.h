/*
 * KxavLog.h - kxav's own diagnostics. A plug-in cannot reach the host's log
 * library, so every refusal and library failure becomes one line
 * "kxav: ..." on standard error; on Windows the same line also goes to the
 * debugger (OutputDebugStringA), where a host without a console sees it.
 */
#ifndef KXAV_LOG_H
#define KXAV_LOG_H

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kxav {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void Log(const char* fmt, ...) {
    char line[512];
    std::va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string text = "kxav: ";
    text += line;
    text += '\n';
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(text.c_str());
#endif
}

/* FFmpeg's own text for an error code (av_err2str is a C-only macro). */
inline std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(err, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "error %d", err);
    return buf;
}

}  // namespace kxav

#endif
