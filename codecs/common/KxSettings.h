/*
 * KxSettings.h - the codec plug-ins' side of the per-file settings
 * (VexaPrepareSettings, VexaPlugin.h): the pending text of each target,
 * kept per thread, and the parsing of keys and values.
 *
 * VexaPrepareSettings checks the whole text and keeps it for the calling
 * thread; the revise and create callbacks that follow on that thread read
 * it back (Pending) and apply it; the clearing call drops it. The pending
 * texts are plain pointers in thread-local storage: nothing with a
 * destructor lives there, so a thread that outlives the plug-in's unloading
 * runs none of its code.
 *
 * Header-only; each module carries its own copy.
 */
#ifndef KX_SETTINGS_H
#define KX_SETTINGS_H

#include "VexaPlugin.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kx {

/* One "key=value" line, as the manager hands it (first segment removed). */
struct Setting {
    std::string key;
    std::string value;
};

/* Splits the manager's text; lines without '=' keep an empty value and a
 * key that is the whole line (the manager refuses those before). */
inline std::vector<Setting> SplitSettings(const char* text) {
    std::vector<Setting> out;
    if (!text) return out;
    std::string s(text);
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                out.push_back(Setting{line, std::string()});
            else
                out.push_back(Setting{line.substr(0, eq), line.substr(eq + 1)});
        }
        at = end + 1;
    }
    return out;
}

/* The pending texts of the calling thread, one per target (1..3). */
class PendingSettings {
public:
    /* Keeps a copy of text for target (null clears). */
    static void Set(int32_t target, const char* text) {
        if (target < 1 || target > 3) return;
        std::string*& slot = Slots()[target];
        delete slot;
        slot = text ? new std::string(text) : nullptr;
    }
    /* The calling thread's pending settings for target (empty: none). */
    static std::vector<Setting> Get(int32_t target) {
        if (target < 1 || target > 3) return {};
        const std::string* slot = Slots()[target];
        return slot ? SplitSettings(slot->c_str()) : std::vector<Setting>();
    }

private:
    static std::string** Slots() {
        static thread_local std::string* slots[4] = {nullptr, nullptr, nullptr, nullptr};
        return slots;
    }
};

/* ---- Values --------------------------------------------------------------- */

/* A whole decimal integer within [lo, hi]. */
inline bool ParseInt(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
    if (s.empty() || s.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* A finite decimal number within [lo, hi]. */
inline bool ParseNumber(const std::string& s, double lo, double hi, double* out) {
    if (s.empty() || s.size() > 32) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* A bit rate in bits per second, with an optional k (1000) or M (1000000)
 * suffix, fractions allowed before a suffix ("2.5M"); 1 ... 2^31-1. */
inline bool ParseBitrate(const std::string& s, int32_t* out) {
    if (s.empty()) return false;
    double scale = 1.0;
    std::string num = s;
    const char last = s.back();
    if (last == 'k' || last == 'K') {
        scale = 1e3;
        num.pop_back();
    } else if (last == 'M' || last == 'm') {
        scale = 1e6;
        num.pop_back();
    }
    double v = 0;
    if (!ParseNumber(num, 0.0, 2147483647.0, &v)) return false;
    v *= scale;
    if (!(v >= 1.0 && v <= 2147483647.0)) return false;
    *out = static_cast<int32_t>(std::lround(v));
    return true;
}

/* One of the names in a null-terminated list. */
inline bool OneOf(const std::string& s, const char* const* names) {
    for (; *names; ++names)
        if (s == *names) return true;
    return false;
}

/* A library's own options, "a=b:c=d" (':' between pairs, the first '=' of a
 * pair between its name and its value). False for an empty name or a pair
 * without '='. */
inline bool SplitOptions(const std::string& s, std::vector<std::pair<std::string, std::string>>* out) {
    out->clear();
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find(':', at);
        if (end == std::string::npos) end = s.size();
        const std::string pair = s.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        out->emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        at = end + 1;
    }
    return !out->empty();
}

}  // namespace kx

#endif
