// Progress: qzenc's progress line on a terminal. With the input's length
// known it draws a bar with the share done, the elapsed time and an
// estimate of the time left; without it, the seconds of input read so far.
#pragma once

#include <cstdio>
#include <string>

namespace qz {

// "1:05" or "1:02:03" for a count of seconds (negative or absurd: "--:--").
inline std::string ClockText(double s) {
    if (!(s >= 0) || s > 360000.0) return "--:--";
    const long t = static_cast<long>(s + 0.5);
    char buf[32];
    if (t >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

// One progress line (without the leading carriage return): done seconds of
// input out of total (total <= 0: unknown), after elapsed seconds of work.
inline std::string ProgressLine(double done, double total, double elapsed) {
    char buf[160];
    if (total > 0) {
        double share = done / total;
        if (!(share >= 0)) share = 0;
        if (share > 1) share = 1;
        const int kWidth = 30;
        const int filled = static_cast<int>(share * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '-');
        const double left = share > 0.001 ? elapsed * (1.0 - share) / share : -1.0;
        std::snprintf(buf, sizeof buf, "[%s] %3d%%  %.1f/%.1f s  elapsed %s  left %s", bar.c_str(),
                      static_cast<int>(share * 100.0), done, total, ClockText(elapsed).c_str(), ClockText(left).c_str());
    } else {
        std::snprintf(buf, sizeof buf, "%.1f s of input  elapsed %s", done, ClockText(elapsed).c_str());
    }
    return buf;
}

}  // namespace qz
