// Throughput of the audio converter, single thread, in output samples per
// second, for four stream shapes fed 4096 input frames at a time. On the
// native build the same streams also go through libsamplerate (linear and
// fastest sinc), speexdsp (quality 0 and 3) and libswresample (defaults);
// every build also runs the plain reference converter. Then three to eight
// channels (see RunWideTable) and a feed-size sweep (see RunFeedSweep).
//
//   bench_resampler [seconds per round, default 0.2] [table | sweep]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "EncMgr/convert/AudioResampler.h"
#include "tests/reference/ReferenceResampler.h"

#if defined(VEXA_BENCH_PEERS)
#include <samplerate.h>
#include <speex/speex_resampler.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

const int32_t kBlockFrames = 4096;
const int32_t kBlocks = 32;  // distinct input blocks, cycled
// Largest feed of the feed-size sweep, in frames (1 MiB of stereo input); the
// peers' buffers are sized for it.
const int32_t kMaxFrames = 262144;

struct Shape {
    const char* pszName;
    int32_t nSrcCh, nDstCh, nSrcRate, nDstRate;
};

const Shape kShapes[] = {
    {"48000->44100 2->2", 2, 2, 48000, 44100},
    {"44100->48000 2->2", 2, 2, 44100, 48000},
    {"22050->44100 1->2", 1, 2, 22050, 44100},
    {"44100->22050 2->1", 2, 1, 44100, 22050},
};

// One converter under test: takes one block of interleaved input frames and
// returns the number of output samples it wrote to pOut.
class Engine {
public:
    virtual ~Engine() {}
    virtual int32_t Process(const int16_t* pIn, int32_t nFrames, int16_t* pOut) = 0;
};

template <typename R>
class OwnEngine : public Engine {
public:
    explicit OwnEngine(const Shape& s) : m_Rs(s.nSrcCh, s.nDstCh, s.nSrcRate, s.nDstRate, 262144), m_nSrcCh(s.nSrcCh) {}
    int32_t Process(const int16_t* pIn, int32_t nFrames, int16_t* pOut) override {
        m_Rs.Feed(pIn, nFrames * m_nSrcCh);
        return m_Rs.Read(pOut, m_Rs.GetAvailable());
    }

private:
    R m_Rs;
    int32_t m_nSrcCh;
};

#if defined(VEXA_BENCH_PEERS)
// The peers convert rates only, except libswresample. Channels are matched the
// cheapest way around the rate stage: a mono source is converted as mono and
// then doubled, a stereo source headed for mono is averaged first.
void Downmix(const int16_t* pIn, int32_t nFrames, int16_t* pOut) {
    for (int32_t i = 0; i < nFrames; ++i) pOut[i] = static_cast<int16_t>((pIn[2 * i] + pIn[2 * i + 1]) / 2);
}
void Upmix(int16_t* pBuf, int32_t nFrames) {
    for (int32_t i = nFrames - 1; i >= 0; --i) pBuf[2 * i] = pBuf[2 * i + 1] = pBuf[i];
}

class SrcEngine : public Engine {
public:
    SrcEngine(const Shape& s, int nType) : m_Shape(s) {
        int err = 0;
        m_nCh = s.nSrcCh == s.nDstCh ? s.nSrcCh : 1;
        m_pState = src_new(nType, m_nCh, &err);
        m_In.resize(static_cast<size_t>(kMaxFrames) * 2);
        m_Out.resize(static_cast<size_t>(kMaxFrames) * 2 * 4);
        m_Mix.resize(static_cast<size_t>(kMaxFrames));
    }
    ~SrcEngine() override { src_delete(m_pState); }
    int32_t Process(const int16_t* pIn, int32_t nFrames, int16_t* pOut) override {
        const int16_t* p = pIn;
        if (m_Shape.nSrcCh == 2 && m_Shape.nDstCh == 1) {
            Downmix(pIn, nFrames, m_Mix.data());
            p = m_Mix.data();
        }
        src_short_to_float_array(p, m_In.data(), nFrames * m_nCh);
        SRC_DATA d;
        d.data_in = m_In.data();
        d.data_out = m_Out.data();
        d.input_frames = nFrames;
        d.output_frames = static_cast<long>(m_Out.size()) / m_nCh;
        d.end_of_input = 0;
        d.src_ratio = static_cast<double>(m_Shape.nDstRate) / m_Shape.nSrcRate;
        src_process(m_pState, &d);
        const int32_t nOutFrames = static_cast<int32_t>(d.output_frames_gen);
        src_float_to_short_array(m_Out.data(), pOut, nOutFrames * m_nCh);
        if (m_Shape.nSrcCh == 1 && m_Shape.nDstCh == 2) Upmix(pOut, nOutFrames);
        return nOutFrames * m_Shape.nDstCh;
    }

private:
    Shape m_Shape;
    int m_nCh;
    SRC_STATE* m_pState;
    std::vector<float> m_In, m_Out;
    std::vector<int16_t> m_Mix;
};

class SpeexEngine : public Engine {
public:
    SpeexEngine(const Shape& s, int nQuality) : m_Shape(s) {
        int err = 0;
        m_nCh = s.nSrcCh == s.nDstCh ? s.nSrcCh : 1;
        m_pState = speex_resampler_init(static_cast<spx_uint32_t>(m_nCh), static_cast<spx_uint32_t>(s.nSrcRate),
                                        static_cast<spx_uint32_t>(s.nDstRate), nQuality, &err);
        m_Mix.resize(static_cast<size_t>(kMaxFrames));
    }
    ~SpeexEngine() override { speex_resampler_destroy(m_pState); }
    int32_t Process(const int16_t* pIn, int32_t nFrames, int16_t* pOut) override {
        const int16_t* p = pIn;
        if (m_Shape.nSrcCh == 2 && m_Shape.nDstCh == 1) {
            Downmix(pIn, nFrames, m_Mix.data());
            p = m_Mix.data();
        }
        spx_uint32_t nInLen = static_cast<spx_uint32_t>(nFrames);
        spx_uint32_t nOutLen = static_cast<spx_uint32_t>(kMaxFrames * 4);
        speex_resampler_process_interleaved_int(m_pState, p, &nInLen, pOut, &nOutLen);
        const int32_t nOutFrames = static_cast<int32_t>(nOutLen);
        if (m_Shape.nSrcCh == 1 && m_Shape.nDstCh == 2) Upmix(pOut, nOutFrames);
        return nOutFrames * m_Shape.nDstCh;
    }

private:
    Shape m_Shape;
    int m_nCh;
    SpeexResamplerState* m_pState;
    std::vector<int16_t> m_Mix;
};

class SwrEngine : public Engine {
public:
    explicit SwrEngine(const Shape& s) : m_Shape(s), m_pSwr(nullptr) {
        AVChannelLayout in, out;
        av_channel_layout_default(&in, s.nSrcCh);
        av_channel_layout_default(&out, s.nDstCh);
        swr_alloc_set_opts2(&m_pSwr, &out, AV_SAMPLE_FMT_S16, s.nDstRate, &in, AV_SAMPLE_FMT_S16, s.nSrcRate, 0,
                            nullptr);
        swr_init(m_pSwr);
    }
    ~SwrEngine() override { swr_free(&m_pSwr); }
    int32_t Process(const int16_t* pIn, int32_t nFrames, int16_t* pOut) override {
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pIn)};
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pOut)};
        const int n = swr_convert(m_pSwr, out, kMaxFrames * 4, in, nFrames);
        return n * m_Shape.nDstCh;
    }

private:
    Shape m_Shape;
    SwrContext* m_pSwr;
};
#endif

struct Column {
    const char* pszName;
    std::unique_ptr<Engine> (*pfnMake)(const Shape&);
};

const Column kColumns[] = {
    {"ours", [](const Shape& s) { return std::unique_ptr<Engine>(new OwnEngine<AudioResampler>(s)); }},
    {"reference", [](const Shape& s) { return std::unique_ptr<Engine>(new OwnEngine<ReferenceResampler>(s)); }},
#if defined(VEXA_BENCH_PEERS)
    {"SRC_LINEAR", [](const Shape& s) { return std::unique_ptr<Engine>(new SrcEngine(s, SRC_LINEAR)); }},
    {"SRC_SINC_FASTEST", [](const Shape& s) { return std::unique_ptr<Engine>(new SrcEngine(s, SRC_SINC_FASTEST)); }},
    {"speex q0", [](const Shape& s) { return std::unique_ptr<Engine>(new SpeexEngine(s, 0)); }},
    {"speex q3", [](const Shape& s) { return std::unique_ptr<Engine>(new SpeexEngine(s, 3)); }},
    {"swresample", [](const Shape& s) { return std::unique_ptr<Engine>(new SwrEngine(s)); }},
#endif
};
const int kNumColumns = static_cast<int>(sizeof kColumns / sizeof kColumns[0]);

// One converter fed nBlockFrames frames at a time from nBlocks distinct
// blocks of the input in turn, for timed rounds that may be taken in turns
// with other runners (the converter's state carries over between rounds).
class Runner {
public:
    Runner(const Column& col, const Shape& shape, const std::vector<int16_t>& input, int32_t nBlockFrames,
           int32_t nBlocks)
        : m_pEng(col.pfnMake(shape)),
          m_Input(input),
          m_Out(static_cast<size_t>(nBlockFrames) * static_cast<size_t>(std::max<int32_t>(shape.nDstCh, 2)) * 4 + 64),
          m_nBlockFrames(nBlockFrames),
          m_nBlocks(nBlocks),
          m_nBlockSamples(static_cast<size_t>(nBlockFrames) * static_cast<size_t>(shape.nSrcCh)) {
        // One pass over every block first: the converter's buffers and
        // tables are made, the input is paged in.
        for (int32_t b = 0; b < m_nBlocks; ++b) Feed();
    }

    // Output samples per second over a round of at least dSeconds.
    double Round(double dSeconds) {
        int64_t nOut = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double dElapsed = 0.0;
        // The clock is read every 32768 input frames or more (reading it
        // costs more under wine than natively, and small feeds read it often).
        const int nPerCheck = m_nBlockFrames >= 4096 ? 8 : 8 * 4096 / (m_nBlockFrames > 0 ? m_nBlockFrames : 1);
        do {
            for (int b = 0; b < nPerCheck; ++b) nOut += Feed();
            dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (dElapsed < dSeconds);
        m_nSink += m_Out[0];
        return static_cast<double>(nOut) / dElapsed;
    }

    ~Runner() {
        if (m_nSink == 42) printf(" ");  // keeps the work observable
    }

private:
    // The blocks are taken in turn by a wrapping index: a 64-bit remainder
    // would be a library call on the 32-bit build, timed with every feed.
    int32_t Feed() {
        const int16_t* p = m_Input.data() + static_cast<size_t>(m_nNext) * m_nBlockSamples;
        if (++m_nNext == m_nBlocks) m_nNext = 0;
        return m_pEng->Process(p, m_nBlockFrames, m_Out.data());
    }

    std::unique_ptr<Engine> m_pEng;
    const std::vector<int16_t>& m_Input;
    std::vector<int16_t> m_Out;
    int32_t m_nBlockFrames;
    int32_t m_nBlocks;
    size_t m_nBlockSamples;
    int32_t m_nNext = 0;
    int64_t m_nSink = 0;
};

// Output samples per second: the best of five timed rounds of at least
// dMinSeconds each, on a fresh converter.
double Measure(const Column& col, const Shape& shape, const std::vector<int16_t>& input, double dMinSeconds,
               int32_t nBlockFrames = kBlockFrames, int32_t nBlocks = kBlocks) {
    Runner r(col, shape, input, nBlockFrames, nBlocks);
    double dBest = 0.0;
    for (int round = 0; round < 5; ++round) dBest = std::max(dBest, r.Round(dMinSeconds));
    return dBest;
}

// A sweep plus noise, the same for every converter.
std::vector<int16_t> MakeInput(const Shape& shape, size_t nFrames) {
    std::vector<int16_t> input(nFrames * static_cast<size_t>(shape.nSrcCh));
    uint32_t seed = 12345;
    for (size_t i = 0; i < input.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / static_cast<size_t>(shape.nSrcCh)) / shape.nSrcRate;
        const double v = 20000.0 * std::sin(2 * 3.14159265358979 * (200.0 + 4000.0 * t) * t) +
                         static_cast<double>(static_cast<int32_t>(seed >> 20) - 2048);
        input[i] = static_cast<int16_t>(v);
    }
    return input;
}

// Feed-size sweep: the same streams fed in buffers of 4 KiB ... 1 MiB of
// input (the media file feeds each host buffer whole), cycling through 8 MiB
// of distinct input so that no feed size gets its input from the caches for
// free; beside SRC_LINEAR at the same feed size where the build has it.
void RunFeedSweep(double dMinSeconds) {
    static const Shape kSweepShapes[] = {
        {"48000->44100 2->2", 2, 2, 48000, 44100}, {"44100->48000 2->2", 2, 2, 44100, 48000},
        {"96000->48000 2->2", 2, 2, 96000, 48000}, {"96000->44100 2->2", 2, 2, 96000, 44100},
        {"192000->48000 2->2", 2, 2, 192000, 48000}, {"192000->44100 2->1", 2, 1, 192000, 44100},
        {"22050->44100 1->2", 1, 2, 22050, 44100},
    };
    static const int32_t kFeedBytes[] = {4096, 16384, 65536, 262144, 1048576};
    const size_t kInputBytes = 8u << 20;
    printf("\nfeed-size sweep: output samples per second (M = 10^6) by input bytes per feed; "
           "/best: to this converter's best feed size%s\n",
#if defined(VEXA_BENCH_PEERS)
           "; /LIN: to SRC_LINEAR at the same feed size"
#else
           ""
#endif
    );
    printf("%-19s", "case");
    for (int32_t b : kFeedBytes) printf(" | %7d B feeds       ", b);
    printf("\n");
    for (const Shape& shape : kSweepShapes) {
        const size_t nFrameBytes = 2u * static_cast<size_t>(shape.nSrcCh);
        const std::vector<int16_t> input = MakeInput(shape, kInputBytes / nFrameBytes);
        // Every cell of the row is measured in turns, round by round, so that
        // a slow spell of the machine falls on all feed sizes alike rather
        // than on one of them; each keeps its best round.
        std::vector<std::unique_ptr<Runner>> runOurs, runLin;
        for (int32_t b : kFeedBytes) {
            const int32_t nFrames = static_cast<int32_t>(static_cast<size_t>(b) / nFrameBytes);
            const int32_t nBlocks = static_cast<int32_t>(kInputBytes / static_cast<size_t>(b));
            runOurs.emplace_back(new Runner(kColumns[0], shape, input, nFrames, nBlocks));
#if defined(VEXA_BENCH_PEERS)
            runLin.emplace_back(new Runner(kColumns[2], shape, input, nFrames, nBlocks));
#endif
        }
        std::vector<double> ours(runOurs.size(), 0.0), lin(runLin.size(), 0.0);
        for (int round = 0; round < 5; ++round) {
            for (size_t i = 0; i < runOurs.size(); ++i) {
                ours[i] = std::max(ours[i], runOurs[i]->Round(dMinSeconds));
                if (i < runLin.size()) lin[i] = std::max(lin[i], runLin[i]->Round(dMinSeconds));
            }
        }
        double dBest = 0.0;
        for (double d : ours) dBest = d > dBest ? d : dBest;
        printf("%-19s", shape.pszName);
        for (size_t i = 0; i < ours.size(); ++i) {
            char cell[64];
            if (!lin.empty()) {
                snprintf(cell, sizeof cell, "%6.0f M %4.2f/best %4.1f/LIN", ours[i] / 1e6, ours[i] / dBest,
                         ours[i] / lin[i]);
            } else {
                snprintf(cell, sizeof cell, "%6.0f M %4.2f/best", ours[i] / 1e6, ours[i] / dBest);
            }
            printf(" | %-22s", cell);
        }
        printf("\n");
    }
}

// Three to eight channels: kept at another rate (frame by frame) or mixed
// down (before the two- or one-channel rate stage), beside the reference and,
// where the build has it, libswresample with the same layouts (its own
// matrix; the peers without one are left out).
void RunWideTable(double dMinSeconds) {
    static const Shape kWideShapes[] = {
        {"48000->44100 6->6", 6, 6, 48000, 44100}, {"44100->48000 8->8", 8, 8, 44100, 48000},
        {"48000->44100 6->2", 6, 2, 48000, 44100}, {"48000->48000 6->2", 6, 2, 48000, 48000},
        {"44100->48000 8->2", 8, 2, 44100, 48000}, {"48000->44100 6->1", 6, 1, 48000, 44100},
    };
    std::vector<const Column*> cols = {&kColumns[0], &kColumns[1]};
#if defined(VEXA_BENCH_PEERS)
    cols.push_back(&kColumns[6]);
#endif
    printf("\nmore channels: input frames per second (M = 10^6), feeds of %d input frames; ratios to the "
           "reference\n%-18s",
           kBlockFrames, "case");
    for (const Column* c : cols) printf(" | %-19s", c->pszName);
    printf("\n");
    for (const Shape& shape : kWideShapes) {
        const std::vector<int16_t> input = MakeInput(shape, static_cast<size_t>(kBlockFrames) * kBlocks);
        // Output samples per second over output samples per input frame.
        const double dOutPerFrame = static_cast<double>(shape.nDstRate) / shape.nSrcRate * shape.nDstCh;
        std::vector<double> row;
        for (const Column* c : cols) row.push_back(Measure(*c, shape, input, dMinSeconds) / dOutPerFrame);
        printf("%-18s", shape.pszName);
        for (size_t c = 0; c < row.size(); ++c) {
            char cell[64];
            snprintf(cell, sizeof cell, "%8.1f M (%5.2fx)", row[c] / 1e6, row[c] / row[1]);
            printf(" | %-19s", cell);
        }
        printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    double dMinSeconds = 0.2;
    bool bTable = true, bSweep = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "table") == 0) {
            bSweep = false;
        } else if (strcmp(argv[i], "sweep") == 0) {
            bTable = false;
        } else {
            dMinSeconds = atof(argv[i]);
        }
    }
    if (!bTable) {
        RunFeedSweep(dMinSeconds);
        return 0;
    }
    printf("audio converter throughput, output samples per second (M = 10^6), feeds of %d input frames\n",
           kBlockFrames);
#if defined(VEXA_BENCH_PEERS)
    const int nBase = 2;  // ratios to SRC_LINEAR
#else
    const int nBase = 1;  // no peers on this build: ratios to the reference
#endif
    printf("%-18s", "case");
    for (int c = 0; c < kNumColumns; ++c) printf(" | %-19s", kColumns[c].pszName);
    printf("\n");
    std::vector<std::vector<double>> results;
    for (const Shape& shape : kShapes) {
        const std::vector<int16_t> input = MakeInput(shape, static_cast<size_t>(kBlockFrames) * kBlocks);
        std::vector<double> row;
        for (int c = 0; c < kNumColumns; ++c) row.push_back(Measure(kColumns[c], shape, input, dMinSeconds));
        printf("%-18s", shape.pszName);
        for (int c = 0; c < kNumColumns; ++c) {
            char cell[64];
            snprintf(cell, sizeof cell, "%8.1f M (%5.2fx)", row[static_cast<size_t>(c)] / 1e6,
                     row[static_cast<size_t>(c)] / row[static_cast<size_t>(nBase)]);
            printf(" | %-19s", cell);
        }
        printf("\n");
        results.push_back(row);
    }
    printf("ratios in parentheses are to %s\n", kColumns[nBase].pszName);
#if defined(VEXA_BENCH_PEERS)
    printf("goals (ours >= 5x SRC_LINEAR, >= 2x swresample, >= 3x reference):\n");
    for (size_t i = 0; i < results.size(); ++i) {
        const std::vector<double>& r = results[i];
        printf("  %-18s %5.2fx SRC_LINEAR %s, %5.2fx swresample %s, %5.2fx reference %s\n", kShapes[i].pszName,
               r[0] / r[2], r[0] / r[2] >= 5 ? "met" : "NOT met", r[0] / r[6], r[0] / r[6] >= 2 ? "met" : "NOT met",
               r[0] / r[1], r[0] / r[1] >= 3 ? "met" : "NOT met");
    }
#endif
    RunWideTable(dMinSeconds);
    if (bSweep) RunFeedSweep(dMinSeconds);
    return 0;
}
