/*
 * KxPluginUtil.h - helpers that this project's plug-ins share (the sample
 * plug-ins in samples/ and the codec plug-ins in codecs/): catalogue texts,
 * picture sizes and the frame rate as the exact fraction a container
 * stores; KxText.h beside it converts texts. Not part of the plug-in
 * interface: a plug-in needs VexaPlugin.h alone.
 *
 * Header-only C++, built on VexaPlugin.h / VexaTypes.h alone, so each
 * plug-in module carries its own copy.
 */
#ifndef KX_PLUGIN_UTIL_H
#define KX_PLUGIN_UTIL_H

#include "VexaPlugin.h"
#include "KxText.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx {

/* Copies an ASCII text into a fixed wide field, cut to fit, zero-filled. */
inline void SetText(VexaChar* field, size_t width, const char* text) {
    size_t i = 0;
    for (; i + 1 < width && text[i]; ++i) field[i] = static_cast<VexaChar>(static_cast<unsigned char>(text[i]));
    for (; i < width; ++i) field[i] = 0;
}

/* Bytes of one YV12 picture of w x h (chroma planes rounded up). */
inline int64_t Yv12Size(int32_t w, int32_t h) {
    const int64_t cw = (static_cast<int64_t>(w) + 1) / 2, ch = (static_cast<int64_t>(h) + 1) / 2;
    return static_cast<int64_t>(w) * h + 2 * cw * ch;
}

/* True when the record's picture size can be written: 1..16384 a side. */
inline bool PictureSizeOk(int32_t w, int32_t h) { return w >= 1 && h >= 1 && w <= 16384 && h <= 16384; }

/* ---- Frame rate as an exact fraction ---------------------------------- */

struct Fraction {
    uint32_t num;
    uint32_t den;
};

/* The fraction a container stores for a frame rate: whole rates as n:1, the
 * NTSC family (29.97, 23.976, 59.94 ...) as n*1000:1001, anything else the
 * closest fraction with a denominator up to 1001 (continued fractions).
 * Rates within 0.001 count as equal, as the manager counts them. Returns
 * {0, 0} for a rate that is not positive or above 1000000. */
inline Fraction RateToFraction(double rate) {
    if (!(rate > 0.0) || rate > 1000000.0) return {0, 0};
    const double whole = std::floor(rate + 0.5);
    if (whole >= 1.0 && std::fabs(rate - whole) < 0.001) return {static_cast<uint32_t>(whole), 1};
    const double ntsc = std::floor(rate * 1.001 + 0.5);
    if (ntsc >= 1.0 && ntsc <= 4000000.0 && std::fabs(rate - ntsc * 1000.0 / 1001.0) < 0.001)
        return {static_cast<uint32_t>(ntsc) * 1000u, 1001u};
    // Continued fractions: convergents p/q until q would pass 1001.
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = rate;
    for (int i = 0; i < 32; ++i) {
        const double a = std::floor(x);
        if (a > 4.0e9) break;
        const uint64_t ai = static_cast<uint64_t>(a);
        const uint64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
        if (q2 > 1001 || p2 > 0xFFFFFFFFu) break;
        p0 = p1; q0 = q1; p1 = p2; q1 = q2;
        const double frac = x - a;
        if (frac < 1e-9) break;
        x = 1.0 / frac;
    }
    if (q1 == 0 || p1 == 0) return {0, 0};
    return {static_cast<uint32_t>(p1), static_cast<uint32_t>(q1)};
}

}  // namespace kx

#endif /* KX_PLUGIN_UTIL_H */
