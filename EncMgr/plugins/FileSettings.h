// A file's settings text, split by target: the host's "video.KEY=value",
// "audio.KEY=value" and "format.KEY=value" lines, each target's lines with
// the first segment taken off, as its plug-in's VexaPrepareSettings takes
// them.
#ifndef VEXA_FILE_SETTINGS_H
#define VEXA_FILE_SETTINGS_H

#include <string>

#include "VexaPlugin.h"

struct FileSettings {
    // Each target's lines, '\n' between them, no blank line; empty when the
    // host gave that target nothing.
    std::string video;
    std::string audio;
    std::string format;
    // The host's first line for each target, for the log lines that refuse
    // a target's settings as a whole.
    std::string firstVideo;
    std::string firstAudio;
    std::string firstFormat;

    // Splits pszSettings (UTF-8, lines ending in "\n" or "\r\n", blank lines
    // ignored; null is an empty text). Returns false, with one log line
    // naming the key and the value, for a line without '=' or with an empty
    // key, and for a key whose first segment names no target.
    bool Parse(const char* pszSettings);

    // The first line of a format text whose key starts with pszStream
    // ("video." or "audio."), or empty.
    std::string FormatLineFor(const char* pszStream) const;
};

// Logs "PluginMgr::Create setting [KEY] = [VALUE] REASON." for one host
// line (KEY=VALUE, as the host wrote it), pszReason a wide text.
void LogSettingLine(const std::string& line, const VexaChar* pszReason);

#endif
