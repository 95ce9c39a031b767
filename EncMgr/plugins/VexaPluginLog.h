/*
 * VexaPluginLog.h - a plug-in's diagnostics, into the log of the process
 * that loaded it. Header-only, beside VexaPlugin.h; needs nothing to link
 * (natively the dynamic loader's dlopen/dlsym, part of the C library).
 *
 * The manager writes its lines through the log library Vexa_Log.dll
 * (natively libVexa_Log.so), which it imports, so the library is in the
 * process whenever the manager is. A plug-in does not link the log library:
 * at every line it looks it up among the modules already loaded, and
 *   - on Windows: GetModuleHandleW(L"Vexa_Log.dll"), then its ordinal 1,
 *     LogMessage, stdcall, taking one wide (UTF-16) text;
 *   - natively: dlopen("libVexa_Log.so", RTLD_NOLOAD), then dlsym
 *     "LogMessage" (the reference is dropped again right after the call).
 * A line goes there as "MODULE: TEXT\r\n" (the module name first, the line
 * end as the manager's lines have it), TEXT taken as UTF-8. Only when the
 * process has no log library (a plug-in driven by a checker or a test of
 * its own) does the line go to standard error instead, "MODULE: TEXT\n",
 * and on Windows to the debugger too (OutputDebugStringA).
 *
 * One call is one line: a trailing line end in TEXT is dropped (libraries'
 * own messages often carry one), and a line is cut at
 * VEXA_PLUGIN_LOG_MAX bytes. Safe to call from any thread, and from a
 * plug-in's callbacks at any time; it allocates nothing.
 *
 *   VexaPluginLog("kxmine", "cannot store %dx%d video", w, h);
 *
 * Plain C99 and C++.
 */
#ifndef VEXA_PLUGIN_LOG_H
#define VEXA_PLUGIN_LOG_H

#include "VexaTypes.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The longest line, in bytes of UTF-8, its line end included. */
#define VEXA_PLUGIN_LOG_MAX 1024

/* The log library's LogMessage (ordinal 1 of Vexa_Log.dll). */
typedef void (VEXA_CALL *VexaLogMessageFn)(const VexaChar* pszText);

/* UTF-8 to zero-terminated UTF-16 in out (room for cap units, cap >= 1).
 * Malformed bytes become U+FFFD; the text is cut where it would not fit. */
static inline void VexaPluginLogWiden(const char* in, VexaChar* out, size_t cap) {
    const unsigned char* s = (const unsigned char*)in;
    size_t n = 0;
    while (*s && n + 1 < cap) {
        uint32_t c = *s++;
        int more = 0;
        uint32_t min = 0;
        if (c >= 0xF0 && c < 0xF8) { more = 3; c &= 0x07; min = 0x10000; }
        else if (c >= 0xE0) { more = c < 0xF0 ? 2 : -1; c &= 0x0F; min = 0x800; }
        else if (c >= 0xC0) { more = 1; c &= 0x1F; min = 0x80; }
        else if (c >= 0x80) more = -1;
        if (more < 0) { out[n++] = (VexaChar)0xFFFD; continue; }
        for (; more > 0; --more, ++s) {
            if ((*s & 0xC0) != 0x80) break;
            c = (c << 6) | (*s & 0x3F);
        }
        if (more > 0 || c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        if (c >= 0x10000) {
            if (n + 2 >= cap) break;
            c -= 0x10000;
            out[n++] = (VexaChar)(0xD800 + (c >> 10));
            out[n++] = (VexaChar)(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = (VexaChar)c;
        }
    }
    out[n] = 0;
}

/* Hands one finished line (its "\r\n" included) to the process's log
 * library; returns 0 when the process has none. */
static inline int VexaPluginLogToLibrary(const char* pszLine) {
    VexaChar wide[VEXA_PLUGIN_LOG_MAX];
#if defined(_WIN32)
    HMODULE hLog = GetModuleHandleW(L"Vexa_Log.dll");
    VexaLogMessageFn pfn;
    FARPROC proc;
    if (!hLog) return 0;
    proc = GetProcAddress(hLog, MAKEINTRESOURCEA(1));
    if (!proc) return 0;
    memcpy(&pfn, &proc, sizeof pfn);
    VexaPluginLogWiden(pszLine, wide, VEXA_PLUGIN_LOG_MAX);
    pfn(wide);
    return 1;
#else
    void* hLog = dlopen("libVexa_Log.so", RTLD_LAZY | RTLD_NOLOAD);
    VexaLogMessageFn pfn;
    void* sym;
    if (!hLog) return 0;
    sym = dlsym(hLog, "LogMessage");
    if (!sym) {
        dlclose(hLog);
        return 0;
    }
    memcpy(&pfn, &sym, sizeof pfn);
    VexaPluginLogWiden(pszLine, wide, VEXA_PLUGIN_LOG_MAX);
    pfn(wide);
    dlclose(hLog);
    return 1;
#endif
}

/* One line "MODULE: TEXT", TEXT formatted as vsnprintf does. */
static inline void VexaPluginLogV(const char* pszModule, const char* pszFormat, va_list ap) {
    char line[VEXA_PLUGIN_LOG_MAX];
    size_t n;
    int w = snprintf(line, sizeof line - 2, "%s: ", pszModule ? pszModule : "plug-in");
    n = w < 0 ? 0 : (size_t)w < sizeof line - 2 ? (size_t)w : sizeof line - 3;
    w = vsnprintf(line + n, sizeof line - 2 - n, pszFormat ? pszFormat : "", ap);
    if (w > 0) n += (size_t)w < sizeof line - 2 - n ? (size_t)w : sizeof line - 3 - n;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n] = '\r';
    line[n + 1] = '\n';
    line[n + 2] = 0;
    if (VexaPluginLogToLibrary(line)) return;
    line[n] = '\n';
    line[n + 1] = 0;
    fputs(line, stderr);
    fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(line);
#endif
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
static inline void VexaPluginLog(const char* pszModule, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    VexaPluginLogV(pszModule, pszFormat, ap);
    va_end(ap);
}

#ifdef __cplusplus
}
#endif

#endif /* VEXA_PLUGIN_LOG_H */
