// kxx264: the H.264 video encoder "H264" on libx264's own API.
//
// This module links x264 (GPL-2+) and nothing else of the codec libraries,
// so the GPL stays within it; the container formats live in kxav.
//
// Input: the manager's frame, planar 4:2:0 with the planes Y, V, U (YV12
// order) of exactly W*H + 2*((W+1)/2)*((H+1)/2) bytes. The revise callback
// makes both sides even, so the chroma planes are (W/2)x(H/2). The planes
// are handed to x264 where they lie: x264 copies the picture into its own
// frame during the call.
//
// Output: packet records (codecs/common/KxPacket.h). Each packet is the
// frame's NAL units in Annex B form; the first record carries the sequence
// and picture parameter sets (Annex B, start codes included) as the codec
// configuration, and the stream repeats them nowhere else. Time base: the
// frame duration as an exact fraction of the target rate (RateToFraction),
// so pts counts the frames as written, from 0; dts starts below 0 when
// B-frames are on. Every packet lasts one frame.
//
// Rate control: nBitrate 0 is quality mode, CRF 23 with the "fast" preset
// (good quality at a speed fit for converting on the fly); a positive
// nBitrate is average bit rate with the VBV capped at that rate over a
// 2-second buffer, which keeps the rate within a few per cent over tens of
// seconds. Key frames at least every 5 seconds (and at scene cuts); x264's
// own frame threads, on the 32-bit build as many as the free address space
// holds (BoundMemory).
//
// Frame size: where a frame of the picture could exceed the manager's
// output buffer (large pictures, or a low crf), x264's VBV keeps every
// frame within 7/8 of it (CapFrameSize); a frame that still exceeds it is
// left out with a log line and the next frame is a key frame.
//
// Packets that do not fit the buffer of the call wait in a queue and go out
// with the next call or the drain. At the close the file format
// takes the delayed frames through the drain table (extra values 1 and 2).
//
// Per-file settings (VexaPrepareSettings): crf, preset, tune, keyint,
// keyint_sec, bframes, profile, rc (cq|abr|cbr), bitrate, maxrate, bufsize,
// threads and x264 (x264's own "a=b:c=d" options). VexaPrepareSettings
// checks every key and value by building the whole x264 configuration for a
// stand-in picture, so that the create that follows cannot fail on them;
// a refusal is one line naming the key and the value.
//
// Diagnostics: x264's errors and the plug-in's refusals go to the host
// process's log library as single lines starting with "kxx264:"
// (VexaPluginLog.h; standard error when the process has none).
#include "KxPacket.h"
#include "KxPluginUtil.h"
#include "KxSettings.h"
#include "VexaPluginLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32) && !defined(_WIN64)
#define KXX264_BOUNDED_ADDRESS_SPACE 1
#include <windows.h>
#endif

extern "C" {
#include <x264.h>
}

namespace {

constexpr VexaFourCC kFourCCH264 = VEXA_FOURCC('H', '2', '6', '4');

// What x264 takes: 4:2:0 needs even sides; a side of at most 16384 pixels
// and a picture of at most level 6.2's 139264 macroblocks.
constexpr int32_t kMaxSide = 16384;
constexpr int64_t kMaxMacroblocks = 139264;
constexpr int32_t kDefaultCrf = 23;
constexpr const char* kPreset = "fast";
constexpr double kKeyIntervalSeconds = 5.0;

// One line "kxx264: ..." into the host process's log (VexaPluginLog.h).
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Complain(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    VexaPluginLogV("kxx264", fmt, ap);
    va_end(ap);
}

// x264's own errors, one line each ("kxx264: x264: ...").
void X264Log(void*, int level, const char* fmt, std::va_list ap) {
    if (level > X264_LOG_ERROR) return;
    char text[VEXA_PLUGIN_LOG_MAX];
    std::vsnprintf(text, sizeof text, fmt, ap);
    Complain("x264: %s", text);
}

// ---- Settings ----------------------------------------------------------------

// A file's settings, checked; unset fields keep the defaults above.
struct X264Settings {
    std::string preset = kPreset;
    std::string tune;
    bool hasCrf = false;
    double crf = kDefaultCrf;
    int64_t keyint = 0;       // frames; 0: not given
    double keyintSec = 0.0;   // seconds; 0: not given
    int64_t bframes = -1;     // -1: x264's preset decides
    std::string profile = "high";
    std::string rc;           // "", "cq", "abr", "cbr"
    int32_t bitrate = 0;      // bit/s; 0: not given
    int32_t maxrate = 0;
    int32_t bufsize = 0;
    int64_t threads = -1;     // -1: x264 decides; 0 too (auto)
    std::vector<std::pair<std::string, std::string>> options;  // x264's own
};

void Refuse(const kx::Setting& s, const char* why) {
    Complain("setting [%s] = [%s] refused: %s", s.key.c_str(), s.value.c_str(), why);
}

bool KnownTunes(const std::string& tune) {
    size_t at = 0;
    while (at <= tune.size()) {
        size_t end = tune.find_first_of(",+", at);
        if (end == std::string::npos) end = tune.size();
        const std::string one = tune.substr(at, end - at);
        if (!kx::OneOf(one, x264_tune_names)) return false;
        at = end + 1;
    }
    return true;
}

// Reads every key and value into *out; false (logged) at the first one
// refused.
bool ReadSettings(const std::vector<kx::Setting>& in, X264Settings* out) {
    static const char* const kProfiles[] = {"baseline", "main", "high", nullptr};
    static const char* const kRcModes[] = {"cq", "abr", "cbr", nullptr};
    for (const kx::Setting& s : in) {
        const std::string& k = s.key;
        const std::string& v = s.value;
        if (k == "crf") {
            if (!kx::ParseNumber(v, 0.0, 51.0, &out->crf)) return Refuse(s, "a number from 0 to 51"), false;
            out->hasCrf = true;
        } else if (k == "preset") {
            if (!kx::OneOf(v, x264_preset_names))
                return Refuse(s, "one of ultrafast superfast veryfast faster fast medium slow slower veryslow placebo"),
                       false;
            out->preset = v;
        } else if (k == "tune") {
            if (!KnownTunes(v))
                return Refuse(s, "film animation grain stillimage psnr ssim fastdecode zerolatency, joined by ','"),
                       false;
            out->tune = v;
        } else if (k == "keyint") {
            if (!kx::ParseInt(v, 1, 10000, &out->keyint)) return Refuse(s, "whole frames from 1 to 10000"), false;
        } else if (k == "keyint_sec") {
            if (!kx::ParseNumber(v, 0.001, 3600.0, &out->keyintSec) || out->keyintSec <= 0.0)
                return Refuse(s, "seconds above 0, at most 3600"), false;
        } else if (k == "bframes") {
            if (!kx::ParseInt(v, 0, 16, &out->bframes)) return Refuse(s, "from 0 to 16"), false;
        } else if (k == "profile") {
            if (!kx::OneOf(v, kProfiles)) return Refuse(s, "baseline, main or high"), false;
            out->profile = v;
        } else if (k == "rc") {
            if (!kx::OneOf(v, kRcModes)) return Refuse(s, "cq, abr or cbr"), false;
            out->rc = v;
        } else if (k == "bitrate" || k == "maxrate" || k == "bufsize") {
            int32_t bits = 0;
            if (!kx::ParseBitrate(v, &bits)) return Refuse(s, "bits (a second) above 0, k or M allowed"), false;
            (k == "bitrate" ? out->bitrate : k == "maxrate" ? out->maxrate : out->bufsize) = bits;
        } else if (k == "threads") {
            if (!kx::ParseInt(v, 0, 128, &out->threads)) return Refuse(s, "from 0 (automatic) to 128"), false;
        } else if (k == "x264") {
            if (!kx::SplitOptions(v, &out->options)) return Refuse(s, "x264's options as name=value:name=value"), false;
        } else {
            return Refuse(s, "not a setting of the H.264 encoder"), false;
        }
    }
    if ((out->rc == "abr" || out->rc == "cbr") && out->bitrate == 0) {
        Complain("setting [rc] = [%s] refused: needs the setting bitrate", out->rc.c_str());
        return false;
    }
    if (out->rc == "cq" && out->bitrate != 0) {
        Complain("setting [bitrate] = [%d] refused: rc is cq (constant quality)", out->bitrate);
        return false;
    }
    if (out->bufsize != 0 && out->maxrate == 0 && out->rc != "cbr") {
        Complain("setting [bufsize] = [%d] refused: needs maxrate (or rc=cbr)", out->bufsize);
        return false;
    }
    return true;
}

int KiloBits(int32_t bits) {
    const int64_t k = (static_cast<int64_t>(bits) + 500) / 1000;
    return k < 1 ? 1 : static_cast<int>(k);
}

// The whole x264 configuration for a picture of w x h at rate, nBitrate the
// record's bit rate; false (logged) when x264 refuses the settings.
bool Configure(const X264Settings& set, int32_t w, int32_t h, kx::Fraction rate, int32_t nBitrate,
               x264_param_t* px) {
    x264_param_t& x = *px;
    if (x264_param_default_preset(&x, set.preset.c_str(), set.tune.empty() ? nullptr : set.tune.c_str()) < 0) {
        Complain("setting [preset] = [%s] / [tune] = [%s] refused by x264", set.preset.c_str(), set.tune.c_str());
        return false;
    }
    x.pf_log = X264Log;
    x.i_log_level = X264_LOG_ERROR;
    x.i_csp = X264_CSP_I420;
    x.i_width = w;
    x.i_height = h;
    x.i_fps_num = static_cast<uint32_t>(rate.num);
    x.i_fps_den = static_cast<uint32_t>(rate.den);
    x.i_timebase_num = static_cast<uint32_t>(rate.den);
    x.i_timebase_den = static_cast<uint32_t>(rate.num);
    x.b_vfr_input = 0;
    double keyint = kKeyIntervalSeconds * static_cast<double>(rate.num) / static_cast<double>(rate.den);
    if (set.keyintSec > 0.0) keyint = set.keyintSec * static_cast<double>(rate.num) / static_cast<double>(rate.den);
    if (set.keyint > 0) keyint = static_cast<double>(set.keyint);
    const bool keyintSet = set.keyint > 0 || set.keyintSec > 0.0;
    // Without a setting the default interval is cut to whole frames (as it
    // always was); a setting in seconds is rounded to the nearest frame.
    const double maxKeyint = keyintSet ? 10000.0 : 1000.0;
    x.i_keyint_max = keyint < 1.0            ? 1
                     : keyint > maxKeyint    ? static_cast<int>(maxKeyint)
                     : keyintSet             ? static_cast<int>(keyint + 0.5)
                                             : static_cast<int>(keyint);
    if (keyintSet) {
        // The interval asked for, not less: x264's automatic minimum would
        // let scene cuts reset it; cuts still get their key frame.
        x.i_keyint_min = x.i_keyint_max / 10 + 1 > x.i_keyint_max ? x.i_keyint_max : x.i_keyint_max / 10 + 1;
    }
    x.b_repeat_headers = 0;
    x.b_annexb = 1;
    // The frame-type decisions run in the calling thread, not in x264's own
    // lookahead thread: with that thread, a run of identical pictures (a
    // slide show, a still source repeated to the target rate) leaves one or
    // two frames (picture and planes, about 130 KB at 96x64) that
    // x264_encoder_close never frees, in about 4 runs of 10. The frame
    // threads still encode in parallel.
    x.i_sync_lookahead = 0;
    if (set.bframes >= 0) x.i_bframe = static_cast<int>(set.bframes);
    if (set.threads >= 0) x.i_threads = static_cast<int>(set.threads);

    // Rate control: the mode asked for, else what the settings imply, else
    // the record's bit rate as without settings.
    std::string rc = set.rc;
    if (rc.empty()) rc = set.bitrate > 0 ? "abr" : set.hasCrf ? "cq" : nBitrate > 0 ? "abr" : "cq";
    const int32_t bitrate = set.bitrate > 0 ? set.bitrate : nBitrate;
    if (rc == "cq") {
        x.rc.i_rc_method = X264_RC_CRF;
        x.rc.f_rf_constant = static_cast<float>(set.crf);
        if (set.maxrate > 0) {
            x.rc.i_vbv_max_bitrate = KiloBits(set.maxrate);
            x.rc.i_vbv_buffer_size = set.bufsize > 0 ? KiloBits(set.bufsize) : 2 * x.rc.i_vbv_max_bitrate;
        }
    } else {
        x.rc.i_rc_method = X264_RC_ABR;
        x.rc.i_bitrate = KiloBits(bitrate > 0 ? bitrate : 1);
        if (rc == "cbr") {
            x.rc.i_vbv_max_bitrate = x.rc.i_bitrate;
            x.rc.i_vbv_buffer_size = set.bufsize > 0 ? KiloBits(set.bufsize) : x.rc.i_bitrate;
        } else if (set.maxrate > 0) {
            x.rc.i_vbv_max_bitrate = KiloBits(set.maxrate);
            x.rc.i_vbv_buffer_size = set.bufsize > 0 ? KiloBits(set.bufsize) : 2 * x.rc.i_vbv_max_bitrate;
        } else {
            x.rc.i_vbv_max_bitrate = x.rc.i_bitrate;
            x.rc.i_vbv_buffer_size = 2 * x.rc.i_bitrate;
        }
    }
    for (const auto& o : set.options) {
        const int err = x264_param_parse(&x, o.first.c_str(), o.second.c_str());
        if (err != 0) {
            Complain("setting [x264] option [%s] = [%s] refused: %s", o.first.c_str(), o.second.c_str(),
                     err == X264_PARAM_BAD_NAME ? "x264 has no such option" : "x264 takes no such value");
            return false;
        }
    }
    if (x264_param_apply_profile(&x, set.profile.c_str()) < 0) {
        Complain("setting [profile] = [%s] refused by x264 with these options", set.profile.c_str());
        return false;
    }
    return true;
}

// ---- Frame size ---------------------------------------------------------------
//
// Every packet goes out in the manager's video output buffer
// (VEXA_VIDEO_OUTBUF_SIZE, 1 MiB), with its record header and, on the first
// one, the SPS and PPS. A key frame of a detailed or noisy picture at 4K or
// 8K is several times that at the default quality, so where a frame of the
// picture could exceed the buffer, x264's VBV caps every frame's size: a
// buffer of kCapBytes, refilled by 4/5 of it a frame (so that it is not a
// one-frame buffer, in which x264 would also lower quantisers). x264 keeps
// its frames inside the VBV by re-encoding rows, so what it makes stays
// well below the buffer. Where no frame can come near the buffer the
// configuration is left as it is: the VBV changes x264's decisions (and
// bytes) even where it never binds.
constexpr int64_t kCapBytes = int64_t{VEXA_VIDEO_OUTBUF_SIZE} * 7 / 8;

// Bytes a pixel of x264's largest frames (key frames of a picture under
// heavy noise, preset fast) at a constant rate factor, measured at 1080p
// and 8K (the same figure at both), and a quarter more to cover the faster
// presets and other tunings.
struct RatePoint {
    double crf;
    double bytesPerPixel;
};
constexpr RatePoint kNoisyFrame[] = {{0, 1.10},  {1, 1.021},  {6, 0.850},  {12, 0.653}, {18, 0.446},
                                     {23, 0.279}, {28, 0.094}, {34, 0.018}, {40, 0.006}, {51, 0.001}};
constexpr double kEstimateMargin = 1.25;

// The largest frame to expect of pixels at a rate factor (or quantiser).
double LargestFrame(int64_t pixels, double crf) {
    const size_t n = sizeof kNoisyFrame / sizeof kNoisyFrame[0];
    double bpp = kNoisyFrame[n - 1].bytesPerPixel;
    if (crf <= kNoisyFrame[0].crf) bpp = kNoisyFrame[0].bytesPerPixel;
    for (size_t i = 1; i < n; ++i) {
        const RatePoint& a = kNoisyFrame[i - 1];
        const RatePoint& b = kNoisyFrame[i];
        if (crf >= a.crf && crf <= b.crf) {
            bpp = a.bytesPerPixel + (b.bytesPerPixel - a.bytesPerPixel) * (crf - a.crf) / (b.crf - a.crf);
            break;
        }
    }
    return static_cast<double>(pixels) * bpp * kEstimateMargin;
}

// Caps the VBV where a frame of this picture could exceed kCapBytes: in
// quality mode by the worst frame at its rate factor, in bit-rate modes by
// the VBV buffer already set (a frame never exceeds it). Returns whether it
// capped. A bit rate above what the capped buffer can carry is lowered to it
// (with a log line).
bool CapFrameSize(x264_param_t* px) {
    x264_param_t& x = *px;
    const int64_t pixels = static_cast<int64_t>(x.i_width) * x.i_height;
    const double capKbit = static_cast<double>(kCapBytes) * 8.0 / 1000.0;
    double largest = 0.0;
    if (x.rc.i_rc_method == X264_RC_CRF) {
        largest = LargestFrame(pixels, x.rc.f_rf_constant);
        if (x.rc.i_vbv_buffer_size > 0 && x.rc.i_vbv_max_bitrate > 0)
            largest = std::min(largest, x.rc.i_vbv_buffer_size * 1000.0 / 8.0);
    } else if (x.rc.i_rc_method == X264_RC_ABR) {
        largest = LargestFrame(pixels, 0.0);
        if (x.rc.i_vbv_buffer_size > 0) largest = std::min(largest, x.rc.i_vbv_buffer_size * 1000.0 / 8.0);
    } else {
        return false;  // constant quantiser: x264 has no VBV for it
    }
    if (largest <= static_cast<double>(kCapBytes)) return false;
    const double fps = static_cast<double>(x.i_fps_num) / static_cast<double>(x.i_fps_den);
    const int bufsize = static_cast<int>(capKbit);
    const double maxrate = std::min(capKbit * fps * 0.8, 2000000.0);
    x.rc.i_vbv_buffer_size = bufsize;
    if (x.rc.i_vbv_max_bitrate <= 0 || x.rc.i_vbv_max_bitrate > maxrate)
        x.rc.i_vbv_max_bitrate = static_cast<int>(maxrate);
    if (x.rc.i_rc_method == X264_RC_ABR && x.rc.i_bitrate > x.rc.i_vbv_max_bitrate) {
        Complain("%dx%d: %d kbit/s would make frames larger than the output buffer; %d kbit/s instead", x.i_width,
                 x.i_height, x.rc.i_bitrate, x.rc.i_vbv_max_bitrate);
        x.rc.i_bitrate = x.rc.i_vbv_max_bitrate;
    }
    return true;
}

#if KXX264_BOUNDED_ADDRESS_SPACE
// ---- Memory in a 32-bit process -------------------------------------------
//
// A 32-bit host that is not large-address-aware has 2 GiB of address space,
// and at 4K on a machine of many cores x264's own frame threads (1.5 a core)
// and its lookahead need more: a malloc fails inside x264 while encoding,
// and x264 does not always survive it. So the thread count is capped by
// what the picture leaves room for in the address space still free when the
// encoder is created; a picture that does not fit with one thread (8K) is
// refused at the create.
//
// x264's memory, estimated from the picture's pixels P (measured with
// x264's "fast" preset under wine: the sizes of the frames it allocates,
// and the largest thread counts that encode at 720p, 1080p and 4K in a
// 2 GiB process):
//   an input frame (picture, half-size planes for the lookahead):  3.25 P
//   a reconstructed frame (picture, the half-pel planes):          5.35 P
//   a frame thread's own context (macroblock tables, stack):       1 P + 4 MiB
// x264 holds max(B-frames, lookahead) + threads + 1 input frames, and
// threads + references + 1 reconstructed ones.
constexpr int64_t kInputFrameMilli = 3250;   // thousandths of a byte a pixel
constexpr int64_t kReconFrameMilli = 5350;
constexpr int64_t kThreadMilli = 1000;
constexpr int64_t kThreadFixed = int64_t{4} << 20;
// Left free for the host, the manager's frame buffers, the file format
// and the other streams' encoders. (Under wine what GlobalMemoryStatusEx
// calls available is the whole space less the working set, about 25 MiB
// short of 2 GiB in a fresh host, and wine's own mappings in the same
// 2 GiB are not in it: the reserve covers them too.)
constexpr int64_t kReserve = int64_t{512} << 20;

int64_t EstimateBytes(int64_t pixels, int64_t threads, int64_t lookahead, int64_t bframes, int64_t refs) {
    const int64_t held = (bframes > lookahead ? bframes : lookahead) + threads + 1;
    const int64_t milli = kInputFrameMilli * held + kReconFrameMilli * (threads + refs + 1) + kThreadMilli * threads;
    return pixels * milli / 1000 + kThreadFixed * threads;
}

// x264's automatic count of frame threads.
int64_t AutoThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    const int64_t n = cores == 0 ? 1 : static_cast<int64_t>(cores) * 3 / 2;
    return n > 128 ? 128 : n;  // x264's most
}

// Caps x.i_threads by the free address space, with one log line when it
// does; false (logged) when not even one thread fits: x264 would run out
// of memory in the middle of the file, and it does not always survive that.
// The address space as the system tells it; false when it does not. Wine
// answers from a copy it refreshes once a second, and a second caller
// that comes while the first one fills it gets zeros: two files created at
// once on two threads refused a 320x240 picture for "0 MiB free". The
// calls are taken one at a time, and an answer with no total (or more
// free than the total) is asked again before it is given up.
bool QueryAddressSpace(MEMORYSTATUSEX* pms) {
    static std::mutex s_Lock;
    const std::lock_guard<std::mutex> hold(s_Lock);
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::memset(pms, 0, sizeof *pms);
        pms->dwLength = sizeof *pms;
        if (GlobalMemoryStatusEx(pms) && pms->ullTotalVirtual > 0 && pms->ullAvailVirtual <= pms->ullTotalVirtual)
            return true;
        Sleep(10);
    }
    return false;
}

bool BoundMemory(x264_param_t* px) {
    x264_param_t& x = *px;
    MEMORYSTATUSEX ms;
    // Without an answer the count is left as asked, as on a 64-bit build.
    if (!QueryAddressSpace(&ms)) return true;
    const long long total = static_cast<long long>(ms.ullTotalVirtual >> 20);
    const long long avail = static_cast<long long>(ms.ullAvailVirtual >> 20);
    const int64_t budget = static_cast<int64_t>(ms.ullAvailVirtual) - kReserve;
    const int64_t pixels = static_cast<int64_t>(x.i_width) * x.i_height;
    const int64_t wanted = x.i_threads > 0 ? x.i_threads : AutoThreads();
    auto fits = [&](int64_t threads) {
        return EstimateBytes(pixels, threads, x.rc.i_lookahead, x.i_bframe, x.i_frame_reference) <= budget;
    };
    if (!fits(1)) {
        Complain("%dx%d does not fit %lld MiB of address space (%lld MiB free); a large-address-aware host has "
                 "room for it",
                 x.i_width, x.i_height, total, avail);
        return false;
    }
    int64_t threads = wanted;
    while (threads > 1 && !fits(threads)) --threads;
    if (threads == wanted) return true;
    x.i_threads = static_cast<int>(threads);
    Complain("%dx%d in %lld MiB of address space (%lld MiB free): %lld frame threads instead of %lld", x.i_width,
             x.i_height, total, avail, static_cast<long long>(threads), static_cast<long long>(wanted));
    return true;
}
#endif

struct Record {
    KxPacketHeader header;
    std::vector<uint8_t> bytes;  // configuration, then data
};

class X264Encoder {
public:
    ~X264Encoder() {
        if (m_pEnc) x264_encoder_close(m_pEnc);
    }

    bool Open(const EncParam& p, const X264Settings& set) {
        const kx::Fraction rate = kx::RateToFraction(p.video.dFrameRate);
        if (rate.num == 0 || p.video.nWidth % 2 || p.video.nHeight % 2 || p.video.nWidth <= 0 ||
            p.video.nHeight <= 0 || p.video.nBitrate < 0) {
            Complain("cannot encode %dx%d at %g fps, %d bit/s", p.video.nWidth, p.video.nHeight, p.video.dFrameRate,
                     p.video.nBitrate);
            return false;
        }
        m_nWidth = p.video.nWidth;
        m_nHeight = p.video.nHeight;
        m_Rate = rate;

        x264_param_t x;
        if (!Configure(set, m_nWidth, m_nHeight, rate, p.video.nBitrate, &x)) return false;
        CapFrameSize(&x);
#if KXX264_BOUNDED_ADDRESS_SPACE
        if (!BoundMemory(&x)) return false;
#endif
        m_pEnc = x264_encoder_open(&x);
        if (!m_pEnc) {
            Complain("x264_encoder_open failed for %dx%d", m_nWidth, m_nHeight);
            return false;
        }
        return TakeHeaders();
    }

    int64_t FrameBytes() const { return kx::Yv12Size(m_nWidth, m_nHeight); }

    // Encodes one YV12 frame; false on a library error.
    bool EncodeFrame(const uint8_t* frame) {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        const size_t luma = static_cast<size_t>(m_nWidth) * static_cast<size_t>(m_nHeight);
        const size_t chroma = luma / 4;
        uint8_t* base = const_cast<uint8_t*>(frame);  // x264 only reads the planes
        in.img.plane[0] = base;
        in.img.plane[1] = base + luma + chroma;  // U follows V in the manager's frame
        in.img.plane[2] = base + luma;
        in.img.i_stride[0] = m_nWidth;
        in.img.i_stride[1] = m_nWidth / 2;
        in.img.i_stride[2] = m_nWidth / 2;
        in.i_pts = m_nNextPts++;
        if (m_bForceKey) {
            in.i_type = X264_TYPE_IDR;
            m_bForceKey = false;
        }
        return Collect(&in);
    }

    // Puts the delayed frames into the queue; false on a library error.
    bool Flush() {
        if (m_bFlushed) return true;
        m_bFlushed = true;
        while (x264_encoder_delayed_frames(m_pEnc) > 0) {
            if (!Collect(nullptr)) return false;
        }
        return true;
    }

    // Moves as many queued records as fit into out; returns their size, or
    // -1 when the first one alone is larger than the buffer (it waits for a
    // larger one) or when a record larger than any output buffer of the
    // manager was left out and nothing else went out (while draining: 0 once
    // nothing is left). *key is set when a key frame went out.
    int32_t Emit(uint8_t* out, int32_t capacity, bool* key, bool draining) {
        int64_t used = 0;
        bool dropped = false;
        *key = false;
        while (!m_Queue.empty()) {
            const Record& r = m_Queue.front();
            const int64_t size = static_cast<int64_t>(sizeof r.header) + static_cast<int64_t>(r.bytes.size());
            if (size > capacity && size > VEXA_VIDEO_OUTBUF_SIZE) {
                Drop(capacity > VEXA_VIDEO_OUTBUF_SIZE ? capacity : VEXA_VIDEO_OUTBUF_SIZE);
                dropped = true;
                continue;
            }
            if (used + size > capacity) {
                if (used == 0) {
                    Complain("a packet of %lld bytes does not fit a buffer of %d", static_cast<long long>(size),
                             capacity);
                    return -1;
                }
                break;
            }
            std::memcpy(out + used, &r.header, sizeof r.header);
            if (!r.bytes.empty()) std::memcpy(out + used + sizeof r.header, r.bytes.data(), r.bytes.size());
            used += size;
            if (r.header.dwFlags & KX_PACKET_KEY) *key = true;
            m_Queue.pop_front();
        }
        return dropped && used == 0 && !draining ? -1 : static_cast<int32_t>(used);
    }

private:
    // Leaves out the front record, which no buffer of this capacity holds
    // (its frame is lost), with a log line; the next frame given to x264 is
    // a key frame, so that the frames after it decode again. The
    // configuration it carried moves on to the next record.
    void Drop(int32_t capacity) {
        Record r = std::move(m_Queue.front());
        m_Queue.pop_front();
        Complain("%dx%d: a frame of %lld bytes does not fit the output buffer of %d bytes and is left out; the "
                 "next frame is a key frame",
                 m_nWidth, m_nHeight, static_cast<long long>(sizeof r.header + r.bytes.size()), capacity);
        m_bForceKey = true;
        if (r.header.nConfigSize == 0) return;
        if (m_Queue.empty()) {
            m_bConfigSent = false;  // the next record x264 makes takes it
            return;
        }
        Record& next = m_Queue.front();
        next.bytes.insert(next.bytes.begin(), r.bytes.begin(), r.bytes.begin() + r.header.nConfigSize);
        next.header.nConfigSize = r.header.nConfigSize;
    }

    // The SPS and PPS, Annex B, for the first record (x264's SEI with its
    // version and options is left out: it belongs to no configuration).
    bool TakeHeaders() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(m_pEnc, &nals, &count) < 0) return false;
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
                m_Config.insert(m_Config.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
        return !m_Config.empty();
    }

    bool Collect(x264_picture_t* in) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        const int bytes = x264_encoder_encode(m_pEnc, &nals, &count, in, &out);
        if (bytes < 0) {
            Complain("x264_encoder_encode failed");
            return false;
        }
        if (bytes == 0) return true;
        Record r;
        std::memset(&r.header, 0, sizeof r.header);
        r.header.dwMagic = KX_PACKET_MAGIC;
        r.header.nHeaderSize = sizeof(KxPacketHeader);
        if (!m_bConfigSent) {
            r.header.nConfigSize = static_cast<uint32_t>(m_Config.size());
            r.bytes = m_Config;
            m_bConfigSent = true;
        }
        // x264 lays the NAL units of one frame out back to back.
        r.bytes.insert(r.bytes.end(), nals[0].p_payload, nals[0].p_payload + bytes);
        r.header.nDataSize = static_cast<uint32_t>(bytes);
        r.header.llPts = out.i_pts;
        r.header.llDts = out.i_dts;
        r.header.nDuration = 1;
        r.header.dwFlags = out.b_keyframe ? KX_PACKET_KEY : 0u;
        r.header.nTimeBaseNum = static_cast<int32_t>(m_Rate.den);
        r.header.nTimeBaseDen = static_cast<int32_t>(m_Rate.num);
        m_Queue.push_back(std::move(r));
        return true;
    }

    x264_t* m_pEnc = nullptr;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    kx::Fraction m_Rate{0, 0};
    int64_t m_nNextPts = 0;
    std::vector<uint8_t> m_Config;
    bool m_bConfigSent = false;
    bool m_bFlushed = false;
    bool m_bForceKey = false;  // a frame was left out: the next input is an IDR frame
    std::deque<Record> m_Queue;
};

X264Encoder* FromHandle(VexaHandle h) { return reinterpret_cast<X264Encoder*>(h); }

// Makes the sides even (rounding up) and keeps them within x264's limits;
// refuses what cannot be adjusted: a side below 1, a picture too large for
// any level, a frame rate with no fraction, a negative bit rate.
int32_t VEXA_CALL ReviseVideo(EncParam* p) {
    if (!p) return 0;
    VideoParam& v = p->video;
    if (v.nWidth < 1 || v.nHeight < 1 || v.nBitrate < 0 || kx::RateToFraction(v.dFrameRate).num == 0) {
        Complain("cannot encode %dx%d at %g fps, %d bit/s", v.nWidth, v.nHeight, v.dFrameRate, v.nBitrate);
        return 0;
    }
    auto side = [](int32_t s) {
        if (s > kMaxSide) return kMaxSide;
        return s % 2 ? s + 1 : s;
    };
    const int32_t w = side(v.nWidth), h = side(v.nHeight);
    const int64_t mbs = ((static_cast<int64_t>(w) + 15) / 16) * ((static_cast<int64_t>(h) + 15) / 16);
    if (mbs > kMaxMacroblocks) {
        Complain("a picture of %dx%d is larger than any H.264 level allows", w, h);
        return 0;
    }
    v.nWidth = w;
    v.nHeight = h;
    return 1;
}

VexaHandle VEXA_CALL Create(VexaFourCC, EncParam* p) {
    if (!p) return 0;
    // The settings VexaPrepareSettings checked on this thread, if any.
    X264Settings set;
    if (!ReadSettings(kx::PendingSettings::Get(VEXA_SETTINGS_VIDEO), &set)) return 0;
    std::unique_ptr<X264Encoder> e(new (std::nothrow) X264Encoder);
    if (!e || !e->Open(*p, set)) return 0;
    return reinterpret_cast<VexaHandle>(e.release());
}

int32_t VEXA_CALL Encode(VexaHandle h, const void* pData, int32_t nSize, void* pOutBuf, int32_t nOutCapacity,
                         uint32_t* pnVideoFlags, uint32_t*) {
    X264Encoder* e = FromHandle(h);
    if (!e || !pData || !pOutBuf || nOutCapacity < 0) return -1;
    if (nSize != e->FrameBytes()) {
        Complain("a frame of %d bytes, expected %lld", nSize, static_cast<long long>(e->FrameBytes()));
        return -1;
    }
    if (!e->EncodeFrame(static_cast<const uint8_t*>(pData))) return -1;
    bool key = false;
    const int32_t n = e->Emit(static_cast<uint8_t*>(pOutBuf), nOutCapacity, &key, false);
    if (n > 0 && key && pnVideoFlags) *pnVideoFlags = KX_WRITE_FLAG_KEY;
    return n;
}

int32_t VEXA_CALL Drain(VexaHandle h, void* pOutBuf, int32_t nOutCapacity) {
    X264Encoder* e = FromHandle(h);
    if (!e || !pOutBuf || nOutCapacity < 0) return -1;
    if (!e->Flush()) return -1;
    bool key = false;
    return e->Emit(static_cast<uint8_t*>(pOutBuf), nOutCapacity, &key, true);
}

const KxDrainTable g_Drain = {KX_DRAIN_MAGIC, Drain};

int32_t VEXA_CALL GetVideoExtra(VexaHandle h, VexaParam* e1, VexaParam* e2, VexaParam* e3, VexaParam* e4) {
    if (!h) return 0;
    if (e1) *e1 = reinterpret_cast<VexaParam>(&g_Drain);
    if (e2) *e2 = h;
    if (e3) *e3 = 0;
    if (e4) *e4 = 0;
    return 1;
}

int32_t VEXA_CALL Destroy(VexaHandle h) {
    delete FromHandle(h);
    return 1;
}

struct Table {
    EncoderDesc d[2];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = kFourCCH264;
        kx::SetText(d[0].szName, 64, "H.264 (x264)");
        kx::SetText(d[0].szDescription, 128,
                    "H.264 High profile through x264; bit rate 0: quality mode (CRF 23, preset fast)");
        d[0].nType = VEXA_ENCODER_VIDEO;
        d[0].pfnCreate = Create;
        d[0].pfnEncode = Encode;
        d[0].pfnDestroy = Destroy;
        d[0].pfnGetVideoExtra = GetVideoExtra;
        d[0].pfnReviseVideoParams = ReviseVideo;
        // d[1] stays zero: the terminator.
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) { return g_Table.d; }

// Checks the whole text (the configuration is built for a stand-in 1280x720
// picture at 25 fps, which no setting depends on) and keeps it for this
// thread's create; a null text clears it.
extern "C" VEXA_PLUGIN_EXPORT int32_t VEXA_CALL VexaPrepareSettings(int32_t nTarget, VexaFourCC dwFourCC,
                                                                    const char* pszSettings) {
    if (!pszSettings) {
        kx::PendingSettings::Set(nTarget, nullptr);
        return 1;
    }
    if (nTarget != VEXA_SETTINGS_VIDEO || dwFourCC != kFourCCH264) {
        Complain("settings for target %d, code %.4s: this module has only the video encoder H264",
                 static_cast<int>(nTarget), reinterpret_cast<const char*>(&dwFourCC));
        return 0;
    }
    X264Settings set;
    if (!ReadSettings(kx::SplitSettings(pszSettings), &set)) return 0;
    x264_param_t x;
    if (!Configure(set, 1280, 720, kx::Fraction{25, 1}, 0, &x)) return 0;
    kx::PendingSettings::Set(nTarget, pszSettings);
    return 1;
}
