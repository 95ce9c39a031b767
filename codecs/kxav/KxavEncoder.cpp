/*
 * KxavEncoder.cpp - kxav's encoders: libavcodec's AAC and FLAC encoders and
 * its wrappers of LAME, libopus, libvorbis and libvpx (VP9), each behind the
 * manager's encoder callbacks.
 *
 * pfnEncode fills the output buffer with packet records (KxPacket.h): the
 * first record of the stream carries the codec configuration (extradata)
 * and the encoder delay (nInitialPadding). Packets that do not fit the
 * buffer wait for the next call. At the close the formats drain the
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
 *   AAC   64 kbit/s a channel (128 kbit/s stereo), LC
 *   MP3   LAME VBR quality 4 (about 165 kbit/s stereo)
 *   OPUS  48 kbit/s a channel (96 kbit/s stereo), VBR
 *   VORB  Vorbis quality 4 (about 128 kbit/s stereo)
 *   FLAC  lossless, compression level 5 (nBitrate is ignored)
 * A nonzero nBitrate is the target: VP9 in libvpx's constant-rate mode
 * (its VBR mode undershoots by 20-35 % on simple pictures), the audio
 * codecs at that rate (LAME CBR).
 */
#include "KxavEncoder.h"

#include "KxPluginUtil.h"
#include "KxavCodecs.h"
#include "KxavLog.h"
#include "KxRecords.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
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
};

const CodecSetup* FindSetup(VexaFourCC fourcc) {
    for (const CodecSetup& s : kSetups)
        if (s.fourcc == fourcc) return &s;
    return nullptr;
}

struct CodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void NoFree(void*, uint8_t*) {}

class Encoder {
public:
    Encoder(const CodecSetup& setup, const EncParam& p) : m_Setup(setup), m_Param(p) {}

    bool Open();
    int32_t EncodeVideo(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags);
    int32_t EncodeAudio(const uint8_t* data, int32_t size, uint8_t* out, int32_t cap, uint32_t* flags);
    int32_t Drain(uint8_t* out, int32_t cap);

private:
    bool SendFrame(const AVFrame* f);
    bool SendAudio(int32_t samples);
    bool Receive();
    int32_t Emit(uint8_t* out, int32_t cap, uint32_t* flags);

    CodecSetup m_Setup;
    EncParam m_Param;
    std::unique_ptr<AVCodecContext, CodecCtxFree> m_Ctx;
    std::unique_ptr<AVFrame, FrameFree> m_Frame;
    std::unique_ptr<AVPacket, PacketFree> m_Pkt;
    std::deque<std::vector<uint8_t>> m_Ready;  // whole records waiting for room
    std::vector<int16_t> m_Pcm;                // interleaved samples short of a codec frame
    int64_t m_NextPts = 0;                     // frames (video) or samples (audio) sent
    int m_Channels = 0;
    bool m_ConfigSent = false;
    bool m_Flushed = false;
    bool m_Failed = false;
};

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
        // libavcodec's default is one thread; libvpx splits the rows.
        c->thread_count = std::clamp(av_cpu_count(), 1, 8);
        c->gop_size = std::max(1, static_cast<int>(std::min(2.0 * fr.num / fr.den + 0.5, 1000.0)));
        av_dict_set(&opts, "deadline", "good", 0);
        av_dict_set(&opts, "cpu-used", "4", 0);
        av_dict_set(&opts, "row-mt", "1", 0);
        if (m_Param.video.nBitrate > 0) {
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
        switch (m_Setup.fourcc) {
            case kEncAac: c->bit_rate = a.nBitrate > 0 ? a.nBitrate : 64000 * ch; break;
            case kEncOpus: c->bit_rate = a.nBitrate > 0 ? a.nBitrate : 48000 * ch; break;
            case kEncMp3:
            case kEncVorbis:
                if (a.nBitrate > 0) {
                    c->bit_rate = a.nBitrate;
                } else {
                    c->flags |= AV_CODEC_FLAG_QSCALE;
                    c->global_quality = 4 * FF_QP2LAMBDA;
                }
                break;
            case kEncFlac: c->bits_per_raw_sample = 16; break;
            default: break;
        }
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
        // the sample count and MD5) comes along with the last packet.
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        if (side && sideSize > 0) {
            config = side;
            configSize = static_cast<uint32_t>(sideSize);
        }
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
int32_t Encoder::Emit(uint8_t* out, int32_t cap, uint32_t* flags) {
    int32_t used = 0;
    bool key = false;
    while (!m_Ready.empty()) {
        const std::vector<uint8_t>& r = m_Ready.front();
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
    return used;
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
        return -1;
    }
    f->buf[0] = buf;
    f->data[0] = base;
    f->data[2] = base + static_cast<size_t>(w) * h;
    f->data[1] = f->data[2] + static_cast<size_t>(cw) * chh;
    f->linesize[0] = w;
    f->linesize[1] = cw;
    f->linesize[2] = cw;
    f->pts = m_NextPts++;
    const bool ok = SendFrame(f);
    const bool held = av_buffer_get_ref_count(buf) > 1;
    av_frame_unref(f);
    if (held) {
        // Cannot happen with libvpx; stop rather than let the codec read a
        // frame the manager reuses.
        Log("%s kept a reference to the input frame", m_Setup.encoder);
        m_Failed = true;
        return -1;
    }
    if (!ok) {
        m_Failed = true;
        return -1;
    }
    return Emit(out, cap, flags);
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
    return Emit(out, cap, flags);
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
    return Emit(out, cap, nullptr);
}

Encoder* FromHandle(VexaHandle h) { return reinterpret_cast<Encoder*>(h); }

VexaHandle VEXA_CALL Create(VexaFourCC fourcc, EncParam* p) {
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
    std::unique_ptr<Encoder> e(new Encoder(*s, *p));
    if (!e->Open()) return 0;
    return reinterpret_cast<VexaHandle>(e.release());
}

int32_t VEXA_CALL EncodeVideo(VexaHandle h, const void* data, int32_t size, void* out, int32_t cap,
                              uint32_t* videoFlags, uint32_t*) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->EncodeVideo(static_cast<const uint8_t*>(data), size, static_cast<uint8_t*>(out), cap,
                                      videoFlags);
}

int32_t VEXA_CALL EncodeAudio(VexaHandle h, const void* data, int32_t size, void* out, int32_t cap, uint32_t*,
                              uint32_t* audioFlags) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->EncodeAudio(static_cast<const uint8_t*>(data), size, static_cast<uint8_t*>(out), cap,
                                      audioFlags);
}

int32_t VEXA_CALL Destroy(VexaHandle h) {
    delete FromHandle(h);
    return 1;
}

int32_t VEXA_CALL DrainFn(VexaHandle h, void* out, int32_t cap) {
    if (!h || !out || cap <= 0) return -1;
    return FromHandle(h)->Drain(static_cast<uint8_t*>(out), cap);
}

const KxDrainTable kDrainTable = {KX_DRAIN_MAGIC, DrainFn};

int32_t VEXA_CALL GetAudioExtra(VexaHandle h, VexaParam* e1, VexaParam* e2) {
    if (e1) *e1 = reinterpret_cast<VexaParam>(&kDrainTable);
    if (e2) *e2 = static_cast<VexaParam>(h);
    return 1;
}

int32_t VEXA_CALL GetVideoExtra(VexaHandle h, VexaParam* e1, VexaParam* e2, VexaParam* e3, VexaParam* e4) {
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

int32_t VEXA_CALL ReviseAac(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = NearestRate(a->nSampleRate, kAacRates, sizeof kAacRates / sizeof kAacRates[0]);
    return 1;
}

int32_t VEXA_CALL ReviseMp3(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = NearestRate(a->nSampleRate, kMp3Rates, sizeof kMp3Rates / sizeof kMp3Rates[0]);
    return 1;
}

int32_t VEXA_CALL ReviseOpus(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = 48000;
    return 1;
}

int32_t VEXA_CALL ReviseVorbis(AudioParam* a) {
    if (!a) return 0;
    ReviseAudioCommon(a, 2);
    a->nSampleRate = std::clamp(a->nSampleRate, 8000, 192000);
    return 1;
}

int32_t VEXA_CALL ReviseFlac(AudioParam* a) {
    if (!a) return 0;
    // A rate that is not positive has no nearest FLAC rate: refused.
    if (a->nSampleRate <= 0) return 0;
    ReviseAudioCommon(a, 8);
    a->nSampleRate = std::min(a->nSampleRate, 655350);
    return 1;
}

// 4:2:0 needs even sides: odd ones grow by one (the canvas gets a line of
// black rather than losing a line of picture).
int32_t VEXA_CALL ReviseVp9(EncParam* p) {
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

const EncoderDesc* EncoderTable() {
    static const EncoderDesc table[] = {
        MakeDesc(kEncVp9, "VP9 (libvpx)", "VP9 video; default CRF 32, cpu-used 4, key frame every 2 s",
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
