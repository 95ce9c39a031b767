// AudioPlan.cpp - audio write sizes and the library's converted counts.
#include "AudioPlan.h"

#include <cmath>

namespace qz {

namespace {

// Euclid's algorithm. The one caller passes two positive rates, so the result is at least 1 and
// can be divided by.
int64_t Gcd(int64_t a, int64_t b) {
    while (b != 0) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

int64_t SeamlessAudioBlock(int32_t srcRate, int32_t dstRate, std::string* note) {
    if (srcRate <= 0 || dstRate <= 0) return kDefaultAudioBlock;
    const int64_t base = srcRate / Gcd(srcRate, dstRate);
    if (base > kMaxSeamlessBlock) {
        if (note)
            *note = "no seamless audio block for " + std::to_string(srcRate) + " -> " + std::to_string(dstRate) +
                    " Hz (it would be " + std::to_string(base) + " sample frames); writing blocks of " +
                    std::to_string(kDefaultAudioBlock) + ", which moves samples by up to a sample period";
        return kDefaultAudioBlock;
    }
    // Adding half of base rounds to the nearest multiple. For 44100 to 48000 the gcd is 300 and
    // base 147, so k = 1097 / 147 = 7 and the block is 1029 sample frames.
    int64_t k = (kDefaultAudioBlock + base / 2) / base;
    if (k < 1) k = 1;
    return k * base;
}

ConvertedCount::ConvertedCount(int32_t srcRate, int32_t dstRate, int32_t srcChannels, int32_t dstChannels)
    : m_nSrcRate(srcRate), m_nDstRate(dstRate), m_nSrcChannels(srcChannels), m_nDstChannels(dstChannels) {}

int64_t ConvertedCount::Next(int64_t nFrames) {
    const int64_t nCount = nFrames * m_nSrcChannels;  // samples handed over
    if (nCount <= 0) return 0;
    // Pairs the library does not convert are refused when the file is made.
    const int32_t S = m_nSrcChannels, D = m_nDstChannels;
    if (S < 1 || S > 8 || D < 1 || D > 8 || !(S == D || (S == 1 && D == 2) || (S > D && D <= 2))) return 0;
    if (S == D && m_nSrcRate == m_nDstRate) return nCount;
    // The channel stage: one channel doubled, or each frame mixed down to
    // one or two (two averaged into one); equal counts stay as they are.
    int64_t n = nCount;
    if (S != D) n = S == 1 ? 2 * nCount : nFrames * D;
    const double r = static_cast<double>(m_nSrcRate) / static_cast<double>(m_nDstRate);
    const double exact = (m_dCarry + static_cast<double>(n)) / r + 0.5;
    int64_t m = exact >= 9.0e15 ? static_cast<int64_t>(9.0e15) : exact < 0 ? 0 : static_cast<int64_t>(exact);
    if (m_nSrcRate != m_nDstRate) m -= m % D;  // whole output frames
    m_dCarry = (static_cast<double>(n) - static_cast<double>(m) * r) + m_dCarry;
    return m;
}

}  // namespace qz
