// qzenc's audio plan against the library's converter: the number of samples
// qzenc predicts for each write (to tell a write that converts to nothing
// from a failed one) is the number the converter makes, write by write, and
// the seamless block size converts to the same whole number of samples at
// every write, with no carried fraction building up.
#include "AudioPlan.h"
#include "EncMgr/convert/AudioResampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct RateCase {
    int32_t nSrcRate, nDstRate, nSrcChannels, nDstChannels;
};

const RateCase kRateCases[] = {
    {48000, 44100, 2, 2}, {48000, 8000, 2, 2}, {44100, 48000, 2, 2}, {48000, 44100, 1, 1}, {44100, 48000, 1, 2},
    {48000, 8000, 2, 1},  {22050, 22050, 1, 2}, {22050, 22050, 2, 1}, {48000, 48000, 2, 2}, {11025, 96000, 1, 1},
    {8000, 192000, 2, 2}, {96000, 1000, 1, 2},
    // Three to eight channels: kept frame by frame, or mixed down.
    {48000, 44100, 6, 6}, {22050, 44100, 3, 3},  {44100, 48000, 8, 8}, {48000, 44100, 6, 2}, {44100, 48000, 8, 1},
    {48000, 48000, 6, 2}, {48000, 8000, 5, 2},
};

// Reads everything the converter holds; returns the sample count.
int64_t Drain(AudioResampler& r) {
    std::vector<int16_t> out(65536);
    int64_t n = 0;
    for (int32_t got; (got = r.Read(out.data(), static_cast<int32_t>(out.size()))) > 0;) n += got;
    return n;
}

TEST(QzencAudioPlan, PredictedCountsEqualTheConvertersWriteByWrite) {
    // Block sizes of every kind: single frames, odd ones, the seamless sizes
    // and a pseudo-random run.
    std::vector<int64_t> blocks = {1, 1, 2, 3, 1, 7, 960, 1024, 1029, 1026, 5, 1, 4096, 13};
    uint32_t seed = 7;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 1664525u + 1013904223u;
        blocks.push_back(1 + (seed >> 8) % 3000);
    }
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE(std::to_string(c.nSrcRate) + " -> " + std::to_string(c.nDstRate) + ", " +
                     std::to_string(c.nSrcChannels) + " -> " + std::to_string(c.nDstChannels) + " ch");
        AudioResampler r(c.nSrcChannels, c.nDstChannels, c.nSrcRate, c.nDstRate, 4096);
        qz::ConvertedCount predicted(c.nSrcRate, c.nDstRate, c.nSrcChannels, c.nDstChannels);
        std::vector<int16_t> in;
        int i = 0;
        for (int64_t frames : blocks) {
            in.assign(static_cast<size_t>(frames * c.nSrcChannels), static_cast<int16_t>(100 * (i % 7)));
            r.Feed(in.data(), static_cast<int32_t>(in.size()));
            ASSERT_EQ(Drain(r), predicted.Next(frames)) << "write " << i << " of " << frames << " frames";
            ++i;
        }
    }
}

TEST(QzencAudioPlan, SeamlessBlocksConvertToTheSameWholeCountEveryTime) {
    const struct {
        int32_t nSrcRate, nDstRate;
        int64_t nBlock;   // the multiple of S / gcd(S, T) nearest 1024
        bool bSeamless;   // false: S / gcd(S, T) is above the bound, 1024 with a note
    } cases[] = {
        {48000, 44100, 960, true},  {44100, 48000, 1029, true}, {48000, 8000, 1026, true},
        {48000, 48000, 1024, true}, {8000, 48000, 1024, true},  {96000, 44100, 960, true},
        {44100, 22050, 1024, true}, {32000, 44100, 960, true},  {48000, 47999, 1024, false},
        {44100, 8000, 882, true},   {44100, 48001, 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nSrcRate) + " -> " + std::to_string(c.nDstRate));
        std::string note;
        const int64_t block = qz::SeamlessAudioBlock(c.nSrcRate, c.nDstRate, &note);
        EXPECT_EQ(block, c.nBlock);
        EXPECT_EQ(note.empty(), c.bSeamless) << note;
        if (!c.bSeamless) continue;
        // Every write makes exactly block * T / S frames of two channels.
        AudioResampler r(2, 2, c.nSrcRate, c.nDstRate, 4096);
        std::vector<int16_t> in(static_cast<size_t>(2 * block), 1000);
        const int64_t each = 2 * block * c.nDstRate / c.nSrcRate;
        for (int i = 0; i < 300; ++i) {
            r.Feed(in.data(), static_cast<int32_t>(in.size()));
            ASSERT_EQ(Drain(r), each) << "write " << i;
        }
        EXPECT_NEAR(r.GetCarry(), 0.0, 1e-6);
    }
}

}  // namespace
