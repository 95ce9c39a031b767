// A file's settings text, split by target.
#include "EncMgr/plugins/FileSettings.h"

#include <cstring>

#include "Vexa_Log.h"
#include "platform/TextConvert.h"

namespace {

// An empty string counts as blank too. Parse strips a trailing '\r' before it asks, so only spaces
// and tabs matter here.
bool IsBlank(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

// The separator goes in before each line but the first, so the text never ends in '\n'.
void Append(std::string& text, const std::string& line) {
    if (!text.empty()) text += '\n';
    text += line;
}

}  // namespace

void LogSettingLine(const std::string& line, const VexaChar* pszReason) {
    // Only the first '=' splits, so a value may hold more of them; a line without one is logged
    // whole as the key.
    const size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    const std::basic_string<VexaChar> wKey = textconv::FromUtf8(key.c_str());
    const std::basic_string<VexaChar> wValue = textconv::FromUtf8(value.c_str());
    LogPrintf(VEXA_TEXT("PluginMgr::Create setting [%ls] = [%ls] %ls."), wKey.c_str(), wValue.c_str(), pszReason);
}

// Clearing first lets one object be parsed again. On a false return the lines accepted before the
// bad one stay in the fields.
bool FileSettings::Parse(const char* pszSettings) {
    video.clear();
    audio.clear();
    format.clear();
    firstVideo.clear();
    firstAudio.clear();
    firstFormat.clear();
    if (!pszSettings) return true;
    struct Target {
        const char* pszName;
        std::string* pText;
        std::string* pFirst;
    };
    const Target targets[] = {{"video", &video, &firstVideo}, {"audio", &audio, &firstAudio},
                              {"format", &format, &firstFormat}};
    const char* p = pszSettings;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string line(p, n);
        p += n;
        if (*p == '\n') ++p;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (IsBlank(line)) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            LogSettingLine(line, VEXA_TEXT("is not a key=value pair"));
            return false;
        }
        // A dot counts only before the '='. "video.q=1.5" has its dot at 5 and '=' at 7, giving
        // "video" and "q=1.5"; in "q=1.5" the dot belongs to the value, so no target is found.
        // With no dot, npos exceeds eq.
        const size_t dot = line.find('.');
        const std::string first = dot < eq ? line.substr(0, dot) : std::string();
        const std::string rest = dot < eq ? line.substr(dot + 1) : std::string();
        const Target* target = nullptr;
        // A rest that starts with '=', as from "video.=3", has an empty key and is refused.
        if (!rest.empty() && rest[0] != '=')
            for (const Target& t : targets)
                if (first == t.pszName) target = &t;
        if (!target) {
            LogSettingLine(line, VEXA_TEXT("names no target (video., audio. or format.)"));
            return false;
        }
        // Must come before Append, since an empty text is what marks the target's first line.
        if (target->pText->empty()) *target->pFirst = line;
        Append(*target->pText, rest);
    }
    return true;
}

std::string FileSettings::FormatLineFor(const char* pszStream) const {
    const size_t n = std::strlen(pszStream);
    size_t at = 0;
    while (at < format.size()) {
        size_t end = format.find('\n', at);
        if (end == std::string::npos) end = format.size();
        // Matches only at line starts, and puts back the "format." that Parse took off, so the log
        // shows the host's own line.
        if (format.compare(at, n, pszStream) == 0) return "format." + format.substr(at, end - at);
        at = end + 1;
    }
    return std::string();
}
