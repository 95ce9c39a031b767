// kxx264: the H.264 encoder plug-in, loaded from bin/PlugIns as the manager
// loads it and driven through its descriptor. Its packet records are
// checked field by field and the Annex B stream (configuration + packets)
// is decoded by FFmpeg's own H.264 decoder, an independent reader: frame
// count, display order from our pts, key frames and PSNR against the input.
#include "KxPacket.h"
#include "PluginLoader.h"
#include "RecordSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// Tests the H.264 encoder plug-in from revision to decoded picture. A Session revises the
// parameters, creates an encoder, takes frames through Feed and collects the remaining packets in
// Drain, which must follow the last Feed because the lookahead holds frames back. Decode then runs
// the packets through FFmpeg and uses each picture's time stamp as the index of the source frame
// to compare it with. The sources are synthetic YV12 pictures from TexturedFrame, or a clip read
// by ReadY4m.
constexpr VexaFourCC kH264 = VEXA_FOURCC('H', '2', '6', '4');

using Packet = kxtest::Record;

bool ParseRecords(const uint8_t* p, int32_t n, std::vector<Packet>* out) { return kxtest::SplitRecords(p, n, out); }

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& s) {
    std::vector<int> types;
    // Written as i + 3 < size, so that a short stream cannot make the unsigned bound wrap and the
    // byte after a start code is there to read.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // The type is the low five bits of the byte after the start code: 0x67 gives 7, a
            // sequence parameter set. A four-byte start code is found too, from its second zero
            // on.
            types.push_back(s[i + 3] & 0x1F);
            // Together with the loop's own step this moves to the byte after the start code.
            i += 2;
        }
    }
    return types;
}

// A textured picture that moves: a scrolling hashed texture (so that a bit
// rate is meaningful), smooth gradients and a block stepping across, in the
// manager's YV12 layout (Y, V, U).
std::vector<uint8_t> TexturedFrame(int32_t w, int32_t h, int64_t t) {
    // Chroma sides round up, so 3x5 luma has 2x3 chroma planes.
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> f(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = f.data();
    uint8_t* v = y + static_cast<size_t>(w) * h;
    uint8_t* u = v + static_cast<size_t>(cw) * ch;
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            // The texture consists of 4x4 cells and moves 3 columns and 1 row per frame.
            const uint32_t xs = static_cast<uint32_t>(c + 3 * t) / 4, ys = static_cast<uint32_t>(r + t) / 4;
            // Unsigned arithmetic wraps by definition, so the same cell gets the same value on any
            // platform.
            uint32_t k = xs * 73856093u ^ ys * 19349663u;
            k ^= k >> 13;
            k *= 0x5bd1e995u;
            k ^= k >> 15;
            // The highest value is 40 + 99 + 63 = 202, so the cast to a byte never wraps.
            y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(40 + (c + r) * 100 / (w + h) + (k & 63));
        }
    }
    for (int32_t r = 0; r < ch; ++r) {
        for (int32_t c = 0; c < cw; ++c) {
            u[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(64 + (c * 128) / cw);
            // This gradient moves one chroma row per frame and starts again after ch rows.
            v[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(64 + ((r + t) % ch) * 128 / ch);
        }
    }
    // The modulus keeps the block inside the row: at a width of 320 it is 53 wide and bx is at
    // most 266, so it ends at column 319.
    const int32_t bs = w / 6, bx = static_cast<int32_t>((t * 5) % (w - bs)), by = h / 3;
    // The r < h test is needed for wide, low pictures, because the block's height comes from the
    // width.
    for (int32_t r = by; r < by + bs && r < h; ++r) std::memset(y + static_cast<size_t>(r) * w + bx, 235, bs);
    return f;
}

// A picture of noise over a gradient, in the manager's YV12 layout: every
// sample the gradient plus a hashed value in [-amp, amp] (amp 128: noise
// alone, all 256 values alike). The hardest kind of picture to compress.
std::vector<uint8_t> NoisyFrame(int32_t w, int32_t h, int64_t t, int amp) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
    uint32_t k = static_cast<uint32_t>(t) * 2654435761u + 12345u;
    for (size_t i = 0; i < f.size(); ++i) {
        k ^= k << 13;
        k ^= k >> 17;
        k ^= k << 5;
        const int base = amp >= 128 ? 128 : 64 + static_cast<int>((i % static_cast<size_t>(w)) * 128 / w);
        const int v = base + static_cast<int>(k % static_cast<uint32_t>(2 * amp + 1)) - amp;
        f[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return f;
}

class X264Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin.Load("kxx264"));
        enc = plugin.Encoder(kH264);
        ASSERT_NE(enc, nullptr);
    }
    kxtest::Plugin plugin;
    // Points into the loaded module's table. A Session is local to the test body, so its
    // destructor runs while the fixture still holds the plug-in.
    const EncoderDesc* enc = nullptr;
};

// A bit rate of 0 selects the quality mode and a positive one the bit-rate mode.
EncParam Params(int32_t w, int32_t h, double fps, int32_t bitrate) {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = VEXA_FOURCC('M', 'P', '4', ' ');
    p.video.dwFourCC = kH264;
    p.video.nWidth = w;
    p.video.nHeight = h;
    p.video.dFrameRate = fps;
    p.video.nBitrate = bitrate;
    p.bNoAudio = 1;
    return p;
}

// One encoder instance fed frame by frame, drained as a format drains it.
struct Session {
    const EncoderDesc* enc = nullptr;
    VexaHandle h = 0;
    std::vector<Packet> packets;
    std::vector<uint8_t> out = std::vector<uint8_t>(VEXA_VIDEO_OUTBUF_SIZE);
    int keyCalls = 0;      // calls whose records held a key frame
    int flaggedCalls = 0;  // calls that left KX_WRITE_FLAG_KEY behind the flags pointer
    bool broken = false;

    // Revises its own copy before the create, so odd sides are accepted here: 3x5 is encoded as
    // 4x6, and frames must have that size. After a refusal h stays 0, which a test has to check
    // before it feeds anything.
    Session(const EncoderDesc* e, EncParam p) : enc(e) {
        if (enc->pfnReviseVideoParams(&p) == 0) return;
        h = enc->pfnCreate(kH264, &p);
    }
    ~Session() {
        if (h) enc->pfnDestroy(h);
    }
    // Errors are collected in broken and do not stop the test here, so a test must look at broken
    // after its last frame. No output is not an error: the encoder may hold the frame back.
    void Feed(const std::vector<uint8_t>& frame) {
        uint32_t vflags = 0;
        const int32_t n = enc->pfnEncode(h, frame.data(), static_cast<int32_t>(frame.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &vflags, nullptr);
        if (n < 0) {
            broken = true;
            return;
        }
        const size_t before = packets.size();
        if (!ParseRecords(out.data(), n, &packets)) broken = true;
        bool key = false;
        for (size_t i = before; i < packets.size(); ++i) key = key || (packets[i].h.dwFlags & KX_PACKET_KEY);
        keyCalls += key;
        flaggedCalls += vflags == KX_WRITE_FLAG_KEY;
        // The flags are either untouched or exactly the key flag; any other value counts as an
        // error.
        if (vflags != 0 && vflags != KX_WRITE_FLAG_KEY) broken = true;
    }
    // The format's side of the close: extra values, then drain until 0.
    void Drain() {
        // A failed ASSERT leaves only this function and not the calling test, which is why the
        // tests check the packets again afterwards.
        ASSERT_NE(enc->pfnGetVideoExtra, nullptr);
        // The last two start at 7 so that the zeros checked below must have been written by the
        // encoder.
        VexaParam e1 = 0, e2 = 0, e3 = 7, e4 = 7;
        ASSERT_NE(enc->pfnGetVideoExtra(h, &e1, &e2, &e3, &e4), 0);
        ASSERT_EQ(e2, h);
        ASSERT_EQ(e3, 0u);
        ASSERT_EQ(e4, 0u);
        const KxDrainTable* t = reinterpret_cast<const KxDrainTable*>(e1);
        ASSERT_EQ(t->dwMagic, KX_DRAIN_MAGIC);
        // The bound turns a drain that never reports 0 into a failure instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            const int32_t n = t->pfnDrain(e2, out.data(), static_cast<int32_t>(out.size()));
            ASSERT_GE(n, 0);
            if (n == 0) return;
            ASSERT_TRUE(ParseRecords(out.data(), n, &packets));
        }
        FAIL() << "drain never ended";
    }
    // Counts the payload only, without record headers or configuration.
    int64_t DataBytes() const {
        int64_t s = 0;
        for (const Packet& p : packets) s += static_cast<int64_t>(p.data.size());
        return s;
    }
};

// The three vectors run in parallel, one entry per picture, in the order the decoder gives them
// out.
struct Decoded {
    std::vector<int64_t> pts;
    std::vector<bool> key;
    std::vector<double> psnr;  // over all three planes
};

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    // Equal pictures would divide by zero, so they get 99 dB. For comparison, a difference of 1 in
    // each byte gives about 48.1 dB.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Decodes the records with FFmpeg's H.264 decoder (the configuration in
// front of the first packet, each packet with its pts) and compares each
// output picture with frames[pts] (YV12).
Decoded Decode(const std::vector<Packet>& packets, int32_t w, int32_t hgt,
               const std::vector<std::vector<uint8_t>>& frames) {
    Decoded d;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    EXPECT_NE(codec, nullptr);
    // The empty result then fails the count that the callers assert.
    if (!codec) return d;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    // A quarter of the luma per chroma plane is right only for even sides, which the revision
    // guarantees.
    const size_t luma = static_cast<size_t>(w) * hgt, chroma = luma / 4;
    std::vector<uint8_t> pic(luma + 2 * chroma);
    auto take = [&]() {
        // One packet may give no picture or several, so this reads until the decoder has nothing
        // ready.
        while (avcodec_receive_frame(ctx, fr) == 0) {
            d.pts.push_back(fr->pts);
            d.key.push_back(fr->key_frame != 0);
            EXPECT_EQ(fr->width, w);
            EXPECT_EQ(fr->height, hgt);
            EXPECT_EQ(fr->format, AV_PIX_FMT_YUV420P);
            // YV12 order: Y, V, U.
            for (int r = 0; r < hgt; ++r) std::memcpy(&pic[static_cast<size_t>(r) * w], fr->data[0] + r * fr->linesize[0], w);
            // Copied row by row because FFmpeg's rows may be padded to linesize, while the source
            // frames are packed. Its planes are Y, U, V, hence data[2] before data[1].
            for (int r = 0; r < hgt / 2; ++r) {
                std::memcpy(&pic[luma + static_cast<size_t>(r) * (w / 2)], fr->data[2] + r * fr->linesize[2], w / 2);
                std::memcpy(&pic[luma + chroma + static_cast<size_t>(r) * (w / 2)], fr->data[1] + r * fr->linesize[1],
                            w / 2);
            }
            // A stamp outside the source frames scores 0 dB and so fails the quality limits,
            // without an access out of range.
            const int64_t k = fr->pts;
            d.psnr.push_back(k >= 0 && k < static_cast<int64_t>(frames.size())
                                 ? Psnr(pic.data(), frames[static_cast<size_t>(k)].data(), pic.size())
                                 : 0.0);
            av_frame_unref(fr);
        }
    };
    std::vector<uint8_t> buf;
    for (const Packet& p : packets) {
        // The decoder was opened without extradata, so the parameter sets have to arrive in the
        // stream, in front of the first packet's data.
        buf = p.config;
        buf.insert(buf.end(), p.data.begin(), p.data.end());
        buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        EXPECT_EQ(av_new_packet(pkt, static_cast<int>(buf.size() - AV_INPUT_BUFFER_PADDING_SIZE)), 0);
        std::memcpy(pkt->data, buf.data(), buf.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->pts = p.h.llPts;
        pkt->dts = p.h.llDts;
        if (p.h.dwFlags & KX_PACKET_KEY) pkt->flags |= AV_PKT_FLAG_KEY;
        // Expecting 0 relies on take() after each packet: a decoder with unread output may refuse
        // more input.
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        take();
    }
    // A null packet starts the flush; the pictures held for reordering come out in the take() that
    // follows.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

TEST_F(X264Plugin, CatalogueHasOneVideoEncoder) {
    const EncoderDesc* d = plugin.getEncoders();
    ASSERT_EQ(d[0].dwFourCC, kH264);
    EXPECT_EQ(d[0].nType, VEXA_ENCODER_VIDEO);
    EXPECT_NE(d[0].pfnCreate, nullptr);
    EXPECT_NE(d[0].pfnEncode, nullptr);
    EXPECT_NE(d[0].pfnDestroy, nullptr);
    EXPECT_NE(d[0].pfnGetVideoExtra, nullptr);
    EXPECT_NE(d[0].pfnReviseVideoParams, nullptr);
    // The zero code ends the list after a single encoder.
    EXPECT_EQ(d[1].dwFourCC, 0u);
    // The module offers no file formats, so the loader leaves this pointer null.
    EXPECT_EQ(plugin.getFileFormats, nullptr);
}

TEST_F(X264Plugin, ReviseMakesSidesEvenAndRefusesWhatCannotBeAdjusted) {
    struct Case {
        int32_t w, h;
        double fps;
        int32_t bitrate;
        int32_t accepted;
        int32_t w2, h2;
    };
    // An oversized side is cut, while an excessive area is refused: 20000x100 becomes 16384x100,
    // which is 1024 by 7 macroblocks, but 16383x16384 would be 1024 by 1024.
    const Case cases[] = {
        {1280, 720, 25.0, 0, 1, 1280, 720},       // as it stands
        {641, 479, 29.97, 0, 1, 642, 480},        // odd sides rounded up
        {1, 1, 25.0, 0, 1, 2, 2},                 // the smallest picture
        {20000, 100, 25.0, 0, 1, 16384, 100},     // a side beyond x264's limit
        {16383, 16384, 25.0, 0, 0, 0, 0},         // more macroblocks than any level
        {0, 480, 25.0, 0, 0, 0, 0},               // no picture
        {640, -2, 25.0, 0, 0, 0, 0},
        {640, 480, 0.0, 0, 0, 0, 0},              // no frame rate
        {640, 480, 25.0, -1, 0, 0, 0},            // a negative bit rate
        {640, 480, 25.0, 2000000, 1, 640, 480},   // bit-rate mode
    };
    for (const Case& c : cases) {
        EncParam p = Params(c.w, c.h, c.fps, c.bitrate);
        const int32_t r = enc->pfnReviseVideoParams(&p);
        EXPECT_EQ(r != 0, c.accepted != 0) << c.w << "x" << c.h << " @" << c.fps << " " << c.bitrate;
        // Refused rows have zeros as sizes, which are not compared.
        if (r && c.accepted) {
            EXPECT_EQ(p.video.nWidth, c.w2) << c.w << "x" << c.h;
            EXPECT_EQ(p.video.nHeight, c.h2) << c.w << "x" << c.h;
            EXPECT_EQ(p.video.dwFourCC, kH264);
        }
    }
}

TEST_F(X264Plugin, TinyPictureFromOddSidesEncodes) {
    Session s(enc, Params(3, 5, 25.0, 0));  // revised to 4x6
    ASSERT_NE(s.h, 0u);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 10; ++i) {
        // 24 luma and 12 chroma bytes, all of one value per frame, rising from 60 to 195.
        frames.emplace_back(4 * 6 + 2 * 2 * 3, static_cast<uint8_t>(60 + 15 * i));
        s.Feed(frames.back());
    }
    s.Drain();
    ASSERT_FALSE(s.broken);
    const Decoded d = Decode(s.packets, 4, 6, frames);
    ASSERT_EQ(d.pts.size(), frames.size());
    for (size_t i = 0; i < d.psnr.size(); ++i) EXPECT_GE(d.psnr[i], 38.0) << i;
}

TEST_F(X264Plugin, RefusesFramesOfAnotherSize) {
    Session s(enc, Params(64, 48, 25.0, 0));
    ASSERT_NE(s.h, 0u);
    const std::vector<uint8_t> good = TexturedFrame(64, 48, 0);
    std::vector<uint8_t> out(VEXA_VIDEO_OUTBUF_SIZE);
    // A 64x48 picture takes 4608 bytes; the list tries nothing, one byte less, one byte more and
    // the luma plane alone.
    const int32_t sizes[] = {0, static_cast<int32_t>(good.size()) - 1, static_cast<int32_t>(good.size()) + 1,
                             64 * 48};
    // Larger than any size passed, so the call with one byte too many still names memory that
    // exists.
    std::vector<uint8_t> big(good.size() + 16, 0);
    for (int32_t n : sizes) {
        uint32_t flags = 0;
        EXPECT_LT(enc->pfnEncode(s.h, big.data(), n, out.data(), static_cast<int32_t>(out.size()), &flags, nullptr),
                  0)
            << n;
        EXPECT_EQ(flags, 0u);
    }
    uint32_t flags = 0;
    // The size is right this time, so only the null pointer can cause the refusal.
    EXPECT_LT(enc->pfnEncode(s.h, nullptr, static_cast<int32_t>(good.size()), out.data(),
                             static_cast<int32_t>(out.size()), &flags, nullptr),
              0);
    // The instance still encodes what it should.
    for (int i = 0; i < 5; ++i) s.Feed(TexturedFrame(64, 48, i));
    s.Drain();
    EXPECT_FALSE(s.broken);
    std::vector<int64_t> pts;
    for (const Packet& p : s.packets) pts.push_back(p.h.llPts);
    // Packets come in decoding order, so the stamps are sorted first. Exactly 0 to 4 shows that
    // the refused calls used up no frame number.
    std::sort(pts.begin(), pts.end());
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(X264Plugin, QualityModeStreamDecodesFrameForFrame) {
    const int32_t w = 320, h = 240, n = 60;
    Session s(enc, Params(w, h, 29.97, 0));
    ASSERT_NE(s.h, 0u);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(TexturedFrame(w, h, i));
        s.Feed(frames.back());
    }
    const size_t beforeDrain = s.packets.size();
    s.Drain();
    ASSERT_FALSE(s.broken);
    ASSERT_EQ(static_cast<int>(s.packets.size()), n);
    EXPECT_LT(beforeDrain, s.packets.size()) << "x264's lookahead should leave frames for the drain";

    // Records: configuration once, Annex B SPS + PPS; time base 1001/30000.
    const std::vector<int> cfg = NalTypes(s.packets[0].config);
    // One sequence parameter set (7) followed by one picture parameter set (8), and nothing else.
    EXPECT_EQ(cfg, (std::vector<int>{7, 8}));
    ASSERT_GE(s.packets[0].config.size(), 4u);
    // The first and last bytes of the four-byte start code 0, 0, 0, 1.
    EXPECT_EQ(s.packets[0].config[0], 0);
    EXPECT_EQ(s.packets[0].config[3], 1);
    std::vector<int64_t> pts;
    int bframes = 0, keys = 0;
    for (size_t i = 0; i < s.packets.size(); ++i) {
        const Packet& p = s.packets[i];
        if (i > 0) {
            EXPECT_TRUE(p.config.empty()) << i;
            // Decoding stamps must rise strictly, while display stamps may step back at B-frames.
            EXPECT_GT(p.h.llDts, s.packets[i - 1].h.llDts) << i;
        }
        EXPECT_LE(p.h.llDts, p.h.llPts) << i;
        EXPECT_EQ(p.h.nDuration, 1);
        EXPECT_EQ(p.h.nTimeBaseNum, 1001);
        EXPECT_EQ(p.h.nTimeBaseDen, 30000);
        EXPECT_EQ(p.h.nInitialPadding, 0);
        const std::vector<int> nal = NalTypes(p.data);
        // Type 5 is a slice of an IDR picture, so the key flag is checked against the stream
        // itself.
        const bool idr = std::find(nal.begin(), nal.end(), 5) != nal.end();
        EXPECT_EQ(idr, (p.h.dwFlags & KX_PACKET_KEY) != 0) << i;
        EXPECT_EQ(std::find(nal.begin(), nal.end(), 7), nal.end()) << "SPS repeated in packet " << i;
        keys += idr;
        // Shown before a packet decoded earlier: a B-frame.
        if (!pts.empty() && p.h.llPts < *std::max_element(pts.begin(), pts.end())) ++bframes;
        // Added after the comparison, so that the maximum covers earlier packets only: with stamps
        // 0, 4, 2 the third packet counts as a B-frame.
        pts.push_back(p.h.llPts);
    }
    EXPECT_TRUE(s.packets[0].h.dwFlags & KX_PACKET_KEY);
    EXPECT_GT(bframes, 0) << "the default preset uses B-frames";
    // Both counters cover the Feed calls alone; key frames from the drain are in neither.
    EXPECT_EQ(s.keyCalls, s.flaggedCalls);
    EXPECT_GE(s.flaggedCalls, 1);
    std::sort(pts.begin(), pts.end());
    // After sorting, a lost or repeated frame shows up as the first index that does not match.
    for (int i = 0; i < n; ++i) EXPECT_EQ(pts[i], i);

    // FFmpeg's decoder: every frame, in display order by our pts, close to
    // its input frame; key frames where we flagged them.
    const Decoded d = Decode(s.packets, w, h, frames);
    ASSERT_EQ(static_cast<int>(d.pts.size()), n);
    int decodedKeys = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(d.pts[i], i) << "output order";
        EXPECT_GE(d.psnr[i], 34.0) << "frame " << i;
        decodedKeys += d.key[i];
    }
    // The decoder must find as many key frames as the packets were flagged with.
    EXPECT_EQ(decodedKeys, keys);
}

// Records that do not fit the buffer wait for the next call.
TEST_F(X264Plugin, DrainKeepsWhatDoesNotFit) {
    Session s(enc, Params(160, 120, 25.0, 0));
    ASSERT_NE(s.h, 0u);
    for (int i = 0; i < 30; ++i) s.Feed(TexturedFrame(160, 120, i));
    VexaParam e1 = 0, e2 = 0, e3 = 0, e4 = 0;
    ASSERT_NE(enc->pfnGetVideoExtra(s.h, &e1, &e2, &e3, &e4), 0);
    const KxDrainTable* t = reinterpret_cast<const KxDrainTable*>(e1);
    uint8_t tiny[8];
    // Eight bytes cannot hold even a record's header, whose two time stamps alone take more.
    EXPECT_LT(t->pfnDrain(e2, tiny, sizeof tiny), 0);
    s.Drain();
    EXPECT_FALSE(s.broken);
    // All 30 arrive, so the failed call has thrown no pending record away.
    EXPECT_EQ(s.packets.size(), 30u);
}

// A key frame of a noisy 4K picture at the default quality is about 2.3 MB
// (0.28 bytes a pixel), twice the manager's output buffer: the encoder keeps
// every frame inside the buffer, in quality mode and at a bit rate whose
// VBV buffer alone would let a frame exceed it. Two frames each.
TEST_F(X264Plugin, FramesOfLargeNoisyPicturesFitTheOutputBuffer) {
    const int32_t w = 3840, h = 2160;
    for (const int32_t bitrate : {0, 60000000}) {
        SCOPED_TRACE(bitrate);
        Session s(enc, Params(w, h, 25.0, bitrate));
        ASSERT_NE(s.h, 0u);
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < 2; ++i) {
            frames.push_back(NoisyFrame(w, h, i, 40));
            s.Feed(frames.back());
        }
        s.Drain();
        ASSERT_FALSE(s.broken);
        ASSERT_EQ(s.packets.size(), 2u);
        EXPECT_TRUE(s.packets[0].h.dwFlags & KX_PACKET_KEY);
        for (const Packet& p : s.packets)
            EXPECT_LE(sizeof(KxPacketHeader) + p.config.size() + p.data.size(), size_t{VEXA_VIDEO_OUTBUF_SIZE});
        const Decoded d = Decode(s.packets, w, h, frames);
        ASSERT_EQ(d.pts.size(), 2u);
        EXPECT_GE(std::min(d.psnr[0], d.psnr[1]), 15.0);
    }
}

// Where no cap applies (a 1080p picture, whose frames stay well inside the
// buffer for any camera's noise) a picture of pure noise still makes frames
// of about 1.3 MB: they are left out, and what follows goes out, the first
// record with the configuration, and the drain ends as usual.
TEST_F(X264Plugin, FrameLargerThanAnyOutputBufferIsLeftOut) {
    const int32_t w = 1920, h = 1080;
    Session s(enc, Params(w, h, 25.0, 0));
    ASSERT_NE(s.h, 0u);
    s.Feed(NoisyFrame(w, h, 0, 128));
    for (int i = 1; i < 4; ++i) s.Feed(TexturedFrame(w, h, i));
    s.Drain();
    EXPECT_FALSE(s.broken);
    ASSERT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(NalTypes(s.packets[0].config), (std::vector<int>{7, 8}));
    for (size_t i = 1; i < s.packets.size(); ++i) EXPECT_TRUE(s.packets[i].config.empty());
    for (const Packet& p : s.packets) EXPECT_NE(p.h.llPts, 0);
}

TEST_F(X264Plugin, BitRateModeHoldsTheRateOverThirtySeconds) {
    const int32_t w = 320, h = 240, target = 400000;
    const double fps = 25.0;
    const int n = 30 * 25;
    Session s(enc, Params(w, h, fps, target));
    ASSERT_NE(s.h, 0u);
    for (int i = 0; i < n; ++i) s.Feed(TexturedFrame(w, h, i));
    s.Drain();
    ASSERT_FALSE(s.broken);
    ASSERT_EQ(static_cast<int>(s.packets.size()), n);
    // Payload bits over 30 seconds. The limits of 340000 and 460000 b/s correspond to 1275000 and
    // 1725000 bytes.
    const double rate = static_cast<double>(s.DataBytes()) * 8.0 / (n / fps);
    std::printf("bit rate %.0f b/s for a target of %d\n", rate, target);
    EXPECT_GT(rate, target * 0.85);
    EXPECT_LT(rate, target * 1.15);
}

// A YUV4MPEG2 file's frames (8-bit 4:2:0) as YV12, and the picture size.
bool ReadY4m(const std::string& path, int32_t* w, int32_t* h, std::vector<std::vector<uint8_t>>* frames) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char line[256];
    // The width and the height must be the first two fields, in this order; the rest of the header
    // line is not examined.
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "YUV4MPEG2 W%d H%d", w, h) != 2) {
        std::fclose(f);
        return false;
    }
    const size_t luma = static_cast<size_t>(*w) * *h, chroma = luma / 4;
    std::vector<uint8_t> yuv(luma + 2 * chroma);
    // Only the first five characters are compared, so a frame line may carry parameters after the
    // word.
    while (std::fgets(line, sizeof line, f) && std::strncmp(line, "FRAME", 5) == 0) {
        // An incomplete last frame is dropped and the whole ones before it are kept.
        if (std::fread(yuv.data(), 1, yuv.size(), f) != yuv.size()) break;
        std::vector<uint8_t> yv12(yuv.size());
        std::memcpy(yv12.data(), yuv.data(), luma);
        // The file stores Y, U, V and the plug-in takes Y, V, U, so the chroma planes change
        // places.
        std::memcpy(yv12.data() + luma, yuv.data() + luma + chroma, chroma);
        std::memcpy(yv12.data() + luma + chroma, yuv.data() + luma, chroma);
        frames->push_back(std::move(yv12));
    }
    std::fclose(f);
    // A valid header without a single whole frame counts as a failure.
    return !frames->empty();
}

// qzenc's test source at 1280x720 (made by the ctest fixture) at the
// defaults: at least 38 dB.
TEST_F(X264Plugin, DefaultsReach38DbOnTheTestSourceAt720p) {
    const char* path = std::getenv("KXX264_TEST_Y4M");
    // Without the variable the test is skipped; a path that cannot be read is a failure.
    if (!path) GTEST_SKIP() << "KXX264_TEST_Y4M names no file";
    int32_t w = 0, h = 0;
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(ReadY4m(path, &w, &h, &frames)) << path;
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    Session s(enc, Params(w, h, 29.97, 0));
    ASSERT_NE(s.h, 0u);
    for (const auto& f : frames) s.Feed(f);
    s.Drain();
    ASSERT_FALSE(s.broken);
    const Decoded d = Decode(s.packets, w, h, frames);
    ASSERT_EQ(d.pts.size(), frames.size());
    // low starts at the value Psnr gives for equal pictures, so the first lower result replaces
    // it.
    double sum = 0, low = 99;
    for (double p : d.psnr) {
        sum += p;
        low = std::min(low, p);
    }
    std::printf("720p test source: %zu frames, %.1f kB, PSNR mean %.2f dB, lowest %.2f dB\n", frames.size(),
                s.DataBytes() / 1000.0, sum / d.psnr.size(), low);
    // The division is sound because ReadY4m rejects an empty clip and the picture counts were
    // asserted equal. The separate limit on the lowest value catches a single bad picture that the
    // mean would hide.
    EXPECT_GE(sum / d.psnr.size(), 38.0);
    EXPECT_GE(low, 36.0);
}

}  // namespace
