// Audio converter against the plain reference: channel counts (1 and 2, and
// now and then 3 to 8 kept or mixed down, or a pair it does not take), rates,
// starting capacity and a sequence of feeds and reads per input. After every
// feed both must hold the same count, carry (bit for bit), history and
// capacity, and every read must give the same samples. Work per input is
// bounded by skipping feeds whose output would be too large.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "FuzzInput.h"
#include "EncMgr/convert/AudioResampler.h"
#include "tests/reference/ReferenceResampler.h"

using vexa_fuzz::FuzzInput;

namespace {

const int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000, 1, 2, 3, 400000};
const int32_t kMaxFeeds = 48;
const double kMaxFeedOutput = 1 << 18;  // samples one feed may produce: tables of
                                        // up to 2^18 entries, several kept at once
const double kMaxHeld = 1 << 20;        // samples left unread before everything is read

int32_t PickRate(FuzzInput& in) {
    const uint8_t b = in.U8();
    if (b < 128) return kRates[b % (sizeof kRates / sizeof kRates[0])];
    return in.Range(1, 400000);
}

int32_t PickFeedSize(FuzzInput& in) {
    const uint8_t b = in.U8();
    switch (b % 8) {
        case 0: return b / 8 % 4;                     // 0 ... 3
        case 1: return -static_cast<int32_t>(b / 8);  // an empty feed
        case 2: return (b & 0x80) ? 131072 * (1 + (b >> 5 & 3)) : 4096;  // 256 KiB ... 1 MiB feeds, or 4 KiB
        case 3: return (b & 0x80) ? in.Range(0, 70000) : in.Range(0, 9000);
        default: return in.Range(0, 3000);
    }
}

// One feed's samples: a few from the input, then a pattern the input picks
// (generated noise, full-scale extremes, or a constant), so that short
// inputs still reach clipping and long feeds.
void MakeSamples(FuzzInput& in, std::vector<int16_t>& v) {
    const uint8_t style = in.U8();
    const size_t n = v.size();
    // A few leading samples from the input; the rest of the input stays for
    // the feeds that follow.
    const size_t k = in.Take(reinterpret_cast<uint8_t*>(v.data()), (n < 4 ? n : 4) * sizeof(int16_t)) / sizeof(int16_t);
    for (size_t i = k; i < n; ++i) {
        const uint32_t r = in.Next();
        switch (style % 4) {
            case 0: v[i] = static_cast<int16_t>(r >> 16); break;
            case 1: v[i] = (r & 0x10000) ? 32767 : -32768; break;
            case 2: v[i] = static_cast<int16_t>(-32768 + (style & 1)); break;
            default: v[i] = static_cast<int16_t>(style * 257); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzInput in(pData, nSize);
    const uint8_t chans = in.U8();
    int32_t nSrcCh = 1 + (chans & 1), nDstCh = 1 + ((chans >> 1) & 1);
    if (chans & 8) {
        // Three to eight channels (by the high bits), kept, mixed down to
        // two or one, or a pair outside the table (which stores nothing),
        // by the low two.
        nSrcCh = 3 + (chans >> 4) % 6;
        const int32_t sel = chans & 3;
        nDstCh = sel == 0 ? nSrcCh : (sel == 1 ? 2 : (sel == 2 ? 1 : ((chans >> 4) >= 6 ? 0 : nSrcCh + 1)));
    }
    const int32_t nSrcRate = PickRate(in);
    const int32_t nDstRate = (chans & 4) ? nSrcRate : PickRate(in);
    const uint8_t capSel = in.U8();
    // The default capacity (0) now and then; it costs a large buffer per input.
    int32_t nCapacity = (capSel & 0x10) ? 0 : 1 + capSel / 32;
    if (capSel % 4 == 1) nCapacity = 1 + capSel / 4 % 8;
    if (capSel % 4 == 2) nCapacity = in.Range(1, 5000);
    if (capSel == 3) nCapacity = -1;

    if (nCapacity < 0) {
        // An impossible capacity fails as an impossible array new does, in both.
        bool bProdThrew = false, bRefThrew = false;
        try {
            AudioResampler a(nSrcCh, nDstCh, nSrcRate, nDstRate, nCapacity);
        } catch (const std::bad_alloc&) {
            bProdThrew = true;
        }
        try {
            ReferenceResampler b(nSrcCh, nDstCh, nSrcRate, nDstRate, nCapacity);
        } catch (const std::bad_alloc&) {
            bRefThrew = true;
        }
        VEXA_FUZZ_CHECK(bProdThrew && bRefThrew);
        return 0;
    }

    AudioResampler prod(nSrcCh, nDstCh, nSrcRate, nDstRate, nCapacity);
    ReferenceResampler ref(nSrcCh, nDstCh, nSrcRate, nDstRate, nCapacity);
    const double dRatio = static_cast<double>(nDstRate) / static_cast<double>(nSrcRate);
    std::vector<int16_t> samples, outA, outB;
    bool bCapacitiesApart = false;
    for (int32_t f = 0; f < kMaxFeeds && !in.Empty(); ++f) {
        const int32_t nCount = PickFeedSize(in);
        const double dOut = dRatio * (nCount > 0 ? nCount : 0) * (nDstCh == 2 && nSrcCh == 1 ? 2.0 : 1.0);
        // A pair outside the table stores nothing.
        if (!AudioResampler::Converts(nSrcCh, nDstCh)) VEXA_FUZZ_CHECK(prod.GetOutputFor(nCount) == 0);
        if (dOut > kMaxFeedOutput) continue;
        samples.assign(static_cast<size_t>(nCount > 0 ? nCount : 0), 0);
        MakeSamples(in, samples);
        // The usual growth step; a reference that grows beyond it does so
        // because the input alone would not fit its work buffer, which the
        // converter reads where it lies instead: from then on the two
        // capacities go their own ways.
        const int64_t nRefCapacity = ref.GetCapacity();
        const int32_t nEstimated = nSrcCh >= 3 && nSrcCh != nDstCh ? nCount / nSrcCh * nDstCh : nCount;
        const int32_t e = nCount > 0 ? static_cast<int32_t>((dRatio * nEstimated) * 2) : 0;
        const int64_t nUsualCapacity = nRefCapacity + (nRefCapacity - ref.GetAvailable() < e ? 2 * int64_t(e) + 4096 : 0);
        const int32_t a = prod.Feed(samples.data(), nCount);
        const int32_t b = ref.Feed(samples.data(), nCount);
        if (ref.GetCapacity() > nUsualCapacity) bCapacitiesApart = true;
        VEXA_FUZZ_CHECK(a == b);
        VEXA_FUZZ_CHECK(a == prod.GetAvailable() && a >= 0 && a <= prod.GetCapacity());
        const double ca = prod.GetCarry(), cb = ref.GetCarry();
        VEXA_FUZZ_CHECK(std::memcmp(&ca, &cb, sizeof ca) == 0);
        VEXA_FUZZ_CHECK(prod.GetHistory(0) == ref.GetHistory(0));
        VEXA_FUZZ_CHECK(prod.GetHistory(1) == ref.GetHistory(1));
        VEXA_FUZZ_CHECK(bCapacitiesApart || prod.GetCapacity() == ref.GetCapacity());

        // Read nothing, part, all, or more than is held (negative now and then).
        const uint8_t how = in.U8();
        int32_t nMax = 0;
        switch (how % 5) {
            case 0: nMax = 0; break;
            case 1: nMax = a > 0 ? in.Range(0, a) : 0; break;
            case 2: nMax = a; break;
            case 3: nMax = a + 1 + how / 5; break;
            default: nMax = -1 - how / 5; break;
        }
        if (a > kMaxHeld) nMax = a;
        const size_t nBuf = static_cast<size_t>(nMax > 0 ? nMax : 0) + 1;
        outA.assign(nBuf, 0x5555);
        outB.assign(nBuf, 0x5555);
        const int32_t ra = prod.Read(outA.data(), nMax);
        const int32_t rb = ref.Read(outB.data(), nMax);
        VEXA_FUZZ_CHECK(ra == rb);
        VEXA_FUZZ_CHECK(ra >= 0 && ra <= (nMax > 0 ? nMax : 0));
        VEXA_FUZZ_CHECK(outA == outB);
        VEXA_FUZZ_CHECK(prod.GetAvailable() == a - ra && ref.GetAvailable() == a - ra);
    }
    return 0;
}
