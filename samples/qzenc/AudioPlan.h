// AudioPlan.h - how qzenc cuts audio into writes.
//
// The library converts each audio buffer as one piece and stretches its
// output to end exactly on the buffer's last input sample. A buffer whose
// length does not convert to a whole number of output samples therefore
// moves its samples by a fraction of a sample period, and a stream of such
// buffers warbles. A buffer of a whole multiple of S / gcd(S, T) source
// sample frames (S the source rate, T the target rate) converts to exactly
// k * T / gcd(S, T) frames, so such buffers join without any timing error.
#ifndef QZENC_AUDIOPLAN_H
#define QZENC_AUDIOPLAN_H

#include <cstdint>
#include <string>

namespace qz {

// Sample frames per write: the whole multiple of S / gcd(S, T) nearest to
// 1024 (at least one); when S / gcd(S, T) alone exceeds kMaxSeamlessBlock,
// 1024 (no seamless size; note says so).
constexpr int64_t kDefaultAudioBlock = 1024;
constexpr int64_t kMaxSeamlessBlock = 8192;
int64_t SeamlessAudioBlock(int32_t srcRate, int32_t dstRate, std::string* note);

// The number of samples the library's converter makes of each buffer, by
// the same arithmetic (double precision, the carried fraction of a sample,
// whole frames for two target channels), so qzenc can tell a write that
// returned 0 because it converted to nothing from one that failed.
class ConvertedCount {
public:
    ConvertedCount(int32_t srcRate, int32_t dstRate, int32_t srcChannels, int32_t dstChannels);
    // Samples (not frames) out for a buffer of nFrames source sample frames.
    int64_t Next(int64_t nFrames);

private:
    int32_t m_nSrcRate, m_nDstRate, m_nSrcChannels, m_nDstChannels;
    double m_dCarry = 0.0;
};

}  // namespace qz

#endif
