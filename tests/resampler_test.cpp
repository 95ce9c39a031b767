// Audio converter: worked cases, run on both the production converter and the
// plain reference, and a randomised sample-exact comparison of the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "EncMgr/convert/AudioResampler.h"
#include "tests/reference/ReferenceResampler.h"

namespace {

template <typename R>
std::vector<int16_t> FeedAndReadAll(R& rs, const std::vector<int16_t>& in) {
    rs.Feed(in.data(), static_cast<int32_t>(in.size()));
    std::vector<int16_t> out(static_cast<size_t>(rs.GetAvailable()));
    const int32_t nRead = rs.Read(out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(nRead, static_cast<int32_t>(out.size()));
    return out;
}

template <typename R>
class ResamplerCases : public ::testing::Test {};
using Implementations = ::testing::Types<AudioResampler, ReferenceResampler>;
TYPED_TEST_SUITE(ResamplerCases, Implementations);

TYPED_TEST(ResamplerCases, ZeroOrNegativeFeedChangesNothing) {
    TypeParam rs(1, 1, 48000, 44100, 0);
    std::vector<int16_t> in(1000, 1234);
    in[999] = -77;
    ASSERT_EQ(rs.Feed(in.data(), 1000), 919);
    const double dCarry = rs.GetCarry();
    for (int32_t nCount : {0, -1, -100000}) {
        EXPECT_EQ(rs.Feed(nullptr, nCount), 919);
        EXPECT_EQ(rs.GetAvailable(), 919);
        EXPECT_EQ(rs.GetCarry(), dCarry);
        EXPECT_EQ(rs.GetHistory(0), 1234);
        EXPECT_EQ(rs.GetHistory(1), -77);
        EXPECT_EQ(rs.GetCapacity(), 262144);
    }
}

TYPED_TEST(ResamplerCases, EqualRatesTable) {
    struct Case {
        int32_t nSrcCh, nDstCh, nRate;
        std::vector<int16_t> in, out;
    };
    const std::vector<Case> cases = {
        {2, 2, 44100, {1, -2, 32767, -32768, 5}, {1, -2, 32767, -32768, 5}},  // stored as it is
        {1, 1, 8000, {-32768, 0, 9}, {-32768, 0, 9}},
        {1, 2, 22050, {7, 8}, {7, 7, 8, 8}},
        {2, 1, 22050, {1, 1, -3, -3, 5}, {0, -2}},  // halved one by one; the unpaired 5 is dropped
        {2, 1, 22050, {-32768, -32768, 32767, 32767}, {-32768, 32766}},  // no clamp at equal rates
    };
    for (const Case& c : cases) {
        TypeParam rs(c.nSrcCh, c.nDstCh, c.nRate, c.nRate, 0);
        EXPECT_EQ(FeedAndReadAll(rs, c.in), c.out) << c.nSrcCh << "->" << c.nDstCh;
        EXPECT_EQ(rs.GetCarry(), 0.0);
    }
    // A pass-through leaves the history alone.
    TypeParam rs(2, 2, 44100, 44100, 0);
    FeedAndReadAll(rs, {9, 9, 9, 9});
    EXPECT_EQ(rs.GetHistory(0), 0);
    EXPECT_EQ(rs.GetHistory(1), 0);
}

// The channel table: which pairs of counts are converted. Any other pair
// stores nothing, whatever it is fed.
TYPED_TEST(ResamplerCases, PairsOutsideTheChannelTableStoreNothing) {
    for (int32_t src = -1; src <= 10; ++src) {
        for (int32_t dst = -1; dst <= 10; ++dst) {
            const bool bTable = src >= 1 && src <= 8 && dst >= 1 && dst <= 8 &&
                                (src == dst || (src == 1 && dst == 2) || (src >= 2 && dst <= 2 && dst < src));
            EXPECT_EQ(AudioResampler::Converts(src, dst), bTable) << src << "->" << dst;
            for (int32_t nRate : {44100, 48000}) {
                TypeParam rs(src, dst, 44100, nRate, 0);
                const std::vector<int16_t> in(4096, 1000);
                const int32_t nHeld = rs.Feed(in.data(), 4096);
                EXPECT_EQ(nHeld > 0, bTable) << src << "->" << dst << " at " << nRate << " Hz";
            }
        }
    }
}

// Three to eight channels mixed down at equal rates, frame by frame: the
// ITU-R BS.775 coefficients on the WAVE_FORMAT_EXTENSIBLE channel order,
// checked by hand (1000 -2000 3000 -4000 500 -600 700 -800 cut to the count:
// 5.1's left is 1000 + 0.7071 (3000 + 500), its LFE left out).
TYPED_TEST(ResamplerCases, DownmixTable) {
    const std::vector<int16_t> frame = {1000, -2000, 3000, -4000, 500, -600, 700, -800};
    struct Case {
        int32_t nSrcCh;
        std::vector<int16_t> stereo, mono;
    };
    const std::vector<Case> cases = {
        {3, {3121, 121}, {2293}},      // L R C
        {4, {3121, -4828}, {-1207}},   // L R BL BR
        {5, {293, 475}, {543}},        // L R C BL BR
        {6, {3475, -303}, {2243}},     // L R C LFE BL BR
        {7, {2947, 866}, {2696}},      // L R C LFE BC SL SR
        {8, {3970, -869}, {2193}},     // L R C LFE BL BR SL SR
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nSrcCh);
        // Two frames and a part frame, which is dropped.
        std::vector<int16_t> in(frame.begin(), frame.begin() + c.nSrcCh);
        in.insert(in.end(), frame.begin(), frame.begin() + c.nSrcCh);
        in.push_back(12345);
        TypeParam st(c.nSrcCh, 2, 48000, 48000, 0);
        std::vector<int16_t> want = c.stereo;
        want.insert(want.end(), c.stereo.begin(), c.stereo.end());
        EXPECT_EQ(FeedAndReadAll(st, in), want);
        EXPECT_EQ(st.GetCarry(), 0.0);
        TypeParam mo(c.nSrcCh, 1, 48000, 48000, 0);
        EXPECT_EQ(FeedAndReadAll(mo, in), (std::vector<int16_t>{c.mono[0], c.mono[0]}));
        // The LFE alone makes silence.
        if (c.nSrcCh == 6 || c.nSrcCh == 7 || c.nSrcCh == 8) {
            std::vector<int16_t> lfe(static_cast<size_t>(c.nSrcCh), 0);
            lfe[3] = 32767;
            EXPECT_EQ(FeedAndReadAll(st, lfe), (std::vector<int16_t>{0, 0}));
            EXPECT_EQ(FeedAndReadAll(mo, lfe), (std::vector<int16_t>{0}));
        }
        // Full scale on every channel saturates instead of wrapping around.
        for (int16_t v : {static_cast<int16_t>(32767), static_cast<int16_t>(-32768)}) {
            const std::vector<int16_t> loud(static_cast<size_t>(c.nSrcCh), v);
            EXPECT_EQ(FeedAndReadAll(st, loud), (std::vector<int16_t>{v, v}));
            EXPECT_EQ(FeedAndReadAll(mo, loud), (std::vector<int16_t>{v}));
        }
    }
}

// Three to eight equal channels at different rates: frames are blended as
// two channels' are, with a history of one frame. 22050 -> 44100 Hz, first
// feed (100 200 300) (200 400 600): every channel as one channel gives it.
TYPED_TEST(ResamplerCases, EqualChannelsConvertFrameByFrame) {
    TypeParam rs(3, 3, 22050, 44100, 0);
    EXPECT_EQ(FeedAndReadAll(rs, {100, 200, 300, 200, 400, 600, 7}),
              (std::vector<int16_t>{50, 100, 150, 100, 200, 300, 150, 300, 450, 200, 400, 600}));
    EXPECT_EQ(rs.GetCarry(), 0.0);
    EXPECT_EQ(rs.GetHistory(0), 400);
    EXPECT_EQ(rs.GetHistory(1), 600);
    // The next feed's first frame blends the last one with its own first.
    EXPECT_EQ(FeedAndReadAll(rs, {0, 0, 0, 0, 0, 0}),
              (std::vector<int16_t>{100, 200, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A feed shorter than a frame makes nothing and changes nothing.
    EXPECT_TRUE(FeedAndReadAll(rs, {5, 5}).empty());
    EXPECT_EQ(rs.GetCarry(), 0.0);
    // 48000 -> 44100 Hz, 6 channels: m is cut to whole frames, the carry
    // keeps what was cut.
    TypeParam six(6, 6, 48000, 44100, 0);
    std::vector<int16_t> in(6 * 100);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i);
    const std::vector<int16_t> out = FeedAndReadAll(six, in);
    // trunc(600 / (48000 / 44100) + 0.5) = 551, cut to 546 (91 frames).
    ASSERT_EQ(out.size(), 546u);
    EXPECT_NEAR(six.GetCarry(), 600 - 546 * 48000.0 / 44100.0, 1e-9);
    for (int32_t c = 0; c < 6; ++c) EXPECT_EQ(out[540 + c], in[594 + c]) << "the last frame is the last input frame";
}

TYPED_TEST(ResamplerCases, FirstFeedsTable) {
    struct Case {
        int32_t nSrcCh, nDstCh, nSrcRate, nDstRate;
        std::vector<int16_t> in, out;
        double dCarry;
    };
    const std::vector<Case> cases = {
        {1, 1, 44100, 22050, {10, 20, 30, 40}, {20, 40}, 0.0},
        // The first output blends the zero history with the first input.
        {1, 1, 22050, 44100, {100, 200}, {50, 100, 150, 200}, 0.0},
        {1, 1, 22050, 44100, {-101, 200}, {-50, -101, 49, 200}, 0.0},
        // m = 3 is reduced to 2: one frame, the last input frame.
        {2, 2, 32000, 24000, {1, 2, 3, 4}, {3, 4}, 4.0 / 3.0},
        // -32768 is clamped to -32767 with one target channel only.
        {1, 1, 44100, 22050, {-32768, -32768, -32768, -32768}, {-32767, -32767}, 0.0},
        {2, 2, 44100, 22050, std::vector<int16_t>(16, -32768), std::vector<int16_t>(8, -32768), 0.0},
        {2, 1, 44100, 22050, {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
         {-32767, -32767}, 0.0},
        {1, 2, 44100, 22050, std::vector<int16_t>(8, -32768), std::vector<int16_t>(8, -32768), 0.0},
    };
    for (const Case& c : cases) {
        TypeParam rs(c.nSrcCh, c.nDstCh, c.nSrcRate, c.nDstRate, 0);
        EXPECT_EQ(FeedAndReadAll(rs, c.in), c.out) << c.nSrcCh << "->" << c.nDstCh << " " << c.nSrcRate
                                                   << "->" << c.nDstRate;
        EXPECT_DOUBLE_EQ(rs.GetCarry(), c.dCarry);
    }
}

TYPED_TEST(ResamplerCases, HistoryJoinsFeeds) {
    // 22050 -> 44100 mono: the second feed's first output blends the first
    // feed's last sample (200) with its own first one.
    TypeParam rs(1, 1, 22050, 44100, 0);
    FeedAndReadAll(rs, {100, 200});
    EXPECT_EQ(rs.GetHistory(0), 100);
    EXPECT_EQ(rs.GetHistory(1), 200);
    EXPECT_EQ(FeedAndReadAll(rs, {400, 0}), (std::vector<int16_t>{300, 400, 200, 0}));
    // A one-sample feed shifts the history by one.
    FeedAndReadAll(rs, {-5});
    EXPECT_EQ(rs.GetHistory(0), 0);
    EXPECT_EQ(rs.GetHistory(1), -5);
}

// A one-sample capacity fed a large input at a rate ratio that makes no
// output: the converter reads it where it lies without growing, and still
// keeps both history samples.
TYPED_TEST(ResamplerCases, HistoryKeptWithACapacityOfOne) {
    for (int32_t ch : {1, 2, 6}) {
        SCOPED_TRACE(ch);
        TypeParam rs(ch, ch, 348162, 1, 1);
        std::vector<int16_t> in(262146, 5);
        in[262144] = 7;
        in[262145] = 9;
        rs.Feed(in.data(), 262146);
        EXPECT_EQ(rs.GetHistory(0), 7);
        EXPECT_EQ(rs.GetHistory(1), 9);
    }
}

TYPED_TEST(ResamplerCases, CarryMakesCountsAddUp) {
    TypeParam rs(1, 1, 48000, 44100, 0);
    std::vector<int16_t> in(1000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 37);
    EXPECT_EQ(FeedAndReadAll(rs, in).size(), 919u);
    EXPECT_NEAR(rs.GetCarry(), -0.272, 0.001);
    EXPECT_EQ(FeedAndReadAll(rs, in).size(), 918u);
    EXPECT_NEAR(rs.GetCarry(), 0.544, 0.001);
    // Over many feeds the total follows the rate ratio exactly.
    size_t nTotal = 919 + 918;
    for (int i = 2; i < 480; ++i) nTotal += FeedAndReadAll(rs, in).size();
    EXPECT_EQ(nTotal, 441000u);
}

TYPED_TEST(ResamplerCases, ReadMovesTheRest) {
    TypeParam rs(1, 1, 8000, 8000, 0);
    const std::vector<int16_t> in = {1, 2, 3, 4, 5};
    rs.Feed(in.data(), 5);
    int16_t buf[8] = {0};
    EXPECT_EQ(rs.Read(buf, 2), 2);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(rs.GetAvailable(), 3);
    EXPECT_EQ(rs.Read(buf, -4), 0);
    EXPECT_EQ(rs.Read(buf, 8), 3);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[2], 5);
    EXPECT_EQ(rs.GetAvailable(), 0);
    EXPECT_EQ(rs.Read(buf, 8), 0);
}

TYPED_TEST(ResamplerCases, GrowthByEstimateKeepsHeldSamples) {
    TypeParam rs(1, 1, 22050, 44100, 0);
    std::vector<int16_t> held(1000);
    for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<int16_t>(i * 31 - 15000);
    rs.Feed(held.data(), 1000);
    std::vector<int16_t> expectHeld(2000);
    {
        TypeParam twin(1, 1, 22050, 44100, 0);
        twin.Feed(held.data(), 1000);
        twin.Read(expectHeld.data(), 2000);
    }
    // e = trunc(2 * 70000 * 2) = 280000 exceeds the free 262144 - 2000.
    std::vector<int16_t> big(70000, 3);
    EXPECT_EQ(rs.Feed(big.data(), 70000), 2000 + 140000);
    EXPECT_EQ(rs.GetCapacity(), 262144 + 2 * 280000 + 4096);
    std::vector<int16_t> got(2000);
    rs.Read(got.data(), 2000);
    EXPECT_EQ(got, expectHeld);
}

TYPED_TEST(ResamplerCases, WorkBufferShortfallGrows) {
    // 192 kHz to 8 kHz: the estimate (25000) fits, but the 300000 input
    // samples do not fit the 262144-sample work buffer.
    TypeParam rs(1, 1, 192000, 8000, 0);
    std::vector<int16_t> in(300000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 7919) & 0x7FFF);
    EXPECT_EQ(rs.Feed(in.data(), 300000), 12500);
    EXPECT_EQ(rs.GetHistory(1), in.back());
}

// A feed whose input alone would need the work buffer to grow beyond the
// default capacity is converted where it lies: the same output, carry and
// history as the plain converter's, which copies it, and no growth. Large
// feeds also have tables of more than 2^18 entries, which displace the
// smaller ones (and one another) within the tables' shared bound, or, beyond
// 2^20 entries, are worked out in chunks.
TEST(ResamplerLargeInput, ConvertedWhereItLiesWithTheSameResults) {
    struct Case {
        int32_t srcCh, dstCh, srcRate, dstRate;
        std::vector<int32_t> feeds;
    } cases[] = {
        {1, 1, 192000, 8000, {300000, 5, 262141, 1000000, 7}},
        {2, 2, 768000, 1000, {2000001, 3, 600000}},
        {2, 1, 96000, 44100, {1000000, 524285, 2}},
        {2, 1, 192000, 8000, {2000000, 3, 700001}},  // a downmix read where it lies
        {1, 2, 768000, 1000, {3000000, 1}},
        {2, 1, 48000, 48000, {700001, 4}},
        {1, 2, 22050, 22050, {262143, 1}},
        {1, 1, 48000, 44100, {262142, 262143}},  // store growth, not work: as before
        // 2^20 entries, all of the tables' room: the small tables give way to
        // it and it to them.
        {1, 2, 22050, 44100, {4096, 1000, 524288, 4096, 524288, 3}},
        // Two shapes (285327 and 285326 entries) as the carry moves, both kept.
        {2, 2, 44100, 48000, {524288, 524288, 524288, 524288, 2}},
        {2, 1, 22050, 44100, {600000, 600000, 5}},  // a downmix of 600000 entries, copied
        {1, 1, 8000, 48000, {200000, 200001}},      // 1200000 entries: in chunks
        {2, 1, 8000, 48000, {400000}},              // the same, copied
        {6, 2, 192000, 8000, {3000000, 5, 600001}},  // a 5.1 downmix read where it lies
        {8, 1, 768000, 1000, {4000000, 9}},
        {6, 2, 44100, 48000, {600000, 6}},          // a downmix copied
        {6, 6, 192000, 8000, {3000000, 7, 600000}},  // six channels read where they lie
        {8, 8, 8000, 48000, {200000, 200003}},       // 150000 frames: positions in chunks
        {3, 3, 44100, 48000, {524289, 524289}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcCh << "->" << c.dstCh << " " << c.srcRate << "->" << c.dstRate);
        AudioResampler prod(c.srcCh, c.dstCh, c.srcRate, c.dstRate, 0);
        ReferenceResampler ref(c.srcCh, c.dstCh, c.srcRate, c.dstRate, 0);
        std::mt19937 rng(static_cast<uint32_t>(c.srcRate + c.dstCh));
        for (int32_t nCount : c.feeds) {
            SCOPED_TRACE(nCount);
            std::vector<int16_t> in(static_cast<size_t>(nCount));
            for (auto& x : in) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768);
            const int32_t nBefore = prod.GetCapacity();
            const int32_t nOut = prod.GetOutputFor(nCount);
            const int32_t nEstimate = prod.GetEstimateFor(nCount);
            ASSERT_EQ(prod.Feed(in.data(), nCount), ref.Feed(in.data(), nCount));
            EXPECT_EQ(prod.GetAvailable(), nOut) << "the forecast is what the feed makes";
            const double ca = prod.GetCarry(), cb = ref.GetCarry();
            ASSERT_EQ(std::memcmp(&ca, &cb, sizeof ca), 0);
            ASSERT_EQ(prod.GetHistory(0), ref.GetHistory(0));
            ASSERT_EQ(prod.GetHistory(1), ref.GetHistory(1));
            // Only the store's needs grow the arrays, never the input's.
            if (nEstimate <= nBefore && nOut <= nBefore) {
                EXPECT_EQ(prod.GetCapacity(), nBefore);
            }
            std::vector<int16_t> a(static_cast<size_t>(prod.GetAvailable())), b(a.size());
            prod.Read(a.data(), prod.GetAvailable());
            ref.Read(b.data(), ref.GetAvailable());
            ASSERT_EQ(a, b);
        }
    }
}

TYPED_TEST(ResamplerCases, StoreShortfallGrows) {
    // 48 kHz to 8 kHz in feeds of two samples: the estimate is always 0, yet
    // every third feed yields a sample. Once the 16-sample store is full the
    // next sample must still find room, and nothing held may be lost.
    TypeParam rs(1, 1, 48000, 8000, 16);
    TypeParam roomy(1, 1, 48000, 8000, 0);
    bool bGrew = false;
    for (int16_t i = 0; i < 60; ++i) {
        const int16_t in[2] = {static_cast<int16_t>(i * 100), static_cast<int16_t>(i * -50)};
        const int32_t nBefore = rs.GetAvailable();
        rs.Feed(in, 2);
        roomy.Feed(in, 2);
        ASSERT_LE(rs.GetAvailable(), rs.GetCapacity());
        if (nBefore == 16 && rs.GetAvailable() == 17) {
            EXPECT_EQ(rs.GetCapacity(), 17 + 4096);
            bGrew = true;
        }
        if (rs.GetAvailable() <= 16) {
            EXPECT_EQ(rs.GetCapacity(), 16);
        }
    }
    ASSERT_TRUE(bGrew);
    std::vector<int16_t> a(static_cast<size_t>(rs.GetAvailable())), b(a.size());
    ASSERT_EQ(roomy.GetAvailable(), rs.GetAvailable());
    rs.Read(a.data(), rs.GetAvailable());
    roomy.Read(b.data(), roomy.GetAvailable());
    EXPECT_EQ(a, b);
}

TYPED_TEST(ResamplerCases, ImpossibleGrowthFailsAndKeepsState) {
    // 1 Hz to 192 kHz: the estimate no 32-bit capacity can hold.
    TypeParam rs(1, 1, 1, 192000, 64);
    const int16_t first[1] = {1000};
    ASSERT_EQ(rs.Feed(first, 1), 192000);
    const double dCarry = rs.GetCarry();
    const int32_t nCapacity = rs.GetCapacity();
    std::vector<int16_t> in(100000, 5);
    EXPECT_THROW(rs.Feed(in.data(), 100000), std::bad_alloc);
    EXPECT_EQ(rs.GetAvailable(), 192000);
    EXPECT_EQ(rs.GetCapacity(), nCapacity);
    EXPECT_EQ(rs.GetCarry(), dCarry);
    EXPECT_EQ(rs.GetHistory(1), 1000);
    EXPECT_THROW(TypeParam(1, 1, 8000, 8000, -1), std::bad_alloc);
}

// ---- randomised comparison with the reference ---------------------------

std::vector<int16_t> MakeInput(std::mt19937& rng, int32_t nCount) {
    std::vector<int16_t> v(static_cast<size_t>(nCount));
    const int style = static_cast<int>(rng() % 5);
    int32_t level = static_cast<int32_t>(rng() % 65536) - 32768;
    for (int32_t i = 0; i < nCount; ++i) {
        int32_t x;
        switch (style) {
            case 0: x = static_cast<int32_t>(rng() % 65536) - 32768; break;        // noise
            case 1: x = (rng() & 1) ? 32767 : -32768; break;                      // extremes
            case 2: x = (rng() % 3 == 0) ? -32768 : ((rng() & 1) ? 32767 : 0); break;
            case 3: x = level; break;                                             // constant
            default:                                                              // random walk
                level += static_cast<int32_t>(rng() % 2049) - 1024;
                if (level > 32767) level = 32767;
                if (level < -32768) level = -32768;
                x = level;
        }
        v[static_cast<size_t>(i)] = static_cast<int16_t>(x);
    }
    return v;
}

int32_t PickFeedSize(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: return static_cast<int32_t>(rng() % 4);   // 0 ... 3
        case 1: return (rng() % 3 == 0) ? static_cast<int32_t>(rng() % 100001) : static_cast<int32_t>(rng() % 20000);
        case 2: return 4096 * static_cast<int32_t>(1 + rng() % 2);  // repeated shapes
        // 256 KiB and 1 MiB feeds: position tables of up to 2^20 entries are
        // kept, longer feeds have their positions worked out in pieces.
        case 3: return (rng() % 4 == 0) ? 131072 * static_cast<int32_t>(1 + rng() % 4) : static_cast<int32_t>(rng() % 5000);
        default: return static_cast<int32_t>(rng() % 5000);
    }
}

// Streams of random feeds on random pairs of rates for the channel pairs
// given, seeds nFirstSeed ... nLastSeed.
void CompareRandomStreams(const std::vector<std::pair<int32_t, int32_t>>& channels, uint32_t nFirstSeed,
                          uint32_t nLastSeed) {
    const int32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (uint32_t seed = nFirstSeed; seed <= nLastSeed; ++seed) {
        std::mt19937 rng(seed);
        auto pickRate = [&]() {
            return (rng() % 3 == 0) ? static_cast<int32_t>(8000 + rng() % 184001)
                                    : kRates[rng() % (sizeof kRates / sizeof kRates[0])];
        };
        const int32_t nSrcRate = pickRate();
        const int32_t nDstRate = (rng() % 6 == 0) ? nSrcRate : pickRate();
        const std::pair<int32_t, int32_t>& pair = channels[rng() % channels.size()];
        const int32_t ch[2] = {pair.first, pair.second};
        const int32_t nCapacity = (rng() % 3 == 0) ? static_cast<int32_t>(1 + rng() % 64) : 0;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << ch[0] << "->" << ch[1] << " "
                                          << nSrcRate << "->" << nDstRate << " capacity " << nCapacity);
        AudioResampler prod(ch[0], ch[1], nSrcRate, nDstRate, nCapacity);
        ReferenceResampler ref(ch[0], ch[1], nSrcRate, nDstRate, nCapacity);
        const int nFeeds = 4 + static_cast<int>(rng() % 24);
        bool bCapacitiesApart = false;
        // A stream usually repeats one feed size, as a host's buffers do.
        const int32_t nUsual = PickFeedSize(rng);
        for (int f = 0; f < nFeeds; ++f) {
            const int32_t nCount = (rng() % 2 == 0) ? nUsual : PickFeedSize(rng);
            const std::vector<int16_t> in = MakeInput(rng, nCount);
            // The usual growth step; a reference that grows beyond it does so
            // because the input alone would not fit its work buffer, which
            // the converter reads where it lies instead: from then on the two
            // capacities go their own ways.
            const int64_t nRefCapacity = ref.GetCapacity();
            const int32_t nEstimated = ch[0] >= 3 && ch[0] != ch[1] ? nCount / ch[0] * ch[1] : nCount;
            const int32_t e = static_cast<int32_t>((static_cast<double>(nDstRate) / nSrcRate * nEstimated) * 2);
            const int64_t nUsualCapacity =
                nRefCapacity + (nRefCapacity - ref.GetAvailable() < e ? 2 * int64_t(e) + 4096 : 0);
            const int32_t a = prod.Feed(in.data(), nCount);
            const int32_t b = ref.Feed(in.data(), nCount);
            ASSERT_EQ(a, b) << "feed " << f << " of " << nCount;
            const double ca = prod.GetCarry(), cb = ref.GetCarry();
            ASSERT_EQ(std::memcmp(&ca, &cb, sizeof ca), 0) << "carry after feed " << f << ": " << ca << " vs " << cb;
            ASSERT_EQ(prod.GetHistory(0), ref.GetHistory(0)) << "feed " << f;
            ASSERT_EQ(prod.GetHistory(1), ref.GetHistory(1)) << "feed " << f;
            if (ref.GetCapacity() > nUsualCapacity) bCapacitiesApart = true;
            if (!bCapacitiesApart) {
                ASSERT_EQ(prod.GetCapacity(), ref.GetCapacity()) << "feed " << f;
            }
            ASSERT_LE(prod.GetAvailable(), prod.GetCapacity());
            // Read everything, part, or nothing, so that the store also fills up.
            const uint32_t how = rng() % 4;
            const int32_t nMax = how == 0 ? 0 : (how == 1 ? static_cast<int32_t>(rng() % (a + 1)) : a);
            std::vector<int16_t> oa(static_cast<size_t>(nMax) + 1, 0x5555), ob(oa.size(), 0x5555);
            ASSERT_EQ(prod.Read(oa.data(), nMax), ref.Read(ob.data(), nMax));
            ASSERT_EQ(oa, ob) << "output of feed " << f;
        }
    }
}

TEST(ResamplerEquality, MatchesReferenceOverRandomStreams) {
    CompareRandomStreams({{1, 1}, {1, 2}, {2, 1}, {2, 2}}, 1, 200);
}

TEST(ResamplerEquality, MatchesReferenceOverRandomStreamsOfMoreChannels) {
    CompareRandomStreams({{3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2},
                          {8, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}},
                         1001, 1120);
}

// What the host header promises: buffers whose frame count is a whole
// multiple of S / gcd(S, T) each make a whole number of output frames, so
// they join as one feed would (within the last bit of a blend's rounding);
// other cuts stretch each buffer's output onto its last input and move the
// samples in between.
TEST(ResamplerSeams, BuffersOfWholeRateUnitsJoinLikeOneFeed) {
    struct Case {
        int32_t srcRate, dstRate, srcCh, dstCh;
    } cases[] = {{48000, 44100, 2, 2}, {44100, 48000, 1, 1}, {48000, 8000, 2, 1}, {8000, 48000, 1, 2},
                 {48000, 44100, 6, 6}, {44100, 48000, 8, 2}, {48000, 8000, 6, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcRate << " -> " << c.dstRate);
        int32_t a = c.srcRate, b = c.dstRate;
        while (b != 0) {
            const int32_t t = a % b;
            a = b;
            b = t;
        }
        const int32_t nUnit = c.srcRate / a;  // input frames per whole number of output frames
        const int32_t nFrames = 60 * nUnit;
        std::vector<int16_t> in(static_cast<size_t>(nFrames) * c.srcCh);
        for (int32_t i = 0; i < nFrames; ++i)
            for (int32_t ch = 0; ch < c.srcCh; ++ch)
                in[static_cast<size_t>(i) * c.srcCh + ch] =
                    static_cast<int16_t>(10000.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / c.srcRate));
        auto convert = [&](const std::vector<int32_t>& cuts) {
            AudioResampler rs(c.srcCh, c.dstCh, c.srcRate, c.dstRate, 0);
            std::vector<int16_t> out;
            int32_t at = 0;
            for (size_t k = 0; at < nFrames; ++k) {
                int32_t n = cuts[k % cuts.size()];
                if (n > nFrames - at) n = nFrames - at;
                rs.Feed(in.data() + static_cast<size_t>(at) * c.srcCh, n * c.srcCh);
                const size_t old = out.size();
                out.resize(old + static_cast<size_t>(rs.GetAvailable()));
                rs.Read(out.data() + old, rs.GetAvailable());
                at += n;
            }
            return out;
        };
        const std::vector<int16_t> whole = convert({nFrames});
        const std::vector<int16_t> units = convert({nUnit, 3 * nUnit, 2 * nUnit});
        ASSERT_EQ(units.size(), whole.size());
        int32_t nWorst = 0;
        for (size_t i = 0; i < whole.size(); ++i) nWorst = std::max(nWorst, std::abs(units[i] - whole[i]));
        EXPECT_LE(nWorst, 1);
        // A cut that is not a whole unit (unless it happens to be one) moves samples.
        if (nUnit > 1) {
            const std::vector<int16_t> odd = convert({nUnit + 1});
            int32_t nOddWorst = 0;
            for (size_t i = 0; i < std::min(odd.size(), whole.size()); ++i)
                nOddWorst = std::max(nOddWorst, std::abs(odd[i] - whole[i]));
            EXPECT_GT(nOddWorst, 100);
        }
    }
}

}  // namespace
