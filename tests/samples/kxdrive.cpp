// kxdrive: drives one sample file-format plug-in directly, the way the
// encoding manager drives a format that takes both codecs direct: create,
// interleaved writes of YV12 frames and 16-bit PCM (flags 0), close. The
// frames and samples are a fixed pseudo-random pattern; --dump-video and
// --dump-audio write the same data as ffmpeg decodes it (yuv420p, s16le),
// for the test scripts to compare. Prints one line of results.
//
// usage: kxdrive PLUGIN FOURCC OUT [--video W H FPS FRAMES] [--audio RATE CH SAMPLES]
//                [--dump-video FILE] [--dump-audio FILE] [--close A B]
// exit: 0 file created (whatever the writes gave), 3 create returned 0, 2 usage.
#include "KxSample.h"
#include "PluginLoader.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#if defined(_WIN32)
#include <shellapi.h>
#endif

namespace {

// One generator feeds both the audio and the frames and starts from a constant, so runs with the
// same options produce the same bytes.
uint32_t g_Seed = 12345;
uint8_t NextByte() {
    g_Seed = g_Seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat after
    // short cycles.
    return static_cast<uint8_t>(g_Seed >> 24);
}

// Returns null for an empty path; main tests the handle before each dump write and close, so a
// dump that was not asked for is simply skipped.
FILE* OpenDump(const std::string& path) {
    if (path.empty()) return nullptr;
#if defined(_WIN32)
    const std::basic_string<VexaChar> w = kxtest::Widen(path);
    return _wfopen(w.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

// Returns the arguments without the program name, so index 0 is the plug-in. On Windows the wide
// command line is parsed again, since argv is in the ANSI code page and can lose characters; the
// strings come back as UTF-8.
std::vector<std::string> Args(int argc, char** argv) {
    std::vector<std::string> a;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; i < n; ++i) {
        // With a source length of -1, len counts the terminating zero, hence the string of len - 1
        // bytes.
        const int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, &s[0], len, nullptr, nullptr);
        a.push_back(s);
    }
    LocalFree(w);
#else
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
#endif
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a = Args(argc, argv);
    if (a.size() < 3) {
        std::fprintf(stderr, "usage: kxdrive PLUGIN FOURCC OUT [options]\n");
        return 2;
    }
    int w = 0, h = 0, frames = 0, rate = 0, channels = 0;
    double fps = 0;
    long long samples = 0;
    std::string dumpVideo, dumpAudio;
    unsigned long closeA = 0, closeB = 0;
    for (size_t i = 3; i < a.size(); ++i) {
        // The bound check wants all four values present: a --video followed by only three falls
        // through to the bad-option exit instead of reading past the list.
        if (a[i] == "--video" && i + 4 < a.size()) {
            w = std::atoi(a[i + 1].c_str());
            h = std::atoi(a[i + 2].c_str());
            fps = std::atof(a[i + 3].c_str());
            frames = std::atoi(a[i + 4].c_str());
            i += 4;
        } else if (a[i] == "--audio" && i + 3 < a.size()) {
            rate = std::atoi(a[i + 1].c_str());
            channels = std::atoi(a[i + 2].c_str());
            samples = std::atoll(a[i + 3].c_str());
            i += 3;
        } else if (a[i] == "--dump-video" && i + 1 < a.size()) {
            dumpVideo = a[++i];
        } else if (a[i] == "--dump-audio" && i + 1 < a.size()) {
            dumpAudio = a[++i];
        } else if (a[i] == "--close" && i + 2 < a.size()) {
            // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal values.
            closeA = std::strtoul(a[i + 1].c_str(), nullptr, 0);
            closeB = std::strtoul(a[i + 2].c_str(), nullptr, 0);
            i += 2;
        } else {
            std::fprintf(stderr, "kxdrive: bad option %s\n", a[i].c_str());
            return 2;
        }
    }
    kxtest::Plugin plugin;
    if (!plugin.Load(a[0])) {
        std::fprintf(stderr, "kxdrive: cannot load plug-in %s\n", a[0].c_str());
        return 2;
    }
    char cc[4] = {' ', ' ', ' ', ' '};
    // A code shorter than four characters keeps the trailing spaces, and characters past the
    // fourth are ignored.
    for (size_t i = 0; i < 4 && i < a[1].size(); ++i) cc[i] = a[1][i];
    const FileFormatDesc* fmt = plugin.Format(VEXA_FOURCC(cc[0], cc[1], cc[2], cc[3]));
    if (!fmt) {
        std::fprintf(stderr, "kxdrive: %s has no file format %s\n", a[0].c_str(), a[1].c_str());
        return 2;
    }

    EncParam p = kxtest::SampleParams(fmt->dwFourCC, w, h, fps, rate, channels);
    // A stream is on only if some of it was asked for and the format has a codec list for it; the
    // write loop follows these flags.
    p.bNoVideo = (frames > 0 && fmt->pVideoCodecs) ? 0 : 1;
    p.bNoAudio = (samples > 0 && fmt->pAudioCodecs) ? 0 : 1;

    const std::basic_string<VexaChar> path = kxtest::Widen(a[2]);
    const VexaHandle hf = fmt->pfnCreate(path.c_str(), &p);
    if (!hf) {
        std::printf("create=0\n");
        return 3;
    }
    // The dumps are opened only after create succeeded, so exit 3 leaves earlier dump files
    // untouched.
    FILE* dv = OpenDump(dumpVideo);
    FILE* da = OpenDump(dumpAudio);
    int vOk = 0, vFail = 0, aOk = 0, aFail = 0;
    const size_t luma = static_cast<size_t>(w) * h;
    // Odd sizes round up: a 5x3 picture has chroma planes of 3x2.
    const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::vector<uint8_t> frame(luma + 2 * chroma);
    long long written = 0;
    const int nFrames = p.bNoVideo ? 0 : frames;
    // With video there is one step per frame. Without it, audio goes in blocks of 4096 samples,
    // the last one possibly shorter: 10000 samples make (10000 + 4095) / 4096 = 3 steps.
    const int steps = nFrames > 0 ? nFrames : static_cast<int>((samples + 4095) / 4096);
    for (int i = 0; i < steps; ++i) {
        if (!p.bNoAudio) {
            // upTo is a running total, not a block size, so rounding does not build up into drift:
            // 44100 Hz at 29.97 fps gives totals of 1471, 2942 and 4414, hence blocks of 1471,
            // 1471 and 1472. The last frame's step goes up to samples, to take the remainder.
            const long long upTo = nFrames > 0 ? (i + 1 == steps ? samples : static_cast<long long>((i + 1) * (rate / fps)))
                                               : std::min(samples, (i + 1) * 4096LL);
            const long long n = upTo - written;
            if (n > 0) {
                std::vector<int16_t> pcm(static_cast<size_t>(n * channels));
                for (auto& s : pcm) s = static_cast<int16_t>(NextByte() << 8 | NextByte());
                if (fmt->pfnWriteAudio(hf, pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0)) {
                    ++aOk;
                    // Only accepted blocks are dumped, so the dump can be compared with what the
                    // file should hold.
                    if (da) std::fwrite(pcm.data(), 2, pcm.size(), da);
                } else {
                    ++aFail;
                }
                // Advances after a refused write too: that block is dropped, not retried, and
                // later audio stays in step with the frames.
                written = upTo;
            }
        }
        if (i < nFrames) {
            for (auto& b : frame) b = NextByte();
            if (fmt->pfnWriteVideo(hf, frame.data(), static_cast<int32_t>(frame.size()), 0)) {
                ++vOk;
                if (dv) {  // as decoded: Y, U (the second YV12 plane), V
                    std::fwrite(frame.data(), 1, luma, dv);
                    std::fwrite(frame.data() + luma + chroma, 1, chroma, dv);
                    std::fwrite(frame.data() + luma, 1, chroma, dv);
                }
            } else {
                ++vFail;
            }
        }
    }
    const int32_t c = fmt->pfnClose(hf, closeA, closeB);
    if (dv) std::fclose(dv);
    if (da) std::fclose(da);
    std::printf("create=1 video_ok=%d video_fail=%d audio_ok=%d audio_fail=%d close=%d\n", vOk, vFail, aOk, aFail,
                c ? 1 : 0);
    return 0;
}
