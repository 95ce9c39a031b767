/*
 * KxavLog.h - kxav's own diagnostics. Every refusal and library failure
 * becomes one line "kxav: ..." in the host process's log library, the one
 * the manager writes to (VexaPluginLog.h); standard error only when the
 * process has none.
 */
#ifndef KXAV_LOG_H
#define KXAV_LOG_H

#include "VexaPluginLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace kxav {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void Log(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    VexaPluginLogV("kxav", fmt, ap);
    va_end(ap);
}

/* FFmpeg's own text for an error code (av_err2str is a C-only macro). */
inline std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(err, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "error %d", err);
    return buf;
}

}  // namespace kxav

#endif
