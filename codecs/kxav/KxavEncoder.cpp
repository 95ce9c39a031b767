/*
 * KxavEncoder.cpp - kxav's encoders: libavcodec's AAC and FLAC encoders and
 * its wrappers of LAME, libopus, libvorbis, libvpx (VP9) and libaom (AV1),
 * each behind the manager's encoder callbacks.
 *
 * pfnEncode fills the output buffer with packet records (KxPacket.h): the
 * first record of the stream carries the codec configuration (extradata)
 * and the encoder delay (nInitialPadding). Packets that do not fit the
 * buffer wait for the next call; one larger than any buffer is left out,
 * or, from AV1's realtime usage, made again from its picture at a lower
 * quality (EncodeVideo). At the close the formats drain the
 * encoder through the KxDrainTable handed over as extra value 1 (the
 * instance is extra value 2): the drain flushes the audio samples that do
 * not fill a codec frame, then the codec's own delay (lookahead, lag).
 *
 * Input: video is the manager's YV12 frame of exactly the target size (Y,
 * then V, then U), handed to libavcodec in place (the planes are mapped,
 * not copied); audio is interleaved 16-bit PCM, gathered into whole codec
 * frames and converted to the codec's sample format.
 *
 * Defaults for nBitrate 0 (quality-based):
 *   VP90  CRF 32 (constant quality), deadline good, cpu-used 4, row-mt,
 *         up to 8 threads, a key frame at least every 2 s
 *   AV01  CRF 32 (constant quality), usage realtime, cpu-used 7 (720p30
 *         faster than real time on two cores; libaom's "good" usage at
 *         its fastest, cpu-used 6, reaches about 12 fps there), row-mt,
 *         tile columns of at least 640 pixels (two at 1280 wide) and
 *         rows of at least 720 lines, up to 8 threads, a key frame at
 *         least every 2 s
 *   AAC   64 kbit/s a channel (128 kbit/s stereo), LC
 *   MP3   LAME VBR quality 4 (about 165 kbit/s stereo)
 *   OPUS  48 kbit/s a channel (96 kbit/s stereo), VBR
 *   VORB  Vorbis quality 4 (about 128 kbit/s stereo)
 *   FLAC  lossless, compression level 5 (nBitrate is ignored)
 * A nonzero nBitrate is the target: VP9 in libvpx's constant-rate mode
 * (its VBR mode undershoots by 20-35 % on simple pictures), AV1 in
 * libaom's, the audio codecs at that rate (LAME CBR).
 *
 * Per-file settings (VexaPrepareSettings, checked there, applied by the
 * create on the same thread; ReadSettings lists what each codec takes):
 *   VP90  crf, preset, tune, keyint, keyint_sec, bframes (0), profile (0),
 *         rc, bitrate, maxrate, bufsize, threads, vpx (FFmpeg's libvpx-vp9
 *         options, "a=b:c=d")
 *   AV01  crf, preset (veryslow..fast: usage good, cpu-used 2-6; faster..
 *         ultrafast: usage realtime, cpu-used 6-9), tune (zerolatency:
 *         usage realtime and no lag; psnr, ssim; film, screen: libaom's
 *         content tuning), keyint, keyint_sec, bframes (0: no hidden
 *         alt-ref frames), profile (0 or main), rc, bitrate, maxrate,
 *         bufsize, threads, tiles (COLSxROWS, powers of two up to 64),
 *         aom (FFmpeg's libaom-av1 options, "a=b:c=d"; its aom-params
 *         joins kxav's own). rc abr in the realtime usage is libaom's
 *         constant-rate mode (the wrapper leaves that usage's own; 2.04
 *         Mbit/s for 2M at 720p30), in the good usage its VBR mode.
 *         Tiles narrower than about 256 pixels cost libaom's realtime
 *         usage several times the bytes (FFmpeg's CLI alike).
 *   AAC   quality (VBR, 0.1-2), bitrate, aac      MP3  quality (0-9), bitrate, lame
 *   OPUS  bitrate, opus                           VORB quality (-1-10), bitrate, vorbis
 *   FLAC  flac (e.g. compression_level=8)
 * The pass-through options are those of FFmpeg's encoder for the codec
 * (its wrapper's own and libavcodec's common ones).
 */
#include "KxavEncoder.h"

#include "KxPluginUtil.h"
#include "KxavCodecs.h"
#include "KxavLog.h"
#include "KxRecords.h"
#include "KxSettings.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kxav {
namespace {

using kx::AppendRecord;

struct CodecSetup {
    VexaFourCC fourcc;
    const char* encoder;  // FFmpeg's encoder name
    int type;             // VEXA_ENCODER_AUDIO / _VIDEO
};

const CodecSetup kSetups[] = {
    {kEncAac, "aac", VEXA_ENCODER_AUDIO},      {kEncMp3, "libmp3lame", VEXA_ENCODER_AUDIO},
    {kEncOpus, "libopus", VEXA_ENCODER_AUDIO}, {kEncVorbis, "libvorbis", VEXA_ENCODER_AUDIO},
    {kEncFlac, "flac", VEXA_ENCODER_AUDIO},    {kEncVp9, "libvpx-vp9", VEXA_ENCODER_VIDEO},
    {kEncAv1, "libaom-av1", VEXA_ENCODER_VIDEO},
};

const CodecSetup* FindSetup(VexaFourCC fourcc) {
    for (const CodecSetup& s : kSetups)
        if (s.fourcc == fourcc) return &s;
    return nullptr;
}

struct CodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// ---- Settings ------------------------------------------------------------------

// One file's encoder settings, checked; unset fields keep the defaults.
struct AvSettings {
    bool hasCrf = false;
    double crf = 0;
    std::string preset;   // x264's names, mapped to libvpx's deadline and cpu-used
    std::string tune;
    int64_t keyint = 0;
    double keyintSec = 0;
    bool noBframes = false;
    bool hasProfile = false;
    std::string rc;
    int32_t bitrate = 0, maxrate = 0, bufsize = 0;
    int64_t threads = -1;
    int64_t tileCols = 0, tileRows = 0;  // AV1: 0 chooses by the picture size
    bool hasQuality = false;
    double quality = 0;
    std::vector<std::pair<std::string, std::string>> options;  // FFmpeg's encoder options
};

void Refuse(const char* encoder, const kx::Setting& s, const char* why) {
    Log("%s: setting [%s] = [%s] refused: %s", encoder, s.key.c_str(), s.value.c_str(), why);
}

// The pass-through key of each codec.
const char* OptionsKey(VexaFourCC fourcc) {
    switch (fourcc) {
        case kEncVp9: return "vpx";
        case kEncAv1: return "aom";
        case kEncAac: return "aac";
        case kEncMp3: return "lame";
        case kEncOpus: return "opus";
        case kEncVorbis: return "vorbis";
        case kEncFlac: return "flac";
        default: return "";
    }
}

// Tries every pass-through option on a context of the codec, so that the
// create's own context takes them all.
bool CheckOptions(const CodecSetup& setup, const kx::Setting& s,
                  const std::vector<std::pair<std::string, std::string>>& options) {
    const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
    std::unique_ptr<AVCodecContext, CodecCtxFree> ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx) {
        Refuse(setup.encoder, s, "this FFmpeg build has no such encoder");
        return false;
    }
    for (const auto& o : options) {
        const int err = av_opt_set(ctx.get(), o.first.c_str(), o.second.c_str(), AV_OPT_SEARCH_CHILDREN);
        if (err < 0) {
            Log("%s: setting [%s] option [%s] = [%s] refused: %s", setup.encoder, s.key.c_str(), o.first.c_str(),
                o.second.c_str(), err == AVERROR_OPTION_NOT_FOUND ? "the encoder has no such option"
                                                                   : AvError(err).c_str());
            return false;
        }
    }
    return true;
}

// "COLSxROWS" with each a power of two from 1 to 64 (libaom's tile grid).
bool ParseTiles(const std::string& v, int64_t* cols, int64_t* rows) {
    const size_t x = v.find('x');
    if (x == std::string::npos) return false;
    if (!kx::ParseInt(v.substr(0, x), 1, 64, cols) || !kx::ParseInt(v.substr(x + 1), 1, 64, rows)) return false;
    return (*cols & (*cols - 1)) == 0 && (*rows & (*rows - 1)) == 0;
}

// log2 of a power of two.
int Log2Of(int64_t n) {
    int l = 0;
    while ((int64_t{1} << (l + 1)) <= n) ++l;
    return l;
}

// Reads every key and value for the codec into *out; false (logged) at the
// first one refused.
bool ReadSettings(const CodecSetup& setup, const std::vector<kx::Setting>& in, AvSettings* out) {
    static const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                           "slow",      "slower",    "veryslow", nullptr};
    static const char* const kTunes[] = {"zerolatency", "psnr", "ssim", "film", "screen", nullptr};
    static const char* const kRcModes[] = {"cq", "abr", "cbr", nullptr};
    const bool video = setup.type == VEXA_ENCODER_VIDEO;
    const bool av1 = setup.fourcc == kEncAv1;
    const char* enc = setup.encoder;
    for (const kx::Setting& s : in) {
        const std::string& k = s.key;
        const std::string& v = s.value;
        if (k == OptionsKey(setup.fourcc)) {
            if (!kx::SplitOptions(v, &out->options)) return Refuse(enc, s, "options as name=value:name=value"), false;
            if (!CheckOptions(setup, s, out->options)) return false;
        } else if (video && k == "crf") {
            if (!kx::ParseNumber(v, 0.0, 63.0, &out->crf)) return Refuse(enc, s, "a number from 0 to 63"), false;
            out->hasCrf = true;
        } else if (video && k == "preset") {
            if (!kx::OneOf(v, kPresets))
                return Refuse(enc, s, "ultrafast superfast veryfast faster fast medium slow slower veryslow"), false;
            out->preset = v;
        } else if (video && k == "tune") {
            if (!kx::OneOf(v, kTunes)) return Refuse(enc, s, "zerolatency, psnr, ssim, film or screen"), false;
            out->tune = v;
        } else if (video && k == "keyint") {
            if (!kx::ParseInt(v, 1, 10000, &out->keyint)) return Refuse(enc, s, "whole frames from 1 to 10000"), false;
        } else if (video && k == "keyint_sec") {
            if (!kx::ParseNumber(v, 0.001, 3600.0, &out->keyintSec)) return Refuse(enc, s, "seconds above 0, at most 3600"), false;
        } else if (video && k == "bframes") {
            if (v != "0")
                return Refuse(enc, s, av1 ? "AV1 has no B-frames: only 0 (no hidden alt-ref frames)"
                                          : "VP9 has no B-frames: only 0 (no hidden alt-ref frames)"),
                       false;
            out->noBframes = true;
        } else if (video && k == "profile") {
            if (av1 ? v != "0" && v != "main" : v != "0")
                return Refuse(enc, s, av1 ? "8-bit 4:2:0 AV1 is profile 0 (main)" : "8-bit 4:2:0 VP9 is profile 0"),
                       false;
            out->hasProfile = true;
        } else if (video && k == "rc") {
            if (!kx::OneOf(v, kRcModes)) return Refuse(enc, s, "cq, abr or cbr"), false;
            out->rc = v;
        } else if (k == "bitrate" && setup.fourcc != kEncFlac) {
            if (!kx::ParseBitrate(v, &out->bitrate)) return Refuse(enc, s, "bits (a second) above 0, k or M allowed"), false;
        } else if (video && (k == "maxrate" || k == "bufsize")) {
            if (!kx::ParseBitrate(v, k == "maxrate" ? &out->maxrate : &out->bufsize))
                return Refuse(enc, s, "bits (a second) above 0, k or M allowed"), false;
        } else if (av1 && k == "tiles") {
            if (!ParseTiles(v, &out->tileCols, &out->tileRows))
                return Refuse(enc, s, "COLSxROWS, each a power of two from 1 to 64"), false;
        } else if (video && k == "threads") {
            if (!kx::ParseInt(v, 0, 64, &out->threads)) return Refuse(enc, s, "from 0 (automatic) to 64"), false;
        } else if (!video && k == "quality" && setup.fourcc == kEncMp3) {
            if (!kx::ParseNumber(v, 0.0, 9.0, &out->quality)) return Refuse(enc, s, "LAME's VBR level, 0 (best) to 9"), false;
            out->hasQuality = true;
        } else if (!video && k == "quality" && setup.fourcc == kEncVorbis) {
            if (!kx::ParseNumber(v, -1.0, 10.0, &out->quality)) return Refuse(enc, s, "Vorbis quality, -1 to 10 (best)"), false;
            out->hasQuality = true;
        } else if (!video && k == "quality" && setup.fourcc == kEncAac) {
            if (!kx::ParseNumber(v, 0.1, 2.0, &out->quality)) return Refuse(enc, s, "FFmpeg AAC's VBR quality, 0.1 to 2"), false;
            out->hasQuality = true;
        } else {
            return Refuse(enc, s, "not a setting of this encoder"), false;
        }
    }
    if (out->hasQuality && out->bitrate > 0) {
        Log("%s: setting [quality] = [%g] refused: a bit rate is set as well", enc, out->quality);
        return false;
    }
    if ((out->rc == "abr" || out->rc == "cbr") && out->bitrate == 0) {
        Log("%s: setting [rc] = [%s] refused: needs the setting bitrate", enc, out->rc.c_str());
        return false;
    }
    if (out->rc == "cq" && out->bitrate != 0) {
        Log("%s: setting [bitrate] = [%d] refused: rc is cq (constant quality)", enc, out->bitrate);
        return false;
    }
    return true;
}
// ---- Frame size (VP9) -----------------------------------------------------
//
// Every packet goes out in the manager's video output buffer (1 MiB) with
// its record header. libvpx's constant-quality mode (VPX_Q, what a crf
// alone asks for) has no frame-size limit at all: a key frame of a noisy
// 1080p picture at the default crf 32 is 1.2 MB, of 8K 21 MB. At pictures
// of more than kVp9CapPixels, where a frame could be more than twice
// kVp9CapBytes, the quality mode becomes
// libvpx's constrained quality (the crf stays the best quantiser) with a
// ceiling of half the cap a frame on average and 0.9 of it for key frames
// (max-intra-rate), which libvpx meets by re-encoding key frames; a bit
// rate whose frames could exceed it gets the same key-frame ceiling, and a
// rate above 0.8 of the cap a frame is lowered to that. libvpx meets the
// key-frame ceiling only at the largest pictures (noisy key frames under
// the cap: 8K 558 KB; 6K 2.8 MB, 4K 3 MB, 1080p 1.2 MB, three to four times
// their ceiling), and smaller ones would only lose quality for it (a 4K
// test pattern 13 % smaller, 0.9 dB lower): there the mode stays, and a
// packet over the buffer is left out (Drop).
constexpr int64_t kVp9CapBytes = int64_t{VEXA_VIDEO_OUTBUF_SIZE} * 7 / 8;
constexpr int64_t kVp9CapPixels = 24000000;  // between 6K (18.7 M) and 8K (33.2 M)

// Bytes a pixel of libvpx's largest frames (key frames of a picture under
// heavy noise, cpu-used 4) at a crf, measured at 1080p, and a quarter more.
struct RatePoint {
    double crf;
    double bytesPerPixel;
};
constexpr RatePoint kVp9NoisyFrame[] = {{0, 1.20},  {4, 1.118},  {12, 0.963}, {20, 0.835}, {26, 0.746},
                                        {32, 0.636}, {40, 0.460}, {50, 0.230}, {63, 0.117}};

double Vp9LargestFrame(int64_t pixels, double crf) {
    const size_t n = sizeof kVp9NoisyFrame / sizeof kVp9NoisyFrame[0];
    double bpp = crf <= 0 ? kVp9NoisyFrame[0].bytesPerPixel : kVp9NoisyFrame[n - 1].bytesPerPixel;
    for (size_t i = 1; i < n; ++i) {
        const RatePoint& a = kVp9NoisyFrame[i - 1];
        const RatePoint& b = kVp9NoisyFrame[i];
        if (crf >= a.crf && crf <= b.crf) {
            bpp = a.bytesPerPixel + (b.bytesPerPixel - a.bytesPerPixel) * (crf - a.crf) / (b.crf - a.crf);
            break;
        }
    }
    return static_cast<double>(pixels) * bpp * 1.25;
}

// Applies the cap to the context and options where frames could exceed it
// (crf: the quality asked for, -1 for a bit rate).
void CapVp9FrameSize(AVCodecContext* c, AVDictionary** opts, double crf, double fps) {
    const int64_t pixels = static_cast<int64_t>(c->width) * c->height;
    if (pixels <= kVp9CapPixels) return;
    const double capBits = static_cast<double>(kVp9CapBytes) * 8.0;
    double largest = Vp9LargestFrame(pixels, crf < 0 ? 0.0 : crf);
    if (c->bit_rate > 0 && c->rc_buffer_size > 0) largest = std::min(largest, c->rc_buffer_size / 8.0);
    if (largest <= 2.0 * static_cast<double>(kVp9CapBytes)) return;
    if (c->bit_rate <= 0) {
        c->bit_rate = static_cast<int64_t>(capBits * fps * 0.5);  // constrained quality
    } else if (static_cast<double>(c->bit_rate) > capBits * fps * 0.8) {
        const int64_t lower = static_cast<int64_t>(capBits * fps * 0.8);
        Log("libvpx-vp9: %dx%d: %lld bit/s would make frames larger than the output buffer; %lld bit/s instead",
            c->width, c->height, static_cast<long long>(c->bit_rate), static_cast<long long>(lower));
        c->bit_rate = lower;
        if (c->rc_min_rate > lower) c->rc_min_rate = lower;
        if (c->rc_max_rate > lower) c->rc_max_rate = lower;
    }
    const double pct = 0.9 * capBits * fps * 100.0 / static_cast<double>(c->bit_rate);
    char text[32];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(std::clamp(pct, 1.0, 100000.0)));
    av_dict_set(opts, "max-intra-rate", text, 0);
}

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void NoFree(void*, uint8_t*) {}

class Encoder {
public:
    Encoder(const CodecSetup& setup, const EncParam& p, const AvSettings& set)
        : m_Setup(setup), m_Param(p), m_Set(set) {}

    bool Open();
    int32_t EncodeVideo(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags);
    int32_t EncodeAudio(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags);
    int32_t Drain(uint8_t* out, int32_t cap);

private:
    void Vp9Options(AVDictionary** opts);
    void Av1Options(AVDictionary** opts);
    bool SendFrame(const AVFrame* f);
    bool SendAudio(int32_t samples);
    bool Receive();
    int32_t Emit(uint8_t* out, int32_t cap, uint32_t* flags, bool draining);
    void Drop(size_t largest);
    bool SendPicture(const uint8_t* data, int32_t size, int64_t pts);
    int NextAv1Floor() const;

    CodecSetup m_Setup;
    EncParam m_Param;
    AvSettings m_Set;
    std::unique_ptr<AVCodecContext, CodecCtxFree> m_Ctx;
    std::unique_ptr<AVFrame, FrameFree> m_Frame;
    std::unique_ptr<AVPacket, PacketFree> m_Pkt;
    std::deque<std::vector<uint8_t>> m_Ready;  // whole records waiting for room
    std::vector<int16_t> m_Pcm;                // interleaved samples short of a codec frame
    int64_t m_NextPts = 0;                     // frames (video) or samples (audio) sent
    int m_Channels = 0;
    bool m_ConfigSent = false;
    std::vector<uint8_t> m_Config;  // the configuration last handed on
    bool m_Flushed = false;
    bool m_Failed = false;
    bool m_ForceKey = false;  // a packet was left out: the next frame is a key frame
    // AV1 in libaom's realtime usage gives the packet of each picture on
    // the call that takes it, so a packet too large for any output buffer
    // can be made again from the same picture (EncodeVideo).
    bool m_Av1Realtime = false;
    int m_QFloor = 0;         // AV1: the raised lowest quantiser (0-63) since such a packet; 0 none
    int64_t m_SinceOpen = 0;  // frames the encoder took since it opened with the floor
};

// libvpx's speed, tuning and B-frame choices.
void Encoder::Vp9Options(AVDictionary** optsOut) {
    AVCodecContext* c = m_Ctx.get();
    AVDictionary*& opts = *optsOut;
    // x264's preset names on libvpx's speed scale: the slow end in the
    // "good" deadline (cpu-used 0-5), the three fastest in "realtime".
    static const struct {
        const char* preset;
        const char* deadline;
        const char* cpuUsed;
    } kSpeeds[] = {{"veryslow", "good", "0"}, {"slower", "good", "1"},       {"slow", "good", "2"},
                   {"medium", "good", "3"},   {"fast", "good", "4"},         {"faster", "good", "5"},
                   {"veryfast", "realtime", "6"}, {"superfast", "realtime", "7"}, {"ultrafast", "realtime", "8"}};
    const char* deadline = "good";
    const char* cpuUsed = "4";
    for (const auto& sp : kSpeeds)
        if (m_Set.preset == sp.preset) {
            deadline = sp.deadline;
            cpuUsed = sp.cpuUsed;
        }
    av_dict_set(&opts, "deadline", deadline, 0);
    av_dict_set(&opts, "cpu-used", cpuUsed, 0);
    av_dict_set(&opts, "row-mt", "1", 0);
    if (m_Set.tune == "zerolatency") {
        av_dict_set(&opts, "lag-in-frames", "0", 0);
    } else if (m_Set.tune == "psnr" || m_Set.tune == "ssim") {
        av_dict_set(&opts, "tune", m_Set.tune.c_str(), 0);
    } else if (m_Set.tune == "film" || m_Set.tune == "screen") {
        av_dict_set(&opts, "tune-content", m_Set.tune == "film" ? "film" : "screen", 0);
    }
    if (m_Set.noBframes) av_dict_set(&opts, "auto-alt-ref", "0", 0);
    if (m_Set.hasProfile) c->profile = FF_PROFILE_VP9_0;
}

// libaom's: usage and cpu-used, tuning, tiles and row threads.
void Encoder::Av1Options(AVDictionary** optsOut) {
    AVCodecContext* c = m_Ctx.get();
    AVDictionary*& opts = *optsOut;
    // x264's preset names on libaom's speed scale: the slow end in its
    // "good" usage (cpu-used 2-6; 0 and 1 take minutes a frame), the fast
    // end in "realtime" (6-9; FFmpeg's wrapper takes up to 8, 9 goes
    // through libaom's own option). Without a preset: realtime cpu-used 7,
    // the speed that keeps 720p30 ahead of real time on two cores (good
    // cpu-used 6 reaches about 12 fps there).
    static const struct {
        const char* preset;
        const char* usage;
        int cpuUsed;
    } kSpeeds[] = {{"veryslow", "good", 2},      {"slower", "good", 3},        {"slow", "good", 4},
                   {"medium", "good", 5},        {"fast", "good", 6},          {"faster", "realtime", 6},
                   {"veryfast", "realtime", 7},  {"superfast", "realtime", 8}, {"ultrafast", "realtime", 9}};
    const char* usage = "realtime";
    int cpuUsed = 7;
    for (const auto& sp : kSpeeds)
        if (m_Set.preset == sp.preset) {
            usage = sp.usage;
            cpuUsed = sp.cpuUsed;
        }
    std::string aomParams;  // libaom's own options, "a=b:c=d"
    if (m_Set.tune == "zerolatency") {
        usage = "realtime";
        av_dict_set(&opts, "lag-in-frames", "0", 0);
    } else if (m_Set.tune == "psnr" || m_Set.tune == "ssim") {
        av_dict_set(&opts, "tune", m_Set.tune.c_str(), 0);
    } else if (m_Set.tune == "film" || m_Set.tune == "screen") {
        aomParams = "tune-content=" + m_Set.tune;
    }
    av_dict_set(&opts, "usage", usage, 0);
    m_Av1Realtime = std::strcmp(usage, "realtime") == 0;
    av_dict_set_int(&opts, "cpu-used", std::min(cpuUsed, 8), 0);
    if (cpuUsed > 8) aomParams += std::string(aomParams.empty() ? "" : ":") + "cpu-used=" + std::to_string(cpuUsed);
    av_dict_set(&opts, "row-mt", "1", 0);
    // Tiles by the picture size: columns of at least 640 pixels, rows of at
    // least 720 lines, so that the threads have independent parts to take
    // beside the rows of one tile.
    int64_t cols = m_Set.tileCols, rows = m_Set.tileRows;
    if (cols == 0) {
        cols = 1;
        rows = 1;
        while (cols < 64 && c->width / (cols * 2) >= 640) cols *= 2;
        while (rows < 64 && c->height / (rows * 2) >= 720) rows *= 2;
    }
    av_dict_set_int(&opts, "tile-columns", Log2Of(cols), 0);
    av_dict_set_int(&opts, "tile-rows", Log2Of(rows), 0);
    if (m_Set.noBframes) av_dict_set(&opts, "auto-alt-ref", "0", 0);
    if (m_Set.hasProfile) c->profile = FF_PROFILE_AV1_MAIN;
    if (!aomParams.empty()) av_dict_set(&opts, "aom-params", aomParams.c_str(), 0);
}

bool Encoder::Open() {
    const AVCodec* codec = avcodec_find_encoder_by_name(m_Setup.encoder);
    if (!codec) {
        Log("this FFmpeg build has no encoder '%s'", m_Setup.encoder);
        return false;
    }
    m_Ctx.reset(avcodec_alloc_context3(codec));
    m_Frame.reset(av_frame_alloc());
    m_Pkt.reset(av_packet_alloc());
    if (!m_Ctx || !m_Frame || !m_Pkt) {
        Log("%s: %s", m_Setup.encoder, AvError(AVERROR(ENOMEM)).c_str());
        return false;
    }
    AVCodecContext* c = m_Ctx.get();
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    if (m_Setup.type == VEXA_ENCODER_VIDEO) {
        const kx::Fraction fr = kx::RateToFraction(m_Param.video.dFrameRate);
        c->width = m_Param.video.nWidth;
        c->height = m_Param.video.nHeight;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{static_cast<int>(fr.den), static_cast<int>(fr.num)};
        c->framerate = AVRational{static_cast<int>(fr.num), static_cast<int>(fr.den)};
        c->sample_aspect_ratio = AVRational{1, 1};
        // libavcodec's default is one thread; libvpx and libaom split the rows.
        c->thread_count = std::clamp(av_cpu_count(), 1, 8);
        if (m_Set.threads > 0) c->thread_count = static_cast<int>(m_Set.threads);
        c->gop_size = std::max(1, static_cast<int>(std::min(2.0 * fr.num / fr.den + 0.5, 1000.0)));
        if (m_Set.keyintSec > 0)
            c->gop_size = std::max(1, static_cast<int>(std::min(m_Set.keyintSec * fr.num / fr.den + 0.5, 10000.0)));
        if (m_Set.keyint > 0) c->gop_size = static_cast<int>(m_Set.keyint);
        if (m_Setup.fourcc == kEncAv1) Av1Options(&opts);
        else Vp9Options(&opts);
        // The mode asked for, else what the settings imply: a bit rate
        // average, a quality constant, a cap alone constrains the mode the
        // record's bit rate chooses (average with one, quality without).
        std::string rc = m_Set.rc;
        const int32_t bitrate = m_Set.bitrate > 0 ? m_Set.bitrate : m_Param.video.nBitrate;
        if (rc.empty()) {
            if (m_Set.bitrate > 0) rc = "abr";
            else if (m_Set.hasCrf) rc = "cq";
            else if (m_Set.maxrate > 0 || m_Set.bufsize > 0) rc = bitrate > 0 ? "abr" : "cq";
        }
        char crf[32];
        std::snprintf(crf, sizeof crf, "%d", m_Set.hasCrf ? static_cast<int>(std::lround(m_Set.crf)) : 32);
        if (rc == "cq") {
            // Constant quality; a maximum rate makes it libvpx's constrained
            // quality (the rate is the ceiling).
            c->bit_rate = m_Set.maxrate;
            if (m_Set.bufsize > 0) c->rc_buffer_size = m_Set.bufsize;
            av_dict_set(&opts, "crf", crf, 0);
        } else if (rc == "abr") {
            c->bit_rate = bitrate;
            if (m_Set.maxrate > 0) c->rc_max_rate = m_Set.maxrate;
            if (m_Set.bufsize > 0) c->rc_buffer_size = m_Set.bufsize;
        } else if (rc == "cbr") {
            c->bit_rate = bitrate;
            c->rc_min_rate = c->bit_rate;
            c->rc_max_rate = c->bit_rate;
            if (m_Set.bufsize > 0) c->rc_buffer_size = m_Set.bufsize;
        } else if (m_Param.video.nBitrate > 0) {
            // libvpx's constant-rate mode: its VBR mode spends a fifth to a
            // third less than asked on pictures that need few bits.
            c->bit_rate = m_Param.video.nBitrate;
            c->rc_min_rate = c->bit_rate;
            c->rc_max_rate = c->bit_rate;
        } else {
            c->bit_rate = 0;
            av_dict_set(&opts, "crf", "32", 0);
        }
    } else {
        const AudioParam& a = m_Param.audio;
        m_Channels = a.nChannels;
        c->sample_rate = a.nSampleRate;
        c->time_base = AVRational{1, a.nSampleRate};
        av_channel_layout_default(&c->ch_layout, a.nChannels);
        // The first sample format this converter can fill.
        c->sample_fmt = AV_SAMPLE_FMT_NONE;
        for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_FLT ||
                *f == AV_SAMPLE_FMT_FLTP) {
                c->sample_fmt = *f;
                break;
            }
        }
        if (c->sample_fmt == AV_SAMPLE_FMT_NONE) {
            Log("%s takes none of the sample formats kxav converts to", m_Setup.encoder);
            return false;
        }
        const int ch = a.nChannels;
        // A bit rate among the settings stands for the record's.
        const int32_t nBitrate = m_Set.bitrate > 0 ? m_Set.bitrate : m_Set.hasQuality ? 0 : a.nBitrate;
        switch (m_Setup.fourcc) {
            case kEncAac:
                if (m_Set.hasQuality) {
                    c->flags |= AV_CODEC_FLAG_QSCALE;
                    c->global_quality = static_cast<int>(std::lround(m_Set.quality * FF_QP2LAMBDA));
                    c->bit_rate = 0;
                } else {
                    c->bit_rate = nBitrate > 0 ? nBitrate : 64000 * ch;
                }
                break;
            case kEncOpus: c->bit_rate = nBitrate > 0 ? nBitrate : 48000 * ch; break;
            case kEncMp3:
            case kEncVorbis:
                if (nBitrate > 0) {
                    c->bit_rate = nBitrate;
                } else {
                    c->flags |= AV_CODEC_FLAG_QSCALE;
                    c->global_quality = m_Set.hasQuality ? static_cast<int>(std::lround(m_Set.quality * FF_QP2LAMBDA))
                                                         : 4 * FF_QP2LAMBDA;
                }
                break;
            case kEncFlac: c->bits_per_raw_sample = 16; break;
            default: break;
        }
    }
    if (m_Setup.fourcc == kEncVp9) {
        const kx::Fraction fr = kx::RateToFraction(m_Param.video.dFrameRate);
        const char* crfOpt = nullptr;
        const AVDictionaryEntry* e = av_dict_get(opts, "crf", nullptr, 0);
        if (e) crfOpt = e->value;
        CapVp9FrameSize(c, &opts, crfOpt ? std::atof(crfOpt) : -1.0,
                        static_cast<double>(fr.num) / static_cast<double>(fr.den));
    }
    // The library's own options last: they stand over kxav's choices.
    // libaom's own options given there join kxav's (later ones win).
    for (const auto& o : m_Set.options) {
        const AVDictionaryEntry* had = av_dict_get(opts, o.first.c_str(), nullptr, 0);
        if (o.first == "aom-params" && had) {
            const std::string joined = std::string(had->value) + ":" + o.second;
            av_dict_set(&opts, o.first.c_str(), joined.c_str(), 0);
        } else {
            av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
        }
    }
    if (m_QFloor > 0) {
        // A picture made a packet larger than any output buffer: the
        // quantiser stays at or above the raised floor, over any setting
        // (a quality level or highest quantiser below it moves up with it).
        av_dict_set_int(&opts, "qmin", m_QFloor, 0);
        const AVDictionaryEntry* e = av_dict_get(opts, "crf", nullptr, 0);
        if (e && std::atof(e->value) < m_QFloor) av_dict_set_int(&opts, "crf", m_QFloor, 0);
        e = av_dict_get(opts, "qmax", nullptr, 0);
        if (e && std::atoi(e->value) >= 0 && std::atoi(e->value) < m_QFloor) av_dict_set_int(&opts, "qmax", m_QFloor, 0);
        if (c->qmax >= 0 && c->qmax < m_QFloor) c->qmax = m_QFloor;
    }
    const int err = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        Log("%s cannot open: %s", m_Setup.encoder, AvError(err).c_str());
        return false;
    }
    return true;
}

// Takes every packet the codec has ready and turns it into a record.
bool Encoder::Receive() {
    AVCodecContext* c = m_Ctx.get();
    for (;;) {
        const int err = avcodec_receive_packet(c, m_Pkt.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) {
            Log("%s: %s", m_Setup.encoder, AvError(err).c_str());
            return false;
        }
        const AVPacket* pkt = m_Pkt.get();
        KxPacketHeader h;
        std::memset(&h, 0, sizeof h);
        h.llPts = pkt->pts;
        h.llDts = pkt->dts == AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        int64_t dur = pkt->duration;
        if (dur <= 0 && m_Setup.type == VEXA_ENCODER_VIDEO) dur = 1;
        h.nDuration = static_cast<int32_t>(std::clamp<int64_t>(dur, 0, INT32_MAX));
        h.dwFlags = (pkt->flags & AV_PKT_FLAG_KEY) ? KX_PACKET_KEY : 0;
        h.nTimeBaseNum = c->time_base.num;
        h.nTimeBaseDen = c->time_base.den;
        const uint8_t* config = nullptr;
        uint32_t configSize = 0;
        if (!m_ConfigSent) {
            config = c->extradata;
            configSize = c->extradata ? static_cast<uint32_t>(c->extradata_size) : 0;
            h.nInitialPadding = m_Setup.type == VEXA_ENCODER_AUDIO ? c->initial_padding : 0;
            m_ConfigSent = true;
        }
        // A configuration that changes at the end (FLAC's STREAMINFO with
        // the sample count and MD5) comes along with the last packet. AV1's
        // comes with every key frame (FFmpeg's wrapper takes the sequence
        // header out of each): only the first, or one that differs, goes on.
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        if (side && sideSize > 0 &&
            (config != nullptr || sideSize != m_Config.size() || std::memcmp(side, m_Config.data(), sideSize) != 0)) {
            config = side;
            configSize = static_cast<uint32_t>(sideSize);
        }
        if (config && configSize > 0) m_Config.assign(config, config + configSize);
        std::vector<uint8_t> rec;
        AppendRecord(rec, h, config, configSize, pkt->data, static_cast<uint32_t>(pkt->size));
        m_Ready.push_back(std::move(rec));
        av_packet_unref(m_Pkt.get());
    }
}

bool Encoder::SendFrame(const AVFrame* f) {
    const int err = avcodec_send_frame(m_Ctx.get(), f);
    if (err < 0) {
        Log("%s: %s", m_Setup.encoder, AvError(err).c_str());
        return false;
    }
    return Receive();
}

// Sends `samples` sample frames from the front of m_Pcm as one codec frame.
bool Encoder::SendAudio(int32_t samples) {
    AVCodecContext* c = m_Ctx.get();
    AVFrame* f = m_Frame.get();
    av_frame_unref(f);
    f->format = c->sample_fmt;
    f->nb_samples = samples;
    f->sample_rate = c->sample_rate;
    int err = av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (err >= 0) err = av_frame_get_buffer(f, 0);
    if (err < 0) {
        Log("%s: %s", m_Setup.encoder, AvError(err).c_str());
        return false;
    }
    const int ch = m_Channels;
    const int16_t* src = m_Pcm.data();
    for (int32_t i = 0; i < samples; ++i) {
        for (int k = 0; k < ch; ++k) {
            const int16_t s = src[static_cast<size_t>(i) * ch + k];
            switch (c->sample_fmt) {
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(f->data[0])[i * ch + k] = s; break;
                case AV_SAMPLE_FMT_S16P: reinterpret_cast<int16_t*>(f->extended_data[k])[i] = s; break;
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(f->data[0])[i * ch + k] = s / 32768.0f; break;
                default: reinterpret_cast<float*>(f->extended_data[k])[i] = s / 32768.0f; break;
            }
        }
    }
    f->pts = m_NextPts;
    m_NextPts += samples;
    m_Pcm.erase(m_Pcm.begin(), m_Pcm.begin() + static_cast<std::ptrdiff_t>(samples) * ch);
    const bool ok = SendFrame(f);
    av_frame_unref(f);
    return ok;
}

// Moves whole records into the buffer while they fit.
int32_t Encoder::Emit(uint8_t* out, int32_t cap, uint32_t* flags, bool draining) {
    int32_t used = 0;
    bool key = false;
    bool dropped = false;
    while (!m_Ready.empty()) {
        const std::vector<uint8_t>& r = m_Ready.front();
        const size_t largest = m_Setup.type == VEXA_ENCODER_VIDEO ? VEXA_VIDEO_OUTBUF_SIZE : VEXA_AUDIO_OUTBUF_SIZE;
        if (r.size() > static_cast<size_t>(cap) && r.size() > largest) {
            Drop(std::max(largest, static_cast<size_t>(cap)));
            dropped = true;
            continue;
        }
        if (r.size() > static_cast<size_t>(cap)) {
            Log("%s: a packet of %lu bytes does not fit the output buffer of %d bytes", m_Setup.encoder,
                static_cast<unsigned long>(r.size()), cap);
            m_Failed = true;
            return -1;
        }
        if (r.size() > static_cast<size_t>(cap - used)) break;
        KxPacketHeader h;
        std::memcpy(&h, r.data(), sizeof h);
        key = key || (h.dwFlags & KX_PACKET_KEY);
        std::memcpy(out + used, r.data(), r.size());
        used += static_cast<int32_t>(r.size());
        m_Ready.pop_front();
    }
    if (flags && key) *flags = KX_WRITE_FLAG_KEY;
    return dropped && used == 0 && !draining ? -1 : used;
}

// Leaves out the front record, which no output buffer of the manager holds
// (its frame is lost), with a log line; the next frame is a key frame, so
// that the frames after it decode again. The configuration it carried
// moves on to the next record.
void Encoder::Drop(size_t largest) {
    std::vector<uint8_t> r = std::move(m_Ready.front());
    m_Ready.pop_front();
    KxPacketHeader h;
    std::memcpy(&h, r.data(), sizeof h);
    Log("%s: a packet of %lu bytes does not fit the output buffer of %lu bytes and is left out; the next frame is a "
        "key frame",
        m_Setup.encoder, static_cast<unsigned long>(r.size()), static_cast<unsigned long>(largest));
    m_ForceKey = true;
    if (h.nConfigSize == 0) return;
    if (m_Ready.empty()) {
        m_ConfigSent = false;  // the next packet takes the codec's configuration again
        return;
    }
    std::vector<uint8_t>& next = m_Ready.front();
    KxPacketHeader nh;
    std::memcpy(&nh, next.data(), sizeof nh);
    std::vector<uint8_t> merged;
    AppendRecord(merged, nh, r.data() + sizeof h, h.nConfigSize, next.data() + sizeof nh + nh.nConfigSize,
                 nh.nDataSize);
    next = std::move(merged);
}

// The next raised quantiser floor for AV1: 6, 12, 16, 20 and 28 above
// the quality asked for, then libaom's highest, 63, the first above the
// floor already raised; 0 once 63 has been tried. Past 12 the size falls
// fast (a noisy 4K key frame: 1.26 MB at 44, 609 KB at 48, 185 KB at 52),
// hence the finer steps there.
int Encoder::NextAv1Floor() const {
    const int asked = m_Set.hasCrf ? static_cast<int>(std::lround(m_Set.crf)) : 32;
    for (const int up : {6, 12, 16, 20, 28, 63}) {
        const int floor = std::min(63, asked + up);
        if (floor > m_QFloor) return floor;
    }
    return 0;
}

// Hands the manager's picture to the codec as frame pts.
bool Encoder::SendPicture(const uint8_t* data, int32_t size, int64_t pts) {
    const int w = m_Ctx->width, h = m_Ctx->height;
    AVFrame* f = m_Frame.get();
    av_frame_unref(f);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    // The manager's frame in place: Y, then V, then U. The buffer reference
    // frees nothing; libvpx copies the picture into its own lookahead
    // during the call, which the reference count checks below.
    uint8_t* base = const_cast<uint8_t*>(data);
    const int cw = (w + 1) / 2, chh = (h + 1) / 2;
    AVBufferRef* buf = av_buffer_create(base, size, NoFree, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!buf) {
        Log("%s: %s", m_Setup.encoder, AvError(AVERROR(ENOMEM)).c_str());
        return false;
    }
    f->buf[0] = buf;
    f->data[0] = base;
    f->data[2] = base + static_cast<size_t>(w) * h;
    f->data[1] = f->data[2] + static_cast<size_t>(cw) * chh;
    f->linesize[0] = w;
    f->linesize[1] = cw;
    f->linesize[2] = cw;
    f->pts = pts;
    if (m_ForceKey) {
        f->pict_type = AV_PICTURE_TYPE_I;  // libvpx's wrapper forces a key frame
        m_ForceKey = false;
    }
    const bool ok = SendFrame(f);
    const bool held = av_buffer_get_ref_count(buf) > 1;
    av_frame_unref(f);
    if (held) {
        // Cannot happen with libvpx; stop rather than let the codec read a
        // frame the manager reuses.
        Log("%s kept a reference to the input frame", m_Setup.encoder);
        return false;
    }
    return ok;
}

int32_t Encoder::EncodeVideo(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags) {
    if (m_Failed || m_Flushed) return -1;
    const int w = m_Ctx->width, h = m_Ctx->height;
    const int64_t need = kx::Yv12Size(w, h);
    if (!data || size != need) {
        Log("%s: a frame of %d bytes where %dx%d takes %lld", m_Setup.encoder, size, w, h,
            static_cast<long long>(need));
        return -1;
    }
    // Back to the quality asked for where the encoder starts a key frame
    // anyway, at its key-frame interval: a new encoder's first frame is one.
    // (A key frame forced after a packet left out even at the highest
    // quantiser keeps that floor, which is then tried alone.)
    if (m_QFloor > 0 && m_SinceOpen >= m_Ctx->gop_size) {
        m_QFloor = 0;
        m_SinceOpen = 0;
        if (!Open()) {
            m_Failed = true;
            return -1;
        }
    }
    const size_t before = m_Ready.size();
    // Only a picture that may be encoded again needs the configuration's
    // state kept (a copy a frame otherwise, for nothing).
    const bool mayRedo = m_Setup.fourcc == kEncAv1 && m_Av1Realtime;
    const bool configSent = m_ConfigSent;
    std::vector<uint8_t> config;
    if (mayRedo) config = m_Config;
    const int64_t pts = m_NextPts++;
    if (!SendPicture(data, size, pts)) {
        m_Failed = true;
        return -1;
    }
    // AV1 in the realtime usage: a packet no output buffer holds is this
    // very picture's (the only packet of the call, with its time stamp).
    // The encoder opens again with a higher lowest quantiser and takes the
    // picture again, its first frame so a key frame, with steps growing
    // until the packet fits or the quantiser is at its highest (then the
    // packet is left out as any other). The frames after it keep the
    // raised floor up to the next key frame: a new encoder with the quality
    // asked for starts on one, the kind of frame that did not fit.
    const size_t largest = std::max(size_t{VEXA_VIDEO_OUTBUF_SIZE}, static_cast<size_t>(cap));
    const size_t first = m_Ready.size() == before + 1 ? m_Ready.back().size() : 0;
    size_t got = first;
    while (mayRedo && got > largest) {
        KxPacketHeader ph;
        std::memcpy(&ph, m_Ready.back().data(), sizeof ph);
        const int floor = NextAv1Floor();
        if (ph.llPts != pts || floor == 0) break;
        m_Ready.pop_back();
        m_ConfigSent = configSent;
        m_Config = config;
        m_QFloor = floor;
        m_SinceOpen = 0;
        if (!Open() || !SendPicture(data, size, pts)) {
            m_Failed = true;
            return -1;
        }
        got = m_Ready.size() == before + 1 ? m_Ready.back().size() : 0;
    }
    ++m_SinceOpen;
    if (got != first && got <= largest)
        Log("%s: frame %lld: a packet of %lu bytes does not fit the output buffer of %lu bytes; re-encoded at a lower "
            "quality (quantiser at least %d, %lu bytes) up to the next key frame",
            m_Setup.encoder, static_cast<long long>(pts), static_cast<unsigned long>(first),
            static_cast<unsigned long>(largest), m_QFloor, static_cast<unsigned long>(got));
    return Emit(out, cap, flags, false);
}

int32_t Encoder::EncodeAudio(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags) {
    if (m_Failed || m_Flushed) return -1;
    const int32_t frameBytes = 2 * m_Channels;
    if (!data || size < 0 || size % frameBytes != 0) {
        Log("%s: %d bytes are not whole %d-channel 16-bit sample frames", m_Setup.encoder, size, m_Channels);
        return -1;
    }
    const size_t at = m_Pcm.size();
    m_Pcm.resize(at + static_cast<size_t>(size) / 2);
    if (size) std::memcpy(m_Pcm.data() + at, data, static_cast<size_t>(size));
    const int32_t frameSize = m_Ctx->frame_size > 0 ? m_Ctx->frame_size : 1024;
    while (m_Pcm.size() >= static_cast<size_t>(frameSize) * m_Channels) {
        if (!SendAudio(frameSize)) {
            m_Failed = true;
            return -1;
        }
    }
    return Emit(out, cap, flags, false);
}

int32_t Encoder::Drain(uint8_t* out, int32_t cap) {
    if (m_Failed) return -1;
    if (!m_Flushed) {
        m_Flushed = true;
        bool ok = true;
        if (m_Setup.type == VEXA_ENCODER_AUDIO && !m_Pcm.empty()) {
            // The last, short frame; a codec that takes only whole frames
            // gets it padded with silence.
            const int32_t have = static_cast<int32_t>(m_Pcm.size() / m_Channels);
            int32_t send = have;
            const bool smallOk = (m_Ctx->codec->capabilities &
                                  (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
            if (!smallOk && m_Ctx->frame_size > have) {
                send = m_Ctx->frame_size;
                m_Pcm.resize(static_cast<size_t>(send) * m_Channels, 0);
            }
            ok = SendAudio(send);
        }
        ok = ok && SendFrame(nullptr);
        if (!ok) {
            m_Failed = true;
            return -1;
        }
    }
    return Emit(out, cap, nullptr, true);
}

Encoder* FromHandle(VexaHandle h) { return reinterpret_cast<Encoder*>(h); }

KXAV_ENTRY VexaHandle VEXA_CALL Create(VexaFourCC fourcc, EncParam* p) {
    const CodecSetup* s = FindSetup(fourcc);
    if (!s || !p) {
        Log("no kxav encoder for this code");
        return 0;
    }
    if (s->type == VEXA_ENCODER_VIDEO) {
        const kx::Fraction fr = kx::RateToFraction(p->video.dFrameRate);
        if (fr.num == 0 || fr.num > INT32_MAX || !kx::PictureSizeOk(p->video.nWidth, p->video.nHeight) ||
            (p->video.nWidth & 1) || (p->video.nHeight & 1)) {
            Log("%s: cannot encode %dx%d at %g fps", s->encoder, p->video.nWidth, p->video.nHeight,
                p->video.dFrameRate);
            return 0;
        }
    } else if (p->audio.nChannels < 1 || p->audio.nChannels > 8 || p->audio.nSampleRate < 1 ||
               p->audio.nBitsPerSample != 16) {
        Log("%s: cannot encode %d Hz, %d channels, %d bits", s->encoder, p->audio.nSampleRate, p->audio.nChannels,
            p->audio.nBitsPerSample);
        return 0;
    }
    // The settings VexaPrepareSettings checked on this thread, if any.
    AvSettings set;
    if (!ReadSettings(*s, kx::PendingSettings::Get(s->type == VEXA_ENCODER_VIDEO ? VEXA_SETTINGS_VIDEO
                                                                                : VEXA_SETTINGS_AUDIO),
                      &set))
        return 0;
    std::unique_ptr<Encoder> e(new Encoder(*s, *p, set));
    if (!e->Open()) return 0;
    return reinterpret_cast<VexaHandle>(e.release());
}

KXAV_ENTRY int32_t VEXA_CALL EncodeVideo(VexaHandle h, const void* data, int32_t size, void* out, int32_t cap,
                              uint32_t* videoFlags, uint32_t*) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->EncodeVideo(static_cast<const uint8_t*>(data), size, static_cast<uint8_t*>(out), cap,
                                      videoFlags);
}

KXAV_ENTRY int32_t VEXA_CALL EncodeAudio(VexaHandle h, const void* data, int32_t size, void* out, int32_t cap, uint32_t*,
                              uint32_t* audioFlags) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->EncodeAudio(static_cast<const uint8_t*>(data), size, static_cast<uint8_t*>(out), cap,
                                      audioFlags);
}

KXAV_ENTRY int32_t VEXA_CALL Destroy(VexaHandle h) {
    delete FromHandle(h);
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL DrainFn(VexaHandle h, void* out, int32_t cap) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->Drain(static_cast<uint8_t*>(out), cap);
}

const KxDrainTable kDrainTable = {KX_DRAIN_MAGIC, DrainFn};

KXAV_ENTRY int32_t VEXA_CALL GetAudioExtra(VexaHandle h, VexaParam* e1, VexaParam* e2) {
    if (e1) *e1 = reinterpret_cast<VexaParam>(&kDrainTable);
    if (e2) *e2 = static_cast<VexaParam>(h);
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL GetVideoExtra(VexaHandle h, VexaParam* e1, VexaParam* e2, VexaParam* e3, VexaParam* e4) {
    if (e1) *e1 = reinterpret_cast<VexaParam>(&kDrainTable);
    if (e2) *e2 = static_cast<VexaParam>(h);
    if (e3) *e3 = 0;
    if (e4) *e4 = 0;
    return 1;
}

// ---- Revision: what each codec can take ------------------------------------

int32_t NearestRate(int32_t rate, const int32_t* rates, size_t n) {
    int32_t best = rates[0];
    for (size_t i = 1; i < n; ++i)
        if (std::llabs(static_cast<long long>(rates[i]) - rate) < std::llabs(static_cast<long long>(best) - rate))
            best = rates[i];
    return best;
}

const int32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
const int32_t kMp3Rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Common to the audio codecs: 16-bit input, at most maxChannels.
void ReviseAudioCommon(AudioParam* a, int32_t maxChannels) {
    a->nBitsPerSample = 16;
    if (a->nChannels < 1) a->nChannels = 1;
    if (a->nChannels > maxChannels) a->nChannels = maxChannels;
}

KXAV_ENTRY int32_t VEXA_CALL ReviseAac(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = NearestRate(a->nSampleRate, kAacRates, sizeof kAacRates / sizeof kAacRates[0]);
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL ReviseMp3(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = NearestRate(a->nSampleRate, kMp3Rates, sizeof kMp3Rates / sizeof kMp3Rates[0]);
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL ReviseOpus(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = 48000;
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL ReviseVorbis(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = std::clamp(a->nSampleRate, 8000, 192000);
    return 1;
}

KXAV_ENTRY int32_t VEXA_CALL ReviseFlac(AudioParam* a) {
    if (!a) return 0;
    // A rate that is not positive has no nearest FLAC rate: refused. FLAC
    // stores 1 to 655350 Hz; below 1000 Hz the manager converts nothing,
    // so the lowest rate it converts to is taken instead.
    if (a->nSampleRate <= 0) return 0;
    ReviseAudioCommon(a, 8);
    a->nSampleRate = std::clamp(a->nSampleRate, 1000, 655350);
    return 1;
}

// 4:2:0 needs even sides: odd ones grow by one (the canvas gets a line of
// black rather than losing a line of picture).
KXAV_ENTRY int32_t VEXA_CALL ReviseVp9(EncParam* p) {
    if (!p) return 0;
    VideoParam& v = p->video;
    // Sides beyond what libvpx takes are refused before they are rounded, so
    // that rounding never overflows.
    if (v.nWidth > 16384 || v.nHeight > 16384 || v.nBitrate < 0) return 0;
    if (v.nWidth < 2) v.nWidth = 2;
    if (v.nHeight < 2) v.nHeight = 2;
    if (v.nWidth & 1) ++v.nWidth;
    if (v.nHeight & 1) ++v.nHeight;
    return 1;
}

EncoderDesc MakeDesc(VexaFourCC fourcc, const char* name, const char* desc, int type, VexaEncReviseAudioFn ra,
                     VexaEncReviseVideoFn rv) {
    EncoderDesc d;
    std::memset(&d, 0, sizeof d);
    d.dwFourCC = fourcc;
    kx::SetText(d.szName, 64, name);
    kx::SetText(d.szDescription, 128, desc);
    d.nType = type;
    d.pfnCreate = Create;
    d.pfnEncode = type == VEXA_ENCODER_VIDEO ? EncodeVideo : EncodeAudio;
    d.pfnDestroy = Destroy;
    d.pfnGetAudioExtra = type == VEXA_ENCODER_AUDIO ? GetAudioExtra : nullptr;
    d.pfnGetVideoExtra = type == VEXA_ENCODER_VIDEO ? GetVideoExtra : nullptr;
    d.pfnReviseAudioParams = ra;
    d.pfnReviseVideoParams = rv;
    return d;
}

}  // namespace

int32_t PrepareEncoderSettings(int32_t target, VexaFourCC fourcc, const char* text) {
    const CodecSetup* s = FindSetup(fourcc);
    const int type = target == VEXA_SETTINGS_VIDEO ? VEXA_ENCODER_VIDEO : VEXA_ENCODER_AUDIO;
    if (!s || s->type != type) {
        Log("settings for the %s encoder %.4s: kxav has no such encoder", type == VEXA_ENCODER_VIDEO ? "video" : "audio",
            reinterpret_cast<const char*>(&fourcc));
        return 0;
    }
    AvSettings set;
    if (!ReadSettings(*s, kx::SplitSettings(text), &set)) return 0;
    kx::PendingSettings::Set(target, text);
    return 1;
}

const EncoderDesc* EncoderTable() {
    static const EncoderDesc table[] = {
        MakeDesc(kEncVp9, "VP9 (libvpx)", "VP9 video; default CRF 32, cpu-used 4, key frame every 2 s",
                 VEXA_ENCODER_VIDEO, nullptr, ReviseVp9),
        MakeDesc(kEncAv1, "AV1 (libaom)", "AV1 video; default CRF 32, realtime cpu-used 7, key frame every 2 s",
                 VEXA_ENCODER_VIDEO, nullptr, ReviseVp9),
        MakeDesc(kEncAac, "AAC (FFmpeg)", "AAC-LC audio; default 64 kbit/s a channel, 8-96 kHz, 1-2 channels",
                 VEXA_ENCODER_AUDIO, ReviseAac, nullptr),
        MakeDesc(kEncMp3, "MP3 (LAME)", "MPEG-1/2 Layer III audio; default VBR quality 4, 8-48 kHz, 1-2 channels",
                 VEXA_ENCODER_AUDIO, ReviseMp3, nullptr),
        MakeDesc(kEncOpus, "Opus (libopus)", "Opus audio at 48 kHz; default 48 kbit/s a channel, 1-2 channels",
                 VEXA_ENCODER_AUDIO, ReviseOpus, nullptr),
        MakeDesc(kEncVorbis, "Vorbis (libvorbis)", "Vorbis audio; default quality 4, 1-2 channels",
                 VEXA_ENCODER_AUDIO, ReviseVorbis, nullptr),
        MakeDesc(kEncFlac, "FLAC (FFmpeg)", "FLAC lossless audio, 16-bit, 1-8 channels", VEXA_ENCODER_AUDIO,
                 ReviseFlac, nullptr),
        EncoderDesc{},
    };
    return table;
}

}  // namespace kxav
