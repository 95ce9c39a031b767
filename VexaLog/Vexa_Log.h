/*
 * Vexa_Log.h - the log library that Vexa_EncMgr.dll writes its diagnostics
 * to. Both functions are imported by ordinal:
 *   1 LogMessage  one wide text, logged unchanged      (VEXA_CALL: callee pops)
 *   2 LogPrintf   a wide format text and its arguments (cdecl, variadic)
 * In formats, %s and %ls take a wide (VexaChar) text, %d a 32-bit signed
 * integer; %u, %x and %c (an int, printed as one code unit) and %% work too.
 * Line ends belong to the texts; nothing is added.
 *
 * This module is a stand-in for the maker's log library. Where its lines go:
 *   - VEXA_LOG_FILE names a file: each call appends one line, "M " for
 *     LogMessage or "P " for LogPrintf, then the text in UTF-8 with '\\',
 *     CR, LF and TAB escaped as \\ \r \n \t, then a line feed. Tests read it
 *     back exactly with the unescaping that VexaLogRecord.h gives.
 *   - otherwise the text goes to the debugger (OutputDebugStringW) on
 *     Windows, and to standard error elsewhere when VEXA_LOG_STDERR is set.
 */
#ifndef VEXA_LOG_H
#define VEXA_LOG_H

#include "VexaTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VEXA_LOG_BUILD)
#if defined(_WIN32)
#define VEXA_LOG_API
#else
#define VEXA_LOG_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define VEXA_LOG_API __declspec(dllimport)
#else
#define VEXA_LOG_API
#endif

VEXA_LOG_API void VEXA_CALL LogMessage(const VexaChar* pszText);
VEXA_LOG_API void LogPrintf(const VexaChar* pszFormat, ...);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_LOG_H */
