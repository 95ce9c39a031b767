// AvReader: demuxing, decoding and the format-only conversions behind
// qzenc's FFmpeg-read inputs. See AvReader.h for what is handed on.
#include "AvReader.h"
#include "Interrupt.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace qz {
namespace {

// dav1d (AV1) caps a picture at 8192x8192 pixels in a 32-bit process, and
// says so on standard error each time a decoder opens when asked for more
// (FFmpeg asks for INT_MAX). The reader asks for that cap on both builds:
// for the decoder that reads the stream's parameters and for its own.
constexpr int64_t kAv1MaxPixels = int64_t{8192} * 8192;

// Codes that av_strerror has no text for still give a message with the number in it.
std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(code, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "error %d", code);
    return buf;
}

// Declared apart from its definition so that the attribute can be attached; it lets the compiler
// check the arguments against the format. Results longer than 1023 characters are cut.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char* KindName(AVMediaType t) {
    // FFmpeg returns null for a type it has no name for, and a null must not reach a %s or a
    // std::string.
    const char* s = av_get_media_type_string(t);
    return s ? s : "data";
}

// A time in seconds to a whole count of units (frames, samples), with the
// value kept inside a range where the conversion is defined.
int64_t ToUnits(double seconds, double perSecond) {
    double v = seconds * perSecond;
    // Only a NaN differs from itself. It passes both range checks below, and llround has no
    // defined result for it.
    if (!(v == v)) return 0;
    if (v > 1e15) v = 1e15;
    if (v < -1e15) v = -1e15;
    return static_cast<int64_t>(std::llround(v));
}

// avcodec_free_context wants the address of the pointer; c is the deleter's own copy, so clearing
// it there does no harm.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

struct AvFreeDeleter {
    void operator()(uint8_t* p) const { av_free(p); }
};

// One decoded picture at the output size, planes Y, V, U, shown `repeat`
// times.
struct Picture {
    std::vector<uint8_t> data;
    int64_t repeat = 0;
};

// Copies a w×h plane turned clockwise by rot degrees into dst (whose width
// is h for 90 and 270).
void RotatePlane(const uint8_t* src, int32_t stride, int32_t w, int32_t h, int32_t rot, uint8_t* dst) {
    // A quarter turn clockwise puts the source's bottom left sample at the top left. For w = 3 and
    // h = 2 the result is 2 wide and 3 high, and dst[0] comes from row 1, column 0.
    if (rot == 90) {
        for (int32_t y = 0; y < w; ++y)
            for (int32_t x = 0; x < h; ++x) dst[static_cast<size_t>(y) * h + x] = src[static_cast<size_t>(h - 1 - x) * stride + y];
    } else if (rot == 180) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                dst[static_cast<size_t>(y) * w + x] = src[static_cast<size_t>(h - 1 - y) * stride + (w - 1 - x)];
    } else if (rot == 270) {
        // Three quarter turns put the source's top right sample at the top left, so the column
        // index runs backwards while the row follows x.
        for (int32_t y = 0; y < w; ++y)
            for (int32_t x = 0; x < h; ++x) dst[static_cast<size_t>(y) * h + x] = src[static_cast<size_t>(x) * stride + (w - 1 - y)];
    } else {
        // Even unturned, rows are copied one by one: the source stride may be wider than w, while
        // dst is packed without gaps.
        for (int32_t y = 0; y < h; ++y) std::memcpy(dst + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * stride, static_cast<size_t>(w));
    }
}

}  // namespace

struct AvInput::State {
    AvInputOptions o;
    std::string name;  // the input as the messages name it
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    bool demuxEnded = false;  // the demuxer said end of file
    bool inputEnded = false;  // and every decoder is drained
    // Once set, Pump reads nothing more; what is already queued can still be handed on.
    std::string error;

    struct Stream {
        int32_t index = -1;
        AVStream* st = nullptr;
        std::unique_ptr<AVCodecContext, CodecDeleter> dec;
        bool active = false;    // decoding this kind
        bool finished = false;  // nothing more to hand on
        double lastEnd = -1;    // end time (s) of the last decoded frame, as stamped
        double furthest = -1;   // the latest end stamped so far (the completeness check)
        // Discontinuities: stamps that jump forward or back (JumpForward, JumpBack).
        int64_t jumps = 0;
        double jumpFrom = 0, jumpTo = 0;  // the first one, as stamped
        void NoteJump(double from, double to) {
            if (jumps++ == 0) {
                jumpFrom = from;
                jumpTo = to;
            }
        }
    } v, a;
    std::string startGap;  // the audio's start too far from the first picture's to pad or cut
    std::string rateNote;  // the declared frame rate, when it was not taken
    bool rateTaken = true;  // else the durations stamped (by that rate, as a rule) are not taken either
    std::deque<AVPacket*> peeked;  // read at the open to measure the rate; handed to Pump first

    // A step between two pictures' stamps that is a discontinuity, not a
    // gap or jitter: forward by more than 5 s (and two frames of the planned
    // rate), back by more than four frames (less is taken for stamps out of
    // order). A bounded input then gives a bounded output whatever its
    // stamps say.
    double JumpForward() const { return 2.0 / fps > 5.0 ? 2.0 / fps : 5.0; }
    double JumpBack() const { return 4.0 / fps; }
    double shift = 0;          // added to the video's stamps: jumps closed up
    double prevStamp = 0;      // the previous picture's stamp, as stamped
    bool havePrevStamp = false;

    // Start: -ss (absolute) and the first picture's time.
    bool trimStart = false;
    // On the same time scale as the stream's time stamps, so the container's start time is already
    // added to -ss.
    double ssAbs = 0;
    bool t0Known = false;
    double t0 = 0;

    // Video.
    int32_t srcW = 0, srcH = 0;  // decoded (before rotation)
    int32_t w = 0, h = 0;        // handed on
    double fps = 0;
    int32_t rot = 0;
    bool interlaced = false;
    SwsContext* sws = nullptr;
    std::unique_ptr<uint8_t, AvFreeDeleter> conv;  // converted pictures (ConversionPlanes)
    size_t convBytes = 0;
    int64_t resized = 0;               // pictures not of the stream's size, scaled to it
    int32_t resizedW = 0, resizedH = 0;  // the last such picture's size
    Picture pending;
    bool havePending = false;
    int64_t pendingSlot = 0;
    double pendingEnd = 0;
    int64_t nextSlot = 0;    // the next output slot not yet queued
    int64_t slotLimit = -1;  // -t in slots
    std::deque<Picture> out;
    int64_t used = 0, repeated = 0, dropped = 0;
    double lastT = -1e300;

    // Audio.
    int32_t rate = 0, srcCh = 0, outCh = 0;
    AVChannelLayout outLayout{};
    SwrContext* swr = nullptr;
    AVChannelLayout swrInLayout{};
    // The input the resampler was last set up for; a frame that differs in layout, format or rate
    // makes SetUpResampler build a new one.
    int32_t swrInFormat = -1, swrInRate = 0;
    std::vector<int16_t> fifo;
    size_t fifoPos = 0;  // samples (not frames) already handed on
    bool audioStartKnown = false;
    int64_t audioFirst = 0;  // the first decoded sample frame, as a sample index at `rate`
    bool aligned = false;
    int64_t padLeft = 0;  // silent sample frames still to hand on
    int64_t trimLeft = 0; // decoded sample frames still to cut
    int64_t padded = 0, trimmed = 0;
    // Both are in sample frames, and silence put before the audio counts towards the limit too. -1
    // means no limit.
    int64_t audioLimit = -1, audioHanded = 0;

    int64_t decodeErrors = 0;
    std::string notes;  // streams of a wanted kind left out for want of a decoder
    std::string lastDecodeError;  // "stream 0 (video: h264): Invalid data found..."

    // Counts a failed packet or frame without setting error, so damaged data does not stop the
    // reading.
    void DecodeError(const Stream& s, int code) {
        ++decodeErrors;
        lastDecodeError = StreamName(s) + ": " + AvError(code);
    }

    ~State() {
        for (AVPacket* q : peeked) av_packet_free(&q);
        sws_freeContext(sws);
        swr_free(&swr);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&swrInLayout);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        v.dec.reset();
        a.dec.reset();
        if (fmt) avformat_close_input(&fmt);
    }

    std::string StreamName(const Stream& s) const {
        if (!s.st) return "no stream";
        const AVCodecParameters* p = s.st->codecpar;
        return Format("stream %d (%s: %s)", s.index, KindName(p->codec_type), avcodec_get_name(p->codec_id));
    }

    // The first error is kept, as later ones often just follow from it.
    void SetError(const std::string& e) {
        if (error.empty()) error = e;
    }

    size_t FrameBytes() const {
        // Chroma sizes round up, so odd sizes keep their last column and row: 5x3 gives 15 luma
        // bytes and two planes of 3 * 2, 27 bytes in all.
        const size_t c = static_cast<size_t>((w + 1) / 2) * static_cast<size_t>((h + 1) / 2);
        return static_cast<size_t>(w) * static_cast<size_t>(h) + 2 * c;
    }

    // ---- Video ----

    // The decoded picture as Y, V, U at the output size (rotated). The size
    // handed on is the stream's, fixed when the input is opened (the file
    // is created at it); a picture of another size, a stream that changes
    // its size or a header that gives a wrong one, is scaled to it.
    bool ToPicture(const AVFrame* f, std::vector<uint8_t>& dst) {
        const int32_t cw = (srcW + 1) / 2, ch = (srcH + 1) / 2;
        const uint8_t* planes[3];
        int32_t strides[3];
        if (f->width != srcW || f->height != srcH) {
            ++resized;
            resizedW = f->width;
            resizedH = f->height;
        }
        if (f->format == AV_PIX_FMT_YUV420P && f->width == srcW && f->height == srcH) {
            for (int i = 0; i < 3; ++i) {
                planes[i] = f->data[i];
                strides[i] = f->linesize[i];
            }
        } else {
            sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), srcW, srcH,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!sws) {
                const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
                SetError(name + ": " + StreamName(v) + ": cannot convert " + (pf ? pf : "its pixel format") +
                         " pictures to yuv420p");
                return false;
            }
            uint8_t* d[4] = {nullptr, nullptr, nullptr, nullptr};
            int ls[4] = {0, 0, 0, 0};
            if (!ConversionPlanes(cw, ch, d, ls)) {
                SetError(name + ": " + StreamName(v) + ": out of memory");
                return false;
            }
            const int r = sws_scale(sws, f->data, f->linesize, 0, f->height, d, ls);
            if (r <= 0) {
                SetError(name + ": " + StreamName(v) + ": converting a picture failed: " + AvError(r));
                return false;
            }
            for (int i = 0; i < 3; ++i) {
                planes[i] = d[i];
                strides[i] = ls[i];
            }
        }
        dst.resize(FrameBytes());
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        RotatePlane(planes[0], strides[0], srcW, srcH, rot, dst.data());
        RotatePlane(planes[2], strides[2], cw, ch, rot, dst.data() + luma);           // V
        RotatePlane(planes[1], strides[1], cw, ch, rot, dst.data() + luma + chroma);  // U
        return true;
    }

    // libswscale's destination: Y, U, V at the decoded size, each row on a
    // 64-byte boundary and a whole number of 64-byte blocks long, with two
    // spare rows under each plane and a spare block after the last as
    // slack. Its loops store a vector register at a time and run past a
    // row's width (a plane 1 or 2 pixels wide gets 8-byte stores), so rows
    // at their widths back to back are overrun; the pictures are copied out
    // of these planes by their widths.
    bool ConversionPlanes(int32_t cw, int32_t ch, uint8_t* d[4], int ls[4]) {
        constexpr size_t kAlign = 64, kSpareRows = 2;
        const size_t widths[3] = {static_cast<size_t>(srcW), static_cast<size_t>(cw), static_cast<size_t>(cw)};
        const size_t heights[3] = {static_cast<size_t>(srcH), static_cast<size_t>(ch), static_cast<size_t>(ch)};
        size_t offsets[3], total = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t stride = (widths[i] + kAlign - 1) / kAlign * kAlign;
            ls[i] = static_cast<int>(stride);
            offsets[i] = total;
            total += stride * (heights[i] + kSpareRows);
        }
        total += kAlign;
        if (convBytes < total) {
            conv.reset(static_cast<uint8_t*>(av_malloc(total)));
            convBytes = conv ? total : 0;
            if (!conv) return false;
        }
        for (int i = 0; i < 3; ++i) d[i] = conv.get() + offsets[i];
        return true;
    }

    // Queues the pending picture for the slots up to (not including) end.
    void QueuePending(int64_t end) {
        if (slotLimit >= 0 && end > slotLimit) end = slotLimit;
        // With nextSlot 1 and end 4 the picture fills slots 1, 2 and 3: repeat is 3 and repeated
        // grows by 2. Nothing is queued, and the picture stays pending, when no slot is left.
        int64_t n = end - nextSlot;
        if (n <= 0) return;
        pending.repeat = n;
        repeated += n - 1;
        ++used;
        out.push_back(std::move(pending));
        // The move leaves pending without usable contents, so it is set up afresh for the next
        // picture.
        pending = Picture();
        havePending = false;
        nextSlot = end;
    }

    // Fixes the common start once; later calls change nothing. After a seek the first picture
    // usually lies before -ss, and then -ss itself is the start. A first picture after -ss moves
    // the start to that picture.
    void StartAt(double t) {
        if (t0Known) return;
        t0 = trimStart && ssAbs > t ? ssAbs : t;
        t0Known = true;
    }

    // A decoded picture: each output slot shows the latest picture whose
    // time rounds to it or before it.
    void OnVideoFrame(const AVFrame* f) {
        if (v.finished) return;
        const AVRational tb = v.st->time_base;
        const int64_t ts = f->best_effort_timestamp;
        const double stamp = ts != AV_NOPTS_VALUE ? static_cast<double>(ts) * av_q2d(tb)
                                                  : (havePrevStamp ? prevStamp + 1.0 / fps : 0.0);
        double dur = f->pkt_duration > 0 ? static_cast<double>(f->pkt_duration) * av_q2d(tb) : 1.0 / fps;
        v.lastEnd = stamp + dur;
        if (v.lastEnd > v.furthest) v.furthest = v.lastEnd;
        // A jump: the timeline goes on one slot after the previous picture.
        if (havePrevStamp && (stamp - prevStamp > JumpForward() || prevStamp - stamp > JumpBack())) {
            v.NoteJump(prevStamp, stamp);
            shift = lastT + 1.0 / fps - stamp;
        }
        prevStamp = stamp;
        havePrevStamp = true;
        // A picture that says it lasts longer than a jump lasts one slot.
        if (!(dur <= JumpForward()) || !rateTaken) dur = 1.0 / fps;
        double t = stamp + shift;
        if (t <= lastT) t = lastT + 1e-6;  // out-of-order stamps: keep the order of arrival
        lastT = t;
        StartAt(t);
        const int64_t k = ToUnits(t - t0, fps);
        if (slotLimit >= 0 && k >= slotLimit) {
            if (havePending) QueuePending(slotLimit);
            v.finished = true;
            return;
        }
        if (havePending) {
            if (k <= nextSlot) {
                if (pendingSlot >= 0) ++dropped;  // before the start it is trimmed, not dropped
            } else {
                QueuePending(k);
            }
        }
        if (!ToPicture(f, pending.data)) {
            v.finished = true;
            return;
        }
        havePending = true;
        pendingSlot = k;
        pendingEnd = t + dur;
    }

    void OnVideoEnd() {
        if (havePending && pendingEnd <= t0) havePending = false;  // all of it before -ss
        if (havePending) {
            const int64_t end = ToUnits(pendingEnd - t0, fps);
            // No later picture sets the end here, so the picture's own duration does. It gets at
            // least one slot, so that a last picture with a very short duration is not lost.
            QueuePending(end > nextSlot ? end : nextSlot + 1);
        }
        v.finished = true;
    }

    // ---- Audio ----

    bool SetUpResampler(const AVFrame* f) {
        AVChannelLayout in{};
        // An unspecified layout gives only a channel count, so the usual layout for that count is
        // assumed for the mixing.
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, f->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&in, &f->ch_layout);
        if (swr && swrInFormat == f->format && swrInRate == f->sample_rate && !av_channel_layout_compare(&in, &swrInLayout)) {
            av_channel_layout_uninit(&in);
            return true;
        }
        swr_free(&swr);
        // The output side stays the same whatever the input does: outLayout, 16-bit interleaved,
        // at rate. A change of sample rate in mid-stream is thus resampled to the rate reported at
        // the start.
        int r = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &in, static_cast<AVSampleFormat>(f->format),
                                    f->sample_rate, 0, nullptr);
        if (r >= 0) r = swr_init(swr);
        av_channel_layout_uninit(&swrInLayout);
        // Takes over any memory that in holds, which is why in is not released here as it is on
        // the early return above.
        swrInLayout = in;
        swrInFormat = f->format;
        swrInRate = f->sample_rate;
        if (r < 0) {
            swr_free(&swr);
            SetError(name + ": " + StreamName(a) + ": cannot convert its samples to 16-bit: " + AvError(r));
            return false;
        }
        return true;
    }

    // Converts n sample frames onto the end of fifo. Null data with n = 0 makes the resampler give
    // up the samples it still holds, as OnAudioEnd does at the end.
    void Append(const uint8_t* const* data, int32_t n) {
        // An upper bound, not the exact count: fifo grows by that much first and is cut back to
        // what swr_convert really wrote.
        const int32_t room = swr_get_out_samples(swr, n);
        if (room <= 0) return;
        const size_t at = fifo.size();
        fifo.resize(at + static_cast<size_t>(room) * outCh);
        uint8_t* dst = reinterpret_cast<uint8_t*>(fifo.data() + at);
        const int got = swr_convert(swr, &dst, room, const_cast<const uint8_t**>(data), n);
        if (got < 0) {
            fifo.resize(at);
            SetError(name + ": " + StreamName(a) + ": converting samples failed: " + AvError(got));
            return;
        }
        fifo.resize(at + static_cast<size_t>(got) * outCh);
    }

    void OnAudioFrame(const AVFrame* f) {
        if (a.finished) return;
        const AVRational tb = a.st->time_base;
        const int64_t ts = f->best_effort_timestamp;
        double t = a.lastEnd;
        if (ts != AV_NOPTS_VALUE) t = static_cast<double>(ts) * av_q2d(tb);
        else if (!audioStartKnown) t = a.st->start_time != AV_NOPTS_VALUE ? static_cast<double>(a.st->start_time) * av_q2d(tb) : 0.0;
        if (!audioStartKnown) {
            audioFirst = ToUnits(t, rate);
            audioStartKnown = true;
        } else if (t - a.lastEnd > 5.0 || a.lastEnd - t > 0.25) {
            // The samples go on as decoded (a gap is never filled): a jump
            // of their stamps is only noted.
            a.NoteJump(a.lastEnd, t);
        }
        if (f->sample_rate > 0) a.lastEnd = t + static_cast<double>(f->nb_samples) / f->sample_rate;
        if (a.lastEnd > a.furthest) a.furthest = a.lastEnd;
        if (!SetUpResampler(f)) {
            a.finished = true;
            return;
        }
        Append(f->extended_data, f->nb_samples);
    }

    void OnAudioEnd() {
        if (swr) Append(nullptr, 0);
        a.finished = true;
    }

    // Once the start is known: silence before, or a cut of, the decoded
    // audio so that it starts with the first picture.
    void Align() {
        if (aligned || !t0Known || !audioStartKnown) return;
        aligned = true;
        const int64_t start = ToUnits(t0, rate);
        const int64_t d = audioFirst - start;
        // A start more than 5 s from the first picture's is a jump between
        // the two streams, not a lead: nothing is padded or cut for it.
        const int64_t limit = ToUnits(5.0, rate);
        if (d > limit) {
            startGap = Format("the audio is stamped to start %.2f s after the first picture: it starts with it",
                              static_cast<double>(d) / rate);
        } else if (d > 0) {
            padLeft = padded = d;
        } else if (d < 0) {
            // Audio before -ss is cut by the trim, not to meet the picture.
            int64_t bySs = trimStart ? ToUnits(ssAbs, rate) - audioFirst : 0;
            if (bySs < 0) bySs = 0;
            if (bySs > -d) bySs = -d;
            trimLeft = -d;
            trimmed = -d - bySs;
            if (trimmed > limit) {
                startGap = Format("the audio is stamped to start %.2f s before the first picture: it starts with it",
                                  static_cast<double>(trimmed) / rate);
                trimLeft = bySs;
                trimmed = 0;
            }
        }
    }

    // ---- Demuxing ----

    // Decodes what the decoder gives for the packet sent (or for the end).
    void Drain(Stream& s) {
        // One packet may give no frame or several, so this goes on until the decoder asks for more
        // input, reports its end or fails.
        for (;;) {
            const int r = avcodec_receive_frame(s.dec.get(), frame);
            if (r == AVERROR(EAGAIN)) return;
            if (r == AVERROR_EOF) {
                if (&s == &v) OnVideoEnd();
                else OnAudioEnd();
                return;
            }
            if (r < 0) {
                DecodeError(s, r);
                return;
            }
            if (&s == &v) OnVideoFrame(frame);
            else OnAudioFrame(frame);
            av_frame_unref(frame);
        }
    }

    // A null packet tells the decoder that the input has ended; it then gives out the frames it
    // has held back, and Drain meets AVERROR_EOF.
    void Send(Stream& s, const AVPacket* p) {
        if (!s.active || s.finished) return;
        int r = avcodec_send_packet(s.dec.get(), p);
        // The decoder takes no packet until its finished frames are fetched, so they are drained
        // and the same packet is sent again; otherwise it would be lost.
        if (r == AVERROR(EAGAIN)) {
            Drain(s);
            r = avcodec_send_packet(s.dec.get(), p);
        }
        if (r < 0 && r != AVERROR_EOF) {
            if (!p) {
                // The end could not be sent: what was decoded is all.
                if (&s == &v) OnVideoEnd();
                else OnAudioEnd();
                return;
            }
            DecodeError(s, r);
            return;
        }
        Drain(s);
    }

    // Checks, at the end of the input, that each stream reached the end its
    // header gives; a file cut short ends earlier. Where the streams carry no
    // length of their own, the file's length is the latest end of all its
    // streams, so it is compared only when every one of them was read.
    void CheckComplete() {
        if (o.length >= 0) return;  // stopped by -t before the end is fine
        double latest = -1;
        for (const Stream* s : {&v, &a}) {
            if (!s->active || !s->st || s->furthest < 0) continue;
            if (s->furthest > latest) latest = s->furthest;
            if (s->st->duration == AV_NOPTS_VALUE || s->st->duration <= 0) continue;
            const int64_t st0 = s->st->start_time != AV_NOPTS_VALUE ? s->st->start_time : 0;
            const double expected = static_cast<double>(st0 + s->st->duration) * av_q2d(s->st->time_base);
            if (s->furthest + Slack(*s) < expected) return Truncated(*s, expected);
        }
        if (latest < 0 || fmt->duration == AV_NOPTS_VALUE || fmt->duration <= 0 ||
            fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
            return;
        int32_t media = 0, read = 0;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* st = fmt->streams[i];
            const AVMediaType t = st->codecpar->codec_type;
            if ((t == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) || t == AVMEDIA_TYPE_AUDIO) ++media;
        }
        for (const Stream* s : {&v, &a})
            if (s->active && s->furthest >= 0) ++read;
        if (read < media) return;
        const int64_t st0 = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
        const double expected = static_cast<double>(st0 + fmt->duration) / AV_TIME_BASE;
        const Stream& last = a.active && a.furthest >= latest ? a : v;
        if (latest + Slack(last) < expected) Truncated(last, expected);
    }

    // Tolerance in seconds before an early end counts as truncation: 0.25 for audio, and two frame
    // periods more for video, 0.33 at 25 fps. fps is used only for video, where Open has made it
    // at least 0.01.
    double Slack(const Stream& s) const { return 0.25 + (&s == &v ? 2.0 / fps : 0.0); }

    // With packets that could not be decoded, the end may be in the file
    // but damaged (no picture comes out of it): both are named.
    void Truncated(const Stream& s, double expected) {
        SetError(Format("%s: %s: the input ends at %.2f s, but its header says %.2f s: the file is truncated%s",
                        name.c_str(), StreamName(s).c_str(), s.furthest, expected,
                        decodeErrors > 0 ? ", or its end could not be decoded" : ""));
    }

    // The end of the input, or of reading it after a signal: what the
    // decoders hold is handed on; only a whole input is checked for its
    // length.
    void EndInput(bool stopped) {
        demuxEnded = true;
        Send(v, nullptr);
        Send(a, nullptr);
        if (v.active && !v.finished) OnVideoEnd();
        if (a.active && !a.finished) OnAudioEnd();
        if (error.empty() && !stopped) CheckComplete();
        inputEnded = true;
    }

    // Reads and decodes one packet; false when nothing more will come.
    bool Pump() {
        if (inputEnded) return false;
        if (!error.empty()) {
            inputEnded = true;
            return false;
        }
        if (InterruptCode() != 0) {  // stop reading: the file is to be closed
            EndInput(true);
            return false;
        }
        const bool wantV = v.active && !v.finished, wantA = a.active && !a.finished;
        if (!wantV && !wantA) {
            inputEnded = true;
            return false;
        }
        int r = 0;
        if (!peeked.empty()) {
            AVPacket* q = peeked.front();
            peeked.pop_front();
            av_packet_move_ref(pkt, q);
            av_packet_free(&q);
        } else {
            r = av_read_frame(fmt, pkt);
        }
        if (r < 0) {
            const bool stopped = InterruptCode() != 0;  // the read was cut by a signal
            if (!stopped && r != AVERROR_EOF)
                SetError(name + ": reading failed: " + AvError(r));
            else if (!stopped && fmt->pb && fmt->pb->error < 0 && fmt->pb->error != AVERROR_EOF)
                SetError(name + ": reading failed: " + AvError(fmt->pb->error));
            EndInput(stopped);
            return false;
        }
        if (pkt->stream_index == v.index && wantV) Send(v, pkt);
        else if (pkt->stream_index == a.index && wantA) Send(a, pkt);
        av_packet_unref(pkt);
        return true;
    }

    // FFmpeg's own decoders choose their thread count (0). dav1d (AV1) takes
    // 0 as one worker per logical processor, with a frame delay that grows
    // with them; the library encodes at the same time, and AV1 decodes far
    // faster than any encoder here writes (1080p: about 330 pictures/s on
    // one core, little more on fifteen), so it gets half the processors,
    // 2 to 8: the rest stay with the encoder, and a 32-bit process keeps
    // few frame buffers in flight.
    static int DecoderThreads(const AVCodec* codec) {
        if (codec->id != AV_CODEC_ID_AV1) return 0;
        return std::clamp(av_cpu_count() / 2, 2, 8);
    }

    bool OpenDecoder(Stream& s, std::string& err) {
        const AVCodec* codec = avcodec_find_decoder(s.st->codecpar->codec_id);
        if (!codec) {
            err = name + ": " + StreamName(s) + ": FFmpeg here has no decoder for it";
            return false;
        }
        s.dec.reset(avcodec_alloc_context3(codec));
        if (!s.dec) {
            err = name + ": " + StreamName(s) + ": out of memory";
            return false;
        }
        int r = avcodec_parameters_to_context(s.dec.get(), s.st->codecpar);
        if (r >= 0) {
            s.dec->pkt_timebase = s.st->time_base;
            s.dec->thread_count = DecoderThreads(codec);
            if (codec->id == AV_CODEC_ID_AV1) s.dec->max_pixels = kAv1MaxPixels;
            r = avcodec_open2(s.dec.get(), codec, nullptr);
        }
        if (r < 0) {
            err = name + ": " + StreamName(s) + ": cannot open the decoder: " + AvError(r);
            return false;
        }
        s.active = true;
        return true;
    }

    // The frame rate the pictures are planned at: the declared one (the
    // stream's average rate, else its base rate) unless it lies outside
    // 0.01..1000 fps or is below a quarter of the rate the first stamps
    // show, where one slot of it would hold four or more pictures and a
    // short input would come out several times its length. Then the rate of
    // the stamps when that is in range, else 25 fps. The stamps are those
    // of up to 16 pictures read ahead (fewer when three of them span 1 s, so
    // a slow live source is not waited for long), kept for decoding.
    void ChooseRate() {
        const AVStream* st = v.st;
        AVRational fr = st->avg_frame_rate;
        if (fr.num <= 0 || fr.den <= 0) fr = st->r_frame_rate;
        const double declared = fr.num > 0 && fr.den > 0 ? av_q2d(fr) : 0.0;
        std::vector<double> stamps;
        double lo = 0, hi = 0;
        for (int32_t n = 0; n < 600 && stamps.size() < 16 && !(stamps.size() >= 3 && hi - lo >= 1.0); ++n) {
            AVPacket* q = av_packet_alloc();
            if (!q) break;
            if (av_read_frame(fmt, q) < 0) {
                av_packet_free(&q);
                break;
            }
            const int64_t ts = q->pts != AV_NOPTS_VALUE ? q->pts : q->dts;
            if (q->stream_index == v.index && ts != AV_NOPTS_VALUE) {
                const double t = static_cast<double>(ts) * av_q2d(st->time_base);
                lo = stamps.empty() || t < lo ? t : lo;
                hi = stamps.empty() || t > hi ? t : hi;
                stamps.push_back(t);
            }
            peeked.push_back(q);
        }
        std::sort(stamps.begin(), stamps.end());
        std::vector<double> steps;
        for (size_t i = 1; i < stamps.size(); ++i)
            if (stamps[i] > stamps[i - 1]) steps.push_back(stamps[i] - stamps[i - 1]);
        double measured = 0;
        if (!steps.empty()) {
            std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
            measured = 1.0 / steps[steps.size() / 2];
        }
        const bool measuredOk = measured >= 0.01 && measured <= 1000;
        const bool declaredOk = declared >= 0.01 && declared <= 1000 && !(measuredOk && declared * 4 < measured);
        fps = declaredOk ? declared : measuredOk ? measured : 25.0;
        rateTaken = declaredOk;
        if (!declaredOk && declared > 0)
            rateNote = Format("%s: the declared rate of %g fps is not taken: %g fps %s", StreamName(v).c_str(), declared,
                              fps, measuredOk ? "as its timestamps show" : "assumed");
    }

    // The stream of one kind: given by index or by its number among the
    // streams of its kind, or the best one. Cover art is not video.
    bool Choose(AVMediaType kind, int32_t index, int32_t nth, int32_t related, Stream& s, std::string& err,
                std::string& note) {
        const int32_t n = static_cast<int32_t>(fmt->nb_streams);
        if (index < 0 && nth < 0) {
            // With no stream named for this kind, the first one of the kind in the general list is
            // taken.
            for (const int32_t i : o.streams)
                if (i >= 0 && i < n && fmt->streams[i]->codecpar->codec_type == kind) {
                    index = i;
                    break;
                }
            if (index < 0 && (kind == AVMEDIA_TYPE_VIDEO ? o.videoFromList : o.audioFromList)) return true;  // not asked for
        }
        if (index >= 0 || nth >= 0) {
            if (nth >= 0) {
                int32_t seen = 0;
                index = -1;
                // The loop runs on after the match so that seen ends as the full count for the
                // message.
                for (int32_t i = 0; i < n; ++i)
                    if (fmt->streams[i]->codecpar->codec_type == kind && seen++ == nth) index = i;
                if (index < 0) {
                    err = Format("%s: has no %s stream %d (it has %d)", name.c_str(), KindName(kind), nth, seen);
                    return false;
                }
            }
            if (index >= n) {
                err = Format("%s: has no stream %d (it has %d)", name.c_str(), index, n);
                return false;
            }
            const AVMediaType t = fmt->streams[index]->codecpar->codec_type;
            if (t != kind) {
                err = Format("%s: stream %d is not %s but %s", name.c_str(), index,
                             kind == AVMEDIA_TYPE_VIDEO ? "video" : "audio", KindName(t));
                return false;
            }
        } else {
            const AVCodec* dec = nullptr;
            // Passing dec makes FFmpeg consider only streams it can decode. related makes it
            // prefer audio that belongs to the chosen video.
            index = av_find_best_stream(fmt, kind, -1, related, &dec, 0);
            // When the best stream is a cover picture, the first real video stream with a decoder
            // replaces it.
            if (index >= 0 && (fmt->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                index = -1;
                for (int32_t i = 0; i < n && index < 0; ++i) {
                    const AVStream* st = fmt->streams[i];
                    if (st->codecpar->codec_type == kind && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                        avcodec_find_decoder(st->codecpar->codec_id))
                        index = i;
                }
            }
            if (index < 0) {
                for (int32_t i = 0; i < n; ++i) {
                    const AVCodecParameters* p = fmt->streams[i]->codecpar;
                    if (p->codec_type == kind && !avcodec_find_decoder(p->codec_id))
                        note += Format("; stream %d (%s: %s) has no decoder here", i, KindName(kind), avcodec_get_name(p->codec_id));
                }
                return true;  // none of this kind
            }
        }
        s.index = index;
        s.st = fmt->streams[index];
        return OpenDecoder(s, err);
    }
};

AvInput::AvInput() : s_(new State) {}
AvInput::~AvInput() = default;

std::unique_ptr<AvInput> AvInput::Open(const AvInputOptions& o, std::string& err) {
    av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<AvInput> in(new AvInput);
    State& s = *in->s_;
    s.o = o;
    const bool stdinInput = o.path == "-";
    s.name = stdinInput ? "standard input" : o.path;
    std::string url;
    if (stdinInput) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        url = "pipe:0";
    } else {
        url = "file:" + o.path;  // a name with a colon is not a protocol
    }
    // A signal ends a read that waits for a pipe (Interrupt.h).
    s.fmt = avformat_alloc_context();
    if (!s.fmt) {
        err = s.name + ": out of memory";
        return nullptr;
    }
    s.fmt->interrupt_callback.callback = InterruptRequested;
    int r = avformat_open_input(&s.fmt, url.c_str(), nullptr, nullptr);
    if (r < 0) {
        err = s.name + ": cannot open: " + AvError(r);
        return nullptr;
    }
    std::vector<AVDictionary*> probeOptions(s.fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
        if (s.fmt->streams[i]->codecpar->codec_id == AV_CODEC_ID_AV1)
            av_dict_set_int(&probeOptions[i], "max_pixels", kAv1MaxPixels, 0);
    r = avformat_find_stream_info(s.fmt, probeOptions.empty() ? nullptr : probeOptions.data());
    for (AVDictionary*& d : probeOptions) av_dict_free(&d);
    if (r < 0) {
        err = s.name + ": cannot read its streams: " + AvError(r);
        return nullptr;
    }
    s.pkt = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.pkt || !s.frame) {
        err = s.name + ": out of memory";
        return nullptr;
    }
    for (const int32_t i : o.streams) {
        if (i < 0 || i >= static_cast<int32_t>(s.fmt->nb_streams)) {
            err = Format("%s: has no stream %d (it has %u)", s.name.c_str(), i, s.fmt->nb_streams);
            return nullptr;
        }
        const AVMediaType t = s.fmt->streams[i]->codecpar->codec_type;
        if (t != AVMEDIA_TYPE_VIDEO && t != AVMEDIA_TYPE_AUDIO) {
            err = Format("%s: stream %d is %s; only video and audio are read", s.name.c_str(), i, KindName(t));
            return nullptr;
        }
    }
    std::string note;
    if (o.wantVideo && !s.Choose(AVMEDIA_TYPE_VIDEO, o.videoStream, o.videoNth, -1, s.v, err, note)) return nullptr;
    if (o.wantAudio && !s.Choose(AVMEDIA_TYPE_AUDIO, o.audioStream, o.audioNth, s.v.index, s.a, err, note)) return nullptr;
    if (!s.v.active && !s.a.active) {
        std::string kinds;
        for (unsigned i = 0; i < s.fmt->nb_streams; ++i) {
            const AVCodecParameters* p = s.fmt->streams[i]->codecpar;
            kinds += Format("%s%s %s", kinds.empty() ? "" : ", ", KindName(p->codec_type), avcodec_get_name(p->codec_id));
        }
        err = s.name + ": no " + (o.wantVideo && o.wantAudio ? "video or audio" : o.wantVideo ? "video" : "audio") +
              " stream that can be decoded (streams: " + (kinds.empty() ? "none" : kinds) + ")" + note;
        return nullptr;
    }
    s.notes = note.empty() ? note : note.substr(2);
    for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
        if (static_cast<int32_t>(i) != s.v.index && static_cast<int32_t>(i) != s.a.index)
            s.fmt->streams[i]->discard = AVDISCARD_ALL;

    if (s.v.active) {
        const AVStream* st = s.v.st;
        s.srcW = st->codecpar->width;
        s.srcH = st->codecpar->height;
        if (s.srcW <= 0 || s.srcH <= 0 || s.srcW > 16384 || s.srcH > 16384) {
            err = Format("%s: %s: bad picture size %dx%d", s.name.c_str(), s.StreamName(s.v).c_str(), s.srcW, s.srcH);
            return nullptr;
        }
        double theta = 0;
        const uint8_t* sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (sd) {
            theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(sd));
        } else if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "rotate", nullptr, 0)) {
            theta = std::atof(e->value);
        }
        if (theta == theta && theta > -1e6 && theta < 1e6) {
            const int64_t q = std::llround(theta / 90.0);
            s.rot = static_cast<int32_t>(((q % 4) + 4) % 4) * 90;
        }
        s.w = s.rot == 90 || s.rot == 270 ? s.srcH : s.srcW;
        s.h = s.rot == 90 || s.rot == 270 ? s.srcW : s.srcH;
        const AVFieldOrder fo = st->codecpar->field_order;
        s.interlaced = fo != AV_FIELD_UNKNOWN && fo != AV_FIELD_PROGRESSIVE;
    }
    if (s.a.active) {
        const AVCodecParameters* p = s.a.st->codecpar;
        s.rate = p->sample_rate;
        s.srcCh = p->ch_layout.nb_channels;
        if (s.rate <= 0 || s.rate > 768000 || s.srcCh <= 0) {
            err = Format("%s: %s: no sample rate or channel count (%d Hz, %d channels)", s.name.c_str(),
                         s.StreamName(s.a).c_str(), s.rate, s.srcCh);
            return nullptr;
        }
        const int32_t limit = o.keepChannels > 2 ? o.keepChannels : 2;
        s.outCh = s.srcCh < limit ? s.srcCh : limit;
        if (s.outCh == s.srcCh && p->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
            av_channel_layout_copy(&s.outLayout, &p->ch_layout);
        else
            av_channel_layout_default(&s.outLayout, s.outCh);
    }

    // Trim: -ss counts from the input's start, as FFmpeg counts it.
    if (o.start > 0) {
        s.trimStart = true;
        s.ssAbs = o.start + (s.fmt->start_time != AV_NOPTS_VALUE ? static_cast<double>(s.fmt->start_time) / AV_TIME_BASE : 0.0);
        if (s.fmt->pb && (s.fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
            const int64_t ts = ToUnits(s.ssAbs, AV_TIME_BASE);
            // Lands on a key picture before the point; what comes before it
            // is decoded and left out. Failing, everything is read from the start.
            avformat_seek_file(s.fmt, -1, INT64_MIN, ts, ts, 0);
        }
    }
    if (s.v.active) s.ChooseRate();  // after the seek: the stamps it measures are the ones read
    if (o.length >= 0) {
        if (s.v.active) s.slotLimit = ToUnits(o.length, s.fps);
        if (s.a.active) s.audioLimit = ToUnits(o.length, s.rate);
    }
    return in;
}

const std::string& AvInput::Name() const { return s_->name; }
bool AvInput::HasVideo() const { return s_->v.active; }
bool AvInput::HasAudio() const { return s_->a.active; }

// With the video inactive, ReadAudio no longer waits for a picture, and unless the start is
// already fixed it becomes the audio's own first sample or -ss.
void AvInput::DropVideo() {
    State& s = *s_;
    if (!s.v.active) return;
    s.v.active = false;
    s.v.dec.reset();
    s.v.st->discard = AVDISCARD_ALL;
}

void AvInput::DropAudio() {
    State& s = *s_;
    if (!s.a.active) return;
    s.a.active = false;
    s.a.dec.reset();
    s.a.st->discard = AVDISCARD_ALL;
}

int32_t AvInput::Width() const { return s_->w; }
int32_t AvInput::Height() const { return s_->h; }
double AvInput::FrameRate() const { return s_->fps; }
int32_t AvInput::Rotation() const { return s_->rot; }
bool AvInput::Interlaced() const { return s_->interlaced; }
int32_t AvInput::SampleRate() const { return s_->rate; }
int32_t AvInput::Channels() const { return s_->outCh; }
int32_t AvInput::SourceChannels() const { return s_->srcCh; }
const std::string& AvInput::Error() const { return s_->error; }
int64_t AvInput::VideoUsed() const { return s_->used; }
int64_t AvInput::VideoRepeated() const { return s_->repeated; }
int64_t AvInput::VideoDropped() const { return s_->dropped; }
int64_t AvInput::AudioPadded() const { return s_->padded; }
int64_t AvInput::AudioTrimmed() const { return s_->trimmed; }
int64_t AvInput::DecodeErrors() const { return s_->decodeErrors; }
const std::string& AvInput::Notes() const { return s_->notes; }
const std::string& AvInput::LastDecodeError() const { return s_->lastDecodeError; }

std::vector<std::string> AvInput::TimelineNotes() const {
    const State& s = *s_;
    std::vector<std::string> notes;
    if (!s.rateNote.empty()) notes.push_back(s.rateNote);
    // One note a jump: the video's, else (when the video had none) the audio's.
    const State::Stream& j = s.v.jumps > 0 ? s.v : s.a;
    if (j.jumps > 0)
        notes.push_back(Format("%s: the timestamps jump from %.2f s to %.2f s%s: read as one timeline, going on "
                               "from the %s before",
                               s.StreamName(j).c_str(), j.jumpFrom, j.jumpTo,
                               j.jumps > 1 ? Format(" (and %lld more jumps)", static_cast<long long>(j.jumps - 1)).c_str() : "",
                               &j == &s.v ? "picture" : "sample"));
    if (!s.startGap.empty()) notes.push_back(s.StreamName(s.a) + ": " + s.startGap);
    return notes;
}

// Expected length in seconds of what will be handed on, -1 if unknown. A 60 s file with -ss 50 and
// -t 20 gives 10; with an unknown file length, -t alone counts.
double AvInput::Duration() const {
    const State& s = *s_;
    double d = -1;
    if (s.fmt->duration != AV_NOPTS_VALUE && s.fmt->duration > 0) {
        d = static_cast<double>(s.fmt->duration) / AV_TIME_BASE - (s.o.start > 0 ? s.o.start : 0);
        if (d < 0) d = 0;
    }
    if (s.o.length >= 0 && (d < 0 || s.o.length < d)) d = s.o.length;
    return d;
}

std::string AvInput::VideoDescription() const {
    const State& s = *s_;
    if (!s.v.active) return "";
    const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(s.v.st->codecpar->format));
    std::string d = Format("%s, %s %dx%d at %g fps", s.StreamName(s.v).c_str(), pf ? pf : "?", s.srcW, s.srcH, s.fps);
    if (s.rot) d += Format(", turned %d degrees clockwise to %dx%d", s.rot, s.w, s.h);
    if (s.interlaced) d += ", interlaced (passed as it is)";
    if (s.resized > 0)
        d += Format(", %lld pictures of another size (the last %dx%d) scaled to %dx%d", static_cast<long long>(s.resized),
                    s.resizedW, s.resizedH, s.srcW, s.srcH);
    return d;
}

std::string AvInput::AudioDescription() const {
    const State& s = *s_;
    if (!s.a.active) return "";
    const char* sf = av_get_sample_fmt_name(static_cast<AVSampleFormat>(s.a.st->codecpar->format));
    std::string d = Format("%s, %s %d Hz %d ch", s.StreamName(s.a).c_str(), sf ? sf : "?", s.rate, s.srcCh);
    if (s.outCh != s.srcCh) d += Format(", mixed down to %d ch", s.outCh);
    return d;
}

bool AvInput::NextVideo(std::vector<uint8_t>& buf) {
    State& s = *s_;
    if (!s.v.active) return false;
    // Each Pump may yield no picture, as when it read audio, so this repeats until one is queued
    // or the input ends.
    while (s.out.empty() && !s.v.finished && s.Pump()) {
    }
    if (s.out.empty()) return false;
    Picture& p = s.out.front();
    // Copied, not moved, because the same picture is handed out again until repeat runs down.
    buf = p.data;
    if (--p.repeat <= 0) s.out.pop_front();
    return true;
}

// Returns the sample frames written to out, fewer than asked for only at the end, at the -t limit
// or after an error. out must have room for nFrames * Channels() samples.
int64_t AvInput::ReadAudio(int16_t* out, int64_t nFrames) {
    State& s = *s_;
    if (!s.a.active || nFrames <= 0) return 0;
    // The start is the first picture's time: decode up to it.
    while (!s.t0Known && s.v.active && !s.v.finished && s.Pump()) {
    }
    while (!s.audioStartKnown && !s.a.finished && s.Pump()) {
    }
    if (!s.audioStartKnown) return 0;
    // No picture gave a start, so the audio sets it, or -ss if that is later.
    if (!s.t0Known) s.StartAt(static_cast<double>(s.audioFirst) / s.rate);
    s.Align();
    if (s.audioLimit >= 0 && nFrames > s.audioLimit - s.audioHanded) nFrames = s.audioLimit - s.audioHanded;
    const size_t ch = static_cast<size_t>(s.outCh);
    int64_t done = 0;
    while (done < nFrames && s.padLeft > 0) {
        int64_t n = nFrames - done < s.padLeft ? nFrames - done : s.padLeft;
        std::memset(out + done * ch, 0, static_cast<size_t>(n) * ch * sizeof(int16_t));
        done += n;
        s.padLeft -= n;
    }
    while (done < nFrames) {
        int64_t avail = static_cast<int64_t>((s.fifo.size() - s.fifoPos) / ch);
        // The cut is taken from whatever has been decoded so far and may span many frames, so it
        // goes on in later rounds until trimLeft is 0.
        if (s.trimLeft > 0 && avail > 0) {
            const int64_t cut = avail < s.trimLeft ? avail : s.trimLeft;
            s.fifoPos += static_cast<size_t>(cut) * ch;
            s.trimLeft -= cut;
            continue;
        }
        if (avail == 0) {
            // A false from Pump does not prove that the queue is empty, since flushing the decoder
            // may have added samples; the loop ends only when there are none.
            if (s.a.finished || !s.Pump()) {
                if (s.fifo.size() == s.fifoPos) break;
            }
            continue;
        }
        const int64_t n = nFrames - done < avail ? nFrames - done : avail;
        std::memcpy(out + done * ch, s.fifo.data() + s.fifoPos, static_cast<size_t>(n) * ch * sizeof(int16_t));
        s.fifoPos += static_cast<size_t>(n) * ch;
        done += n;
    }
    // Handed-on samples are removed only when they are many and more than half of fifo, so the
    // cost of moving the rest stays small against the samples read.
    if (s.fifoPos > (1u << 16) && s.fifoPos * 2 > s.fifo.size()) {
        s.fifo.erase(s.fifo.begin(), s.fifo.begin() + static_cast<std::ptrdiff_t>(s.fifoPos));
        s.fifoPos = 0;
    }
    s.audioHanded += done;
    if (s.audioLimit >= 0 && s.audioHanded >= s.audioLimit) s.a.finished = true;  // decode no more of it
    return done;
}

}  // namespace qz

namespace qz {
// Looks the name up among codec names, not decoder names, and then asks whether this FFmpeg has a
// decoder for that codec. An unknown name gives false.
bool AvHasDecoder(const char* name) {
    const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name);
    return d && avcodec_find_decoder(d->id) != nullptr;
}
}  // namespace qz
