// Sample-rate and channel converter for interleaved signed 16-bit PCM.
//
// Each fed buffer is converted as one piece by linear interpolation in double
// precision; the last input frame (the last two samples with one or two
// channels) and a fractional output position carry over from one feed to the
// next so that consecutive buffers join without a seam.
//
// Channel counts it converts (Converts()), the channel stage coming first:
//   - equal counts, 1 to 8: each channel's rate is converted by itself;
//   - 1 to 2: the one channel is taken for both;
//   - 2 to 1: each sample halved (truncating toward zero), then the two added;
//   - 3 to 8 channels to 2 or 1: mixed down frame by frame in the order of
//     WAVE_FORMAT_EXTENSIBLE's default masks (3 = L R C, 4 = L R BL BR,
//     5 = L R C BL BR, 6 = L R C LFE BL BR, 7 = L R C LFE BC SL SR,
//     8 = L R C LFE BL BR SL SR) with the ITU-R BS.775 coefficients: left
//     = L + 0.7071 C + 0.7071 (each left surround or back), right likewise,
//     a back centre at 0.5 into both, the LFE left out; one channel is
//     0.7071 (left + right). Coefficients have 14 fraction bits, each sum is
//     rounded and held to the 16-bit range (a loud mix saturates, it never
//     wraps around).
// A converter for any other pair (1 to 3, 2 to 5, 3 to 4, 0 or more than 8)
// stores nothing: the media file refuses such pairs before making one.
#pragma once

#include <stdint.h>

#include <memory>

class AudioResampler {
public:
    // Most channels a frame may have.
    static constexpr int32_t kMaxChannels = 8;
    // Does a converter from nSrcChannels to nDstChannels make audio?
    static bool Converts(int32_t nSrcChannels, int32_t nDstChannels);

    AudioResampler(int32_t nSrcChannels, int32_t nDstChannels, int32_t nSrcRate, int32_t nDstRate,
                   int32_t nCapacity);
    ~AudioResampler();

    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Converts nCount input samples and appends the result to the store.
    // Returns the number of samples held afterwards.
    int32_t Feed(const int16_t* pIn, int32_t nCount);
    // Moves up to nMax held samples to pDest; returns how many were moved.
    int32_t Read(int16_t* pDest, int32_t nMax);
    int32_t GetAvailable() const { return m_nCount; }

    // What a Feed of nCount samples would do now, without doing it: the
    // samples it would append (bounded to the int32 range), and its size
    // estimate, which decides whether the store grows first.
    int32_t GetOutputFor(int32_t nCount) const;
    int32_t GetEstimateFor(int32_t nCount) const;
    int32_t GetSrcChannels() const { return m_nSrcChannels; }

    // State as seen from outside, for checks.
    double GetCarry() const { return m_dCarry; }
    // The work buffer is always a page longer than the capacity, so both
    // history samples are held even with a capacity of one sample (zero
    // until a conversion sets them; a feed converted where it lies may set
    // them without growing the arrays).
    int16_t GetHistory(int32_t nIndex) const { return m_pWorkBuf[nIndex == 0 ? 0 : 1]; }
    int32_t GetCapacity() const { return m_nCapacity; }

private:
    // Positions and weights of one feed shape: output i (a sample, or a frame
    // with two target channels) interpolates between s[pIndex[i]] and the
    // sample one position (one frame) further on with weight pWeight[i].
    // They depend only on the channel-converted input length n and the output
    // count m, so a stream of equal feeds reuses them.
    struct RateTable {
        int32_t nN = -1;
        int32_t nM = -1;
        int32_t nEntries = 0;
        int32_t nAlloc = 0;
        uint32_t nLastUse = 0;
        std::unique_ptr<int32_t[]> pIndex;
        std::unique_ptr<double[]> pWeight;
    };
    enum {
        kTableSlots = 4,           // shapes kept; a steady stream alternates between two or three
        // Entries all slots together hold (12 MiB); one table may take all of
        // them. A feed with more entries is worked through in chunks instead.
        kMaxCachedEntries = 1 << 20,
        kChunkEntries = 4096
    };

    // The sizes of one feed of nCount samples, as Feed works them out.
    struct FeedShape {
        int32_t nEstimate;   // e: twice the samples nCount makes at the target rate
                             // (a mixdown of three to eight channels: twice what
                             // its mixed samples make)
        bool bPassThrough;   // equal channels and rates: copied as it is
        int64_t nN;          // channel-converted input length (whole frames
                             // with three to eight equal channels)
        int32_t nM;          // output count of a conversion
        int64_t nProduced;   // samples appended to the store
        int64_t nWorkNeed;   // work buffer a conversion in place needs
    };
    FeedShape Shape(int32_t nCount) const;

    int32_t Convert(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable);
    // The same conversion, reading the input where it lies instead of
    // copying it into the work buffer. ConvertCopied: every feed whose
    // channel stage copies (see Feed). ConvertInPlace: the others whose
    // input alone would need the work buffer to grow beyond the default
    // capacity.
    // pTable: the feed's positions and weights when they could be cached.
    int32_t ConvertCopied(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable);
    int32_t ConvertInPlace(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable);
    // Three to eight equal channels at different rates: output frame i
    // blends two input frames as two channels do, every channel with the
    // same weight; the input is read where it lies, the frame before it is
    // m_Frame.
    int32_t ConvertFrames(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable);
    // What ends Convert and ConvertCopied, from the channel-converted samples
    // s[0] ... s[n - 1] (with one channel kept for two, bDoubled, the nCount
    // source samples): after a rate stage with two target channels, the
    // last output frame of the nM outputs at pOut is the last input frame;
    // the carry moves on by this feed; the history keeps the last two
    // samples.
    void EndConversion(const int16_t* s, int32_t nCount, int32_t n, int32_t nM, bool bRateStage, bool bDoubled,
                       int16_t* pOut);
    const RateTable* PrepareTable(int32_t nN, int32_t nM, int32_t nEntries);
    static void ReleaseTable(RateTable& t);
    void Grow(int64_t nNewCapacity);

    std::unique_ptr<int16_t[]> m_pOutBuf;
    std::unique_ptr<int16_t[]> m_pWorkBuf;
    int32_t m_nCapacity;
    int32_t m_nCount;
    int32_t m_nSrcChannels;
    int32_t m_nDstChannels;
    int32_t m_nSrcRate;
    int32_t m_nDstRate;
    // The rate quotients every feed uses, divided once: r (source over
    // target) and its reverse, which scales the size estimate.
    double m_dRatio;
    double m_dEstimateScale;
    double m_dCarry;
    bool m_bConverts;
    int16_t m_Frame[kMaxChannels];  // last input frame of three to eight equal channels

    RateTable m_Tables[kTableSlots];
    uint32_t m_nTableClock;
    std::unique_ptr<int32_t[]> m_pChunkIndex;  // kChunkEntries each, for feeds too large to cache
    std::unique_ptr<double[]> m_pChunkWeight;
    std::unique_ptr<int16_t[]> m_pGather;      // 4 * kChunkEntries: the samples ConvertInPlace blends
};
