// kxav through its exported functions, as the manager drives it: the
// catalogue, the revise callbacks, the packet records its encoders give
// (time stamps, configuration, priming, the drain at the close) and what its
// formats refuse. The files themselves are read back by check_codecs.py.
#include "KxPacket.h"
#include "PluginLoader.h"
#include "RecordSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Drives the kxav plug-in through its descriptor tables: catalogue, parameter revision, encoding
// and the refusals of its file formats. The fixture loads the module, F builds the code used to
// look up a descriptor, and Params fills a parameter block. EncoderRun then carries one encoder
// from create through Encode and Drain to destroy, splitting each output buffer into records that
// the tests check field by field. F reads exactly four characters, so shorter codes are padded
// with a space, as in "MP4 ".
constexpr VexaFourCC F(const char* s) { return VEXA_FOURCC(s[0], s[1], s[2], s[3]); }

using kxtest::Record;

bool Split(const uint8_t* p, int32_t n, std::vector<Record>* out) { return kxtest::SplitRecords(p, n, out); }

class Kxav : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use the plug-in's
    // functions without checking the load again.
    void SetUp() override { ASSERT_TRUE(plugin.Load("kxav")); }
    kxtest::Plugin plugin;
};

// A zero code switches its stream off: with a = 0 bNoAudio becomes 1, although the sample rate and
// channels stay filled in. Fields not set here, the bit rate among them, are zero from the memset.
EncParam Params(VexaFourCC file, VexaFourCC v, VexaFourCC a) {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = file;
    p.video.dwFourCC = v;
    p.video.nWidth = 160;
    p.video.nHeight = 96;
    p.video.dFrameRate = 29.97;
    p.audio.dwFourCC = a;
    p.audio.nSampleRate = 48000;
    p.audio.nChannels = 2;
    p.audio.nBitsPerSample = 16;
    p.bNoVideo = v == 0;
    p.bNoAudio = a == 0;
    return p;
}

// True only for a text that is not empty and ends inside its field. A zero at index 0 gives false,
// and so does a field without a zero, which is never read past width.
bool Terminated(const VexaChar* s, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (s[i] == 0) return i > 0;
    return false;
}

// A list ends at a zero code. A null list gives an empty vector, which lets formats without video
// be compared like the others.
std::vector<VexaFourCC> Codes(const CodecMapEntry* list) {
    std::vector<VexaFourCC> v;
    for (; list && list->dwFourCC; ++list) {
        EXPECT_EQ(list->bDirect, 0);  // every codec goes through its encoder
        v.push_back(list->dwFourCC);
    }
    return v;
}

TEST_F(Kxav, CatalogueListsEveryCodecInEveryFormatThatHoldsIt) {
    const struct {
        const char* format;
        std::vector<VexaFourCC> video, audio;
    } cases[] = {
        {"MP4 ", {F("H264"), F("VP90"), F("AV01")}, {F("AAC "), F("MP3 "), F("OPUS"), F("FLAC")}},
        {"MP4F", {F("H264"), F("VP90"), F("AV01")}, {F("AAC "), F("MP3 "), F("OPUS"), F("FLAC")}},
        {"MKV ", {F("H264"), F("VP90"), F("AV01")}, {F("AAC "), F("MP3 "), F("OPUS"), F("VORB"), F("FLAC")}},
        {"WEBM", {F("VP90"), F("AV01")}, {F("OPUS"), F("VORB")}},
        {"MP3 ", {}, {F("MP3 ")}},
        {"FLAC", {}, {F("FLAC")}},
        {"OGG ", {}, {F("OPUS"), F("VORB"), F("FLAC")}},
    };
    int n = 0;
    for (const FileFormatDesc* d = plugin.getFileFormats(); d->dwFourCC; ++d) ++n;
    EXPECT_EQ(n, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const FileFormatDesc* d = plugin.Format(F(c.format));
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(Terminated(d->szShortName, 10) && Terminated(d->szName, 64) && Terminated(d->szDescription, 128));
        EXPECT_EQ(Codes(d->pVideoCodecs), c.video);
        EXPECT_EQ(Codes(d->pAudioCodecs), c.audio);
        EXPECT_EQ(c.video.empty(), d->pVideoCodecs == nullptr);
        EXPECT_TRUE(d->pfnSetAudioExtra && d->pfnSetVideoExtra);
    }
    for (const char* e : {"VP90", "AV01", "AAC ", "MP3 ", "OPUS", "VORB", "FLAC"}) {
        const EncoderDesc* d = plugin.Encoder(F(e));
        ASSERT_NE(d, nullptr) << e;
        EXPECT_TRUE(Terminated(d->szName, 64) && Terminated(d->szDescription, 128)) << e;
        const bool video = std::string(e) == "VP90" || std::string(e) == "AV01";
        EXPECT_EQ(d->nType, video ? VEXA_ENCODER_VIDEO : VEXA_ENCODER_AUDIO) << e;
        EXPECT_TRUE(d->nType == VEXA_ENCODER_VIDEO ? d->pfnGetVideoExtra != nullptr : d->pfnGetAudioExtra != nullptr);
    }
    EXPECT_EQ(plugin.Encoder(F("H264")), nullptr);  // kxx264's, never this LGPL module's
}

TEST_F(Kxav, ReviseAdjustsWhatEachAudioCodecCannotTake) {
    const struct {
        const char* codec;
        int32_t rate, channels;
        int32_t wantRate, wantChannels;
    } cases[] = {
        {"AAC ", 44100, 2, 44100, 2}, {"AAC ", 50000, 1, 48000, 1}, {"AAC ", 6000, 6, 8000, 2},
        {"MP3 ", 96000, 2, 48000, 2}, {"MP3 ", 11025, 1, 11025, 1}, {"MP3 ", 23000, 8, 22050, 2},
        {"OPUS", 44100, 2, 48000, 2}, {"OPUS", 8000, 6, 48000, 2},  {"VORB", 44100, 5, 44100, 2},
        {"VORB", 400000, 1, 192000, 1}, {"FLAC", 44100, 6, 44100, 6}, {"FLAC", 96000, 9, 96000, 8},
        {"FLAC", 999, 2, 1000, 2},    {"FLAC", 1, 3, 1000, 3},     {"FLAC", 700000, 2, 655350, 2},
    };
    for (const auto& c : cases) {
        AudioParam a;
        std::memset(&a, 0, sizeof a);
        a.dwFourCC = F(c.codec);
        a.nSampleRate = c.rate;
        a.nChannels = c.channels;
        a.nBitsPerSample = 24;
        const EncoderDesc* d = plugin.Encoder(F(c.codec));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->pfnReviseAudioParams(&a), 0);
        EXPECT_EQ(a.nSampleRate, c.wantRate) << c.codec << " " << c.rate;
        EXPECT_EQ(a.nChannels, c.wantChannels) << c.codec << " " << c.channels;
        EXPECT_EQ(a.nBitsPerSample, 16);
    }
    // A rate that is not positive has no nearest rate FLAC could take.
    for (int32_t rate : {0, -1, INT32_MIN}) {
        AudioParam a;
        std::memset(&a, 0, sizeof a);
        a.dwFourCC = F("FLAC");
        a.nSampleRate = rate;
        a.nChannels = 2;
        a.nBitsPerSample = 16;
        EXPECT_EQ(plugin.Encoder(F("FLAC"))->pfnReviseAudioParams(&a), 0) << rate;
    }
}

TEST_F(Kxav, Vp9ReviseEvensTheSidesAndRefusesWhatCannotBeAdjusted) {
    const EncoderDesc* d = plugin.Encoder(F("VP90"));
    ASSERT_NE(d, nullptr);
    // Odd sides are rounded up, and the limit applies to the result: 16383 becomes 16384 and
    // passes, while 16385 is refused. INT32_MAX is odd too, and adding one to it would overflow.
    // Refused rows carry zeros as wanted sizes, which are not compared.
    const struct {
        int32_t w, h, bitrate;
        int32_t ok, wantW, wantH;
    } cases[] = {{321, 241, 0, 1, 322, 242}, {1, 1, 0, 1, 2, 2}, {640, 360, 500000, 1, 640, 360},
                 {16383, 16, 0, 1, 16384, 16}, {16385, 16, 0, 0, 0, 0}, {64, 64, -1, 0, 0, 0},
                 {INT32_MAX, 16, 0, 0, 0, 0}, {16, INT32_MAX, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        EncParam p = Params(F("WEBM"), F("VP90"), 0);
        p.video.nWidth = c.w;
        p.video.nHeight = c.h;
        p.video.nBitrate = c.bitrate;
        // Both sides are reduced to booleans because the callback may return any nonzero value for
        // success.
        EXPECT_EQ(d->pfnReviseVideoParams(&p) != 0, c.ok != 0) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(p.video.nWidth, c.wantW);
            EXPECT_EQ(p.video.nHeight, c.wantH);
        }
    }
    // Create refuses an odd side that bypassed the revision.
    EncParam p = Params(F("WEBM"), F("VP90"), 0);
    p.video.nWidth = 161;
    EXPECT_EQ(d->pfnCreate(F("VP90"), &p), 0u);
}

// One encoder fed as the manager feeds it, its records collected, then
// drained as a format drains it at the close.
struct EncoderRun {
    const EncoderDesc* d;
    VexaHandle h = 0;
    std::vector<Record> recs;
    std::vector<uint8_t> out;
    int keyFlags = 0;
    // The parameter block is the constructor's own copy and ends with it, so the encoder may not
    // keep a pointer to it. A refused create leaves h at 0, which the tests check before they
    // encode.
    EncoderRun(const EncoderDesc* e, EncParam p) : d(e), out(VEXA_VIDEO_OUTBUF_SIZE) { h = d->pfnCreate(d->dwFourCC, &p); }
    ~EncoderRun() {
        if (h) d->pfnDestroy(h);
    }
    // False on an encoder error, on bytes that are not whole records, and when the write flag
    // disagrees with the records. A result of 0 bytes is fine: the encoder is holding the input
    // back and no record is added.
    bool Encode(const void* data, int32_t size) {
        uint32_t vf = 0, af = 0;
        const bool video = d->nType == VEXA_ENCODER_VIDEO;
        // Only the flags pointer of the encoder's own stream type is passed; the other one is
        // null.
        const int32_t n = d->pfnEncode(h, data, size, out.data(), static_cast<int32_t>(out.size()),
                                       video ? &vf : nullptr, video ? nullptr : &af);
        if (n < 0) return false;
        // Records from here on belong to this call, and only they are compared with its flag.
        const size_t before = recs.size();
        if (!Split(out.data(), n, &recs)) return false;
        bool key = false;
        for (size_t i = before; i < recs.size(); ++i) key = key || (recs[i].h.dwFlags & KX_PACKET_KEY);
        if (key != ((video ? vf : af) == KX_WRITE_FLAG_KEY)) return false;  // the write flag mirrors the records
        // Counts calls and not records; key frames that come out in Drain are not included.
        keyFlags += key;
        return true;
    }
    // Does what a format does at the close: it asks the encoder for its extra values, takes the
    // drain table from the first and the encoder's handle from the second, and calls pfnDrain
    // until it returns 0. False on an error or a table that does not fit.
    bool Drain() {
        // The audio function fills only the first two values; the other two keep these zeros, so
        // one check serves both types.
        VexaParam e[4] = {0, 0, 0, 0};
        if (d->nType == VEXA_ENCODER_VIDEO)
            d->pfnGetVideoExtra(h, &e[0], &e[1], &e[2], &e[3]);
        else
            d->pfnGetAudioExtra(h, &e[0], &e[1]);
        const KxDrainTable* t = reinterpret_cast<const KxDrainTable*>(e[0]);
        // The magic is compared before the table's function pointer is used.
        if (!t || t->dwMagic != KX_DRAIN_MAGIC || e[1] != h || e[2] != 0 || e[3] != 0) return false;
        for (;;) {
            const int32_t n = t->pfnDrain(static_cast<VexaHandle>(e[1]), out.data(), static_cast<int32_t>(out.size()));
            if (n == 0) return true;
            // Split copies the records out, so the next turn can reuse the same buffer.
            if (n < 0 || !Split(out.data(), n, &recs)) return false;
        }
    }
};

// Planar 4:2:0 with neutral chroma: 160x96 gives 15360 luma bytes and 7680 bytes of 128, together
// 23040. The luma ramp moves by 4 levels with each step of t, so consecutive pictures differ. The
// size is exact for even sides only.
std::vector<uint8_t> Picture(int32_t w, int32_t h, int t) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x * 3 + y + 4 * t) & 255);
    return f;
}

TEST_F(Kxav, VideoGivesEveryFrameOnceInOrderAfterTheDrain) {
    // VP9's lookahead holds frames back; AV1 at its defaults (libaom's
    // realtime usage, no lag) gives each frame on its own call, and its
    // first record carries the sequence header for the container.
    const struct {
        const char* codec;
        bool lag;
        bool config;
    } cases[] = {{"VP90", true, false}, {"AV01", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const EncoderDesc* d = plugin.Encoder(F(c.codec));
        ASSERT_NE(d, nullptr);
        EncParam p = Params(F("WEBM"), F(c.codec), 0);
        EncoderRun r(d, p);
        ASSERT_NE(r.h, 0u);
        const int frames = 75;  // past one key-frame interval (60 at 29.97)
        for (int t = 0; t < frames; ++t) {
            const std::vector<uint8_t> f = Picture(160, 96, t);
            ASSERT_TRUE(r.Encode(f.data(), static_cast<int32_t>(f.size()))) << t;
        }
        const size_t beforeDrain = r.recs.size();
        if (c.lag) {
            EXPECT_LT(beforeDrain, static_cast<size_t>(frames));
        } else {
            EXPECT_EQ(beforeDrain, static_cast<size_t>(frames));
        }
        ASSERT_TRUE(r.Drain());
        ASSERT_EQ(r.recs.size(), static_cast<size_t>(frames));
        EXPECT_EQ(!r.recs[0].config.empty(), c.config);
        for (int t = 0; t < frames; ++t) {
            const KxPacketHeader& h = r.recs[t].h;
            EXPECT_EQ(h.llPts, t);
            EXPECT_EQ(h.llDts, t);
            EXPECT_EQ(h.nDuration, 1);
            EXPECT_EQ(h.nTimeBaseNum, 1001);
            EXPECT_EQ(h.nTimeBaseDen, 30000);
            EXPECT_EQ(h.nInitialPadding, 0);
            EXPECT_EQ((h.dwFlags & KX_PACKET_KEY) != 0, t == 0 || t == 60) << t;
            EXPECT_GT(h.nDataSize, 0u);
            if (t > 0) {
                EXPECT_TRUE(r.recs[t].config.empty()) << t;
            }
        }
        EXPECT_GE(r.keyFlags, 1);
        // Nothing more once drained, and no more input taken.
        EXPECT_EQ(r.d->pfnEncode(r.h, Picture(160, 96, 0).data(), 160 * 96 * 3 / 2, r.out.data(), 1 << 20, nullptr,
                                 nullptr) < 0, true);
    }
}

// A picture of pure noise (every sample any of the 256 values) is a VP9 key
// frame of about 2 MB at 1080p, more than any output buffer of the
// manager holds: that packet is left out (with a log line) and the frames
// after it still go out, and the drain ends as usual, where the encoder
// used to fail for good and take the whole stream with it.
TEST_F(Kxav, Vp9LeavesOutAPacketLargerThanAnyOutputBuffer) {
    const EncoderDesc* d = plugin.Encoder(F("VP90"));
    ASSERT_NE(d, nullptr);
    EncParam p = Params(F("WEBM"), F("VP90"), 0);
    const int32_t w = 1920, h = 1080;
    p.video.nWidth = w;
    p.video.nHeight = h;
    EncoderRun r(d, p);
    ASSERT_NE(r.h, 0u);
    std::vector<uint8_t> noise(static_cast<size_t>(w) * h * 3 / 2);
    uint32_t k = 2463534242u;
    for (uint8_t& b : noise) {
        k ^= k << 13;
        k ^= k >> 17;
        k ^= k << 5;
        b = static_cast<uint8_t>(k >> 24);
    }
    ASSERT_TRUE(r.Encode(noise.data(), static_cast<int32_t>(noise.size())));
    for (int t = 1; t < 4; ++t) {
        const std::vector<uint8_t> f = Picture(w, h, t);
        EXPECT_TRUE(r.Encode(f.data(), static_cast<int32_t>(f.size()))) << t;
    }
    ASSERT_TRUE(r.Drain());
    ASSERT_EQ(r.recs.size(), 3u);
    for (size_t i = 0; i < r.recs.size(); ++i) {
        EXPECT_EQ(r.recs[i].h.llPts, static_cast<int64_t>(i + 1));
        EXPECT_LE(sizeof(KxPacketHeader) + r.recs[i].h.nConfigSize + r.recs[i].h.nDataSize,
                  size_t{VEXA_VIDEO_OUTBUF_SIZE});
    }
}

TEST_F(Kxav, AudioRecordsCarryConfigurationPrimingAndEverySample) {
    const struct {
        const char* codec;
        bool config;     // a configuration for the container
        int32_t padding; // priming samples (-1: any positive)
    } cases[] = {{"AAC ", true, 1024}, {"MP3 ", false, -1}, {"OPUS", true, 312}, {"VORB", true, -1}, {"FLAC", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const EncoderDesc* d = plugin.Encoder(F(c.codec));
        ASSERT_NE(d, nullptr);
        // Matroska serves all five codecs because it is the format in the catalogue whose audio
        // list holds each of them.
        EncoderRun r(d, Params(F("MKV "), 0, F(c.codec)));
        ASSERT_NE(r.h, 0u);
        // 1 s in pieces that fit no codec frame: 48000 = 64 x 750.
        std::vector<int16_t> pcm(2 * 750);
        // n runs on across the pieces, so the sine has no jump at a piece boundary.
        int64_t n = 0;
        for (int piece = 0; piece < 64; ++piece) {
            for (int i = 0; i < 750; ++i, ++n) pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(n * 0.13));
            // The size is in bytes: 1500 values of 2 bytes make 3000, or 750 stereo sample frames.
            ASSERT_TRUE(r.Encode(pcm.data(), static_cast<int32_t>(pcm.size() * 2)));
        }
        // Half a sample frame is refused.
        EXPECT_LT(d->pfnEncode(r.h, pcm.data(), 6, r.out.data(), 1 << 18, nullptr, nullptr), 0);
        // The refused call passed 6 bytes, one and a half stereo sample frames of 4 bytes. It must
        // leave the stream usable, since the drain still has to deliver the full second.
        ASSERT_TRUE(r.Drain());
        ASSERT_FALSE(r.recs.empty());
        const KxPacketHeader& first = r.recs[0].h;
        EXPECT_EQ(!r.recs[0].config.empty(), c.config);
        if (c.padding >= 0) {
            EXPECT_EQ(first.nInitialPadding, c.padding);
        } else {
            EXPECT_GT(first.nInitialPadding, 0);
        }
        // With AAC's 1024 priming samples the first stamp is -1024.
        EXPECT_EQ(first.llPts, -first.nInitialPadding);  // the host's first sample is at 0
        EXPECT_EQ(first.nTimeBaseNum, 1);
        EXPECT_EQ(first.nTimeBaseDen, 48000);
        // prev starts at the lowest value because the first stamp is negative for codecs with
        // priming.
        int64_t end = 0, prev = INT64_MIN;
        for (size_t i = 0; i < r.recs.size(); ++i) {
            const KxPacketHeader& h = r.recs[i].h;
            EXPECT_GE(h.llPts, prev);
            EXPECT_TRUE(h.dwFlags & KX_PACKET_KEY);
            // (FLAC's last record may hold the configuration alone.)
            if (h.nDataSize > 0) {
                EXPECT_GT(h.nDuration, 0) << i << " of " << r.recs.size();
            }
            // Only FLAC repeats it, in its last record: the final STREAMINFO.
            const bool last = i + 1 == r.recs.size();
            if (i > 0) {
                EXPECT_EQ(!r.recs[i].config.empty(), last && std::string(c.codec) == "FLAC") << i;
            }
            prev = h.llPts;
            // The maximum keeps a last record without data from pulling the end back.
            end = std::max(end, h.llPts + h.nDuration);
        }
        // Every sample comes out, within one codec frame of padding at the end.
        EXPECT_GE(end, 48000);
        // One bound serves all five codecs: the end may lie between 48000 and 52608.
        EXPECT_LE(end, 48000 + 4608);
    }
}

TEST_F(Kxav, Vp9RefusesFramesOfAnotherSize) {
    const EncoderDesc* d = plugin.Encoder(F("VP90"));
    EncoderRun r(d, Params(F("WEBM"), F("VP90"), 0));
    ASSERT_NE(r.h, 0u);
    const std::vector<uint8_t> f = Picture(160, 96, 0);
    // One byte short of the 23040 that a 160x96 picture takes.
    EXPECT_LT(d->pfnEncode(r.h, f.data(), static_cast<int32_t>(f.size()) - 1, r.out.data(), 1 << 20, nullptr,
                           nullptr), 0);
}

std::string TempPath(const char* name) {
#if defined(_WIN32)
    char dir[MAX_PATH];
    // The path Windows returns ends with a backslash, so the name can be appended directly.
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
#else
    return std::string("/tmp/") + name;
#endif
}

TEST_F(Kxav, FormatsRefuseWhatTheyCannotHoldOrRead) {
    // Codecs outside the format's lists, and a path that cannot be made.
    const struct {
        // The rows marked true are the controls: they show that a refusal comes from the codec
        // pairing and not from the path or the other parameters.
        const char* format;
        VexaFourCC v, a;
        bool ok;
    } creates[] = {{"WEBM", F("VP90"), F("AAC "), false}, {"WEBM", F("H264"), F("OPUS"), false},
                   {"MP4 ", F("VP90"), F("VORB"), false}, {"OGG ", 0, F("MP3 "), false},
                   {"MP3 ", 0, F("MP3 "), true}, {"MKV ", F("VP90"), F("VORB"), true}};
    const std::string path = TempPath("kxav_test_refusal.mkv");
    for (const auto& c : creates) {
        const FileFormatDesc* d = plugin.Format(F(c.format));
        ASSERT_NE(d, nullptr);
        EncParam p = Params(F(c.format), c.v, c.a);
        // The widened path is a temporary that lives until the end of this statement, so the
        // format can use the pointer only during the call.
        const VexaHandle h = d->pfnCreate(kxtest::Widen(path).c_str(), &p);
        EXPECT_EQ(h != 0, c.ok) << c.format;
        if (h) {
            EXPECT_EQ(d->pfnClose(h, 0, 0), 0);  // no packet came: nothing to write
        }
    }
    // The result is ignored because the file need not exist at this point.
    std::remove(path.c_str());
    const FileFormatDesc* mkv = plugin.Format(F("MKV "));
    EncParam p = Params(F("MKV "), F("VP90"), 0);
    EXPECT_EQ(mkv->pfnCreate(kxtest::Widen(TempPath("no_such_dir/x.mkv")).c_str(), &p), 0u);
    // A copy with one field changed, so that the field is the only reason for a refusal; p stays
    // valid for the writes below.
    EncParam bad = p;
    bad.video.dFrameRate = 0;  // no fraction
    EXPECT_EQ(mkv->pfnCreate(kxtest::Widen(path).c_str(), &bad), 0u);
    bad = Params(F("MKV "), 0, F("OPUS"));
    bad.audio.nChannels = 0;
    EXPECT_EQ(mkv->pfnCreate(kxtest::Widen(path).c_str(), &bad), 0u);

    // Writes that are not whole records of one time base.
    const VexaHandle h = mkv->pfnCreate(kxtest::Widen(path).c_str(), &p);
    ASSERT_NE(h, 0u);
    // A whole record by its header: no configuration, 4 bytes of data, one frame of 1001/30000.
    // The stamps are zero from the memset.
    KxPacketHeader good;
    std::memset(&good, 0, sizeof good);
    good.dwMagic = KX_PACKET_MAGIC;
    good.nHeaderSize = sizeof good;
    good.nDataSize = 4;
    good.nDuration = 1;
    good.nTimeBaseNum = 1001;
    good.nTimeBaseDen = 30000;
    good.dwFlags = KX_PACKET_KEY;
    std::vector<uint8_t> buf(sizeof good + 4, 0);
    std::memcpy(buf.data(), &good, sizeof good);
    // The buffer holds a valid record, so only the negative size can be refused; 0 is the failure
    // result.
    EXPECT_EQ(mkv->pfnWriteVideo(h, buf.data(), -1, 0), 0);
    // The header still promises 4 data bytes and only 3 follow.
    std::vector<uint8_t> cut(buf.begin(), buf.end() - 1);  // a torn record
    EXPECT_EQ(mkv->pfnWriteVideo(h, cut.data(), static_cast<int32_t>(cut.size()), 0), 0);
    mkv->pfnClose(h, 0, 0);

    // A fresh file, so that the refused writes above cannot influence the next checks.
    const VexaHandle h2 = mkv->pfnCreate(kxtest::Widen(path).c_str(), &p);
    ASSERT_NE(h2, 0u);
    EXPECT_NE(mkv->pfnWriteVideo(h2, buf.data(), 0, 0), 0);  // an encoder holding back: fine
    KxPacketHeader other = good;
    other.nTimeBaseDen = 25;
    other.nTimeBaseNum = 1;
    std::vector<uint8_t> two(buf);
    // The added bytes are zero and serve as the second record's payload once its header is copied
    // in.
    two.resize(2 * buf.size());
    std::memcpy(two.data() + buf.size(), &other, sizeof other);
    // Both records are whole, but the first counts in 1001/30000 and the second in 1/25, and one
    // stream can have only one time base.
    EXPECT_EQ(mkv->pfnWriteVideo(h2, two.data(), static_cast<int32_t>(two.size()), 0), 0);
    mkv->pfnClose(h2, 0, 0);
    std::remove(path.c_str());
}

}  // namespace

#if defined(_WIN32) && defined(__i386__)
// A host may call with the stack aligned to 4 bytes only, while the 32-bit
// build's FFmpeg and LAME, opus and libvorbis take 16-byte alignment as
// given: kxav's callbacks realign. Every call of an encoder's life and of a
// format's is made here with the stack at each 4-byte offset from a 16-byte
// boundary; the records and the file must come out as from aligned calls.
extern "C" uint32_t VexaCallShifted(uint32_t nOffset, const void* pfn, uint32_t nArgs, const uint32_t* pArgs);
// Aligns the stack to 16, moves it down by nOffset, pushes the arguments and
// calls the stdcall function (which pops them).
asm(".text\n"
    ".globl _VexaCallShifted\n"
    "_VexaCallShifted:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  movl 8(%ebp), %eax\n"
    "  movl 16(%ebp), %ecx\n"
    "  movl 20(%ebp), %esi\n"
    "  andl $-16, %esp\n"
    "  subl %eax, %esp\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *12(%ebp)\n"
    "  leal -4(%ebp), %esp\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

namespace {

template <typename Fn>
uint32_t Shifted(uint32_t offset, Fn fn, std::initializer_list<uint32_t> args) {
    return VexaCallShifted(offset, reinterpret_cast<const void*>(fn), static_cast<uint32_t>(args.size()),
                           args.begin());
}
uint32_t U(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// An encoder fed 0.5 s of a tone with noise, drained and destroyed; the
// record bytes it gave.
bool ShiftedEncode(const EncoderDesc* d, uint32_t offset, std::vector<uint8_t>* bytes) {
    EncParam p = Params(F("MKV "), 0, d->dwFourCC);
    const VexaHandle h = Shifted(offset, d->pfnCreate, {d->dwFourCC, U(&p)});
    if (!h) return false;
    std::vector<uint8_t> out(VEXA_VIDEO_OUTBUF_SIZE);
    std::vector<int16_t> pcm(2 * 2400);
    bool ok = true;
    uint32_t noise = 1;
    for (int piece = 0, n = 0; piece < 10 && ok; ++piece) {
        for (int i = 0; i < 2400; ++i, ++n) {
            noise = noise * 1664525u + 1013904223u;
            const int v = static_cast<int>(8000 * std::sin(n * 0.13)) + static_cast<int>(noise >> 22) - 512;
            pcm[2 * i] = static_cast<int16_t>(v);
            pcm[2 * i + 1] = static_cast<int16_t>(-v);
        }
        uint32_t flags = 0;
        const int32_t got = static_cast<int32_t>(Shifted(offset, d->pfnEncode,
            {h, U(pcm.data()), static_cast<uint32_t>(pcm.size() * 2), U(out.data()), static_cast<uint32_t>(out.size()),
             0, U(&flags)}));
        ok = got >= 0;
        if (ok) bytes->insert(bytes->end(), out.begin(), out.begin() + got);
    }
    VexaParam e[2] = {0, 0};
    Shifted(offset, d->pfnGetAudioExtra, {h, U(&e[0]), U(&e[1])});
    const KxDrainTable* t = reinterpret_cast<const KxDrainTable*>(e[0]);
    ok = ok && t && t->dwMagic == KX_DRAIN_MAGIC;
    while (ok) {
        const int32_t got = static_cast<int32_t>(Shifted(offset, t->pfnDrain,
            {static_cast<uint32_t>(e[1]), U(out.data()), static_cast<uint32_t>(out.size())}));
        ok = got >= 0;
        if (got <= 0) break;
        bytes->insert(bytes->end(), out.begin(), out.begin() + got);
    }
    return Shifted(offset, d->pfnDestroy, {h}) != 0 && ok;
}

TEST_F(Kxav, CallbacksTakeAStackAlignedToFourBytesOnly) {
    const std::string path = TempPath("kxav_test_shifted.mkv");
    for (const char* codec : {"AAC ", "MP3 ", "OPUS", "VORB", "FLAC"}) {
        SCOPED_TRACE(codec);
        const EncoderDesc* d = plugin.Encoder(F(codec));
        ASSERT_NE(d, nullptr);
        std::vector<uint8_t> want;
        long wantFile = -1;
        for (uint32_t offset : {0u, 4u, 8u, 12u}) {
            SCOPED_TRACE(offset);
            std::vector<uint8_t> got;
            ASSERT_TRUE(ShiftedEncode(d, offset, &got));
            ASSERT_FALSE(got.empty());
            if (offset == 0) want = got;
            EXPECT_TRUE(got == want);
            // The records into a Matroska file, through the format's callbacks.
            const FileFormatDesc* mkv = plugin.Format(F("MKV "));
            EncParam p = Params(F("MKV "), 0, F(codec));
            const std::basic_string<VexaChar> wpath = kxtest::Widen(path);
            const VexaHandle h = Shifted(offset, mkv->pfnCreate, {U(wpath.c_str()), U(&p)});
            ASSERT_NE(h, 0u);
            EXPECT_GT(static_cast<int32_t>(Shifted(offset, mkv->pfnWriteAudio,
                                                   {h, U(want.data()), static_cast<uint32_t>(want.size()), 0})), 0);
            EXPECT_GE(static_cast<int32_t>(Shifted(offset, mkv->pfnClose, {h, 0, 0})), 0);
            FILE* f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            std::fseek(f, 0, SEEK_END);
            const long size = std::ftell(f);
            std::fclose(f);
            if (offset == 0) wantFile = size;
            EXPECT_EQ(size, wantFile);
            EXPECT_GT(size, static_cast<long>(want.size()) / 2);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
#endif
