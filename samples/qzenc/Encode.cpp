// Encode.cpp - the encoding loop.
#include "Encode.h"
#include "AudioPlan.h"
#include "ExtensionDefaults.h"
#include "TestSource.h"
#include "Util.h"
#include "WavReader.h"
#include "Y4mReader.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace qz {

namespace {

// ---- Encoding -------------------------------------------------------------------

// The frames the library writes for one input frame, by its frame-rate rule.
struct FrameCounter {
    double src = 0, dst = 0;
    int64_t in = 0, out = 0;
    int32_t Next() {
        const double d = src - dst;
        int64_t k = 1;
        if (d >= 0.001 || d <= -0.001) {
            const double due = std::trunc(dst * ((static_cast<double>(in) + 1) / src) + 0.5);
            k = static_cast<int64_t>(due) - out;
        }
        ++in;
        out += k;
        return static_cast<int32_t>(k);
    }
};

// " (the library's log: PATH)" when the log file exists and holds
// something; nothing otherwise, so qzenc never points to an empty or
// missing log.
std::string LogHint(const std::string& logPath) {
    if (logPath.empty() || FileSize(logPath) <= 0) return "";
    return " (the library's log: " + logPath + ")";
}

}  // namespace

int Encode(EncMgr& lib, Options& o, const std::string& logPath) {
    // Inputs.
    std::unique_ptr<VideoSource> videoIn;
    std::unique_ptr<AudioSource> audioIn;
    std::string err;
    if (!o.y4m.empty()) {
        videoIn = OpenY4m(o.y4m, err);
        if (!videoIn) return Fail("%s", err.c_str()), 2;
    }
    if (!o.wav.empty()) {
        audioIn = OpenWav(o.wav, err);
        if (!audioIn) return Fail("%s", err.c_str()), 2;
    }
    if (o.bTest || (!videoIn && !audioIn)) {
        if (!videoIn)
            videoIn = MakeBars(o.srcW, o.srcH, o.srcFps, static_cast<int64_t>(std::llround(o.duration * o.srcFps)));
        if (!audioIn)
            audioIn = MakeTone(o.srcRate, o.srcChannels, static_cast<int64_t>(std::llround(o.duration * o.srcRate)));
    }
    VideoSource* video = videoIn.get();
    AudioSource* audio = audioIn.get();
    // Creating the output truncates it: never when it is one of the inputs.
    for (const std::string* in : {&o.y4m, &o.wav})
        if (!in->empty() && SameFile(*in, o.out))
            return Fail("the output %s is the input %s: choose another output file", o.out.c_str(), in->c_str()), 2;
    // Defaults by the output's extension (ExtensionDefaults.h).
    const ExtensionDefaults* byExt = FindExtensionDefaults(Extension(o.out));
    if (byExt && o.format.empty()) o.format = byExt->format;
    const bool extFits = byExt && o.format == byExt->format;
    if (extFits && byExt->audioOnly && o.vcodec.empty()) o.noVideo = true;
    if (o.vcodec.empty()) o.vcodec = extFits ? byExt->vcodec : "YV12";
    if (o.acodec.empty()) o.acodec = extFits ? byExt->acodec : "PCMS";
    if (o.noVideo) video = nullptr;
    if (o.noAudio) audio = nullptr;
    if (!video && !audio) return Fail("both streams are switched off"), 2;

    // Parameters.
    if (o.format.empty()) return Fail("cannot tell the file format from '%s': give -f FOURCC", o.out.c_str()), 2;
    EncParam p;
    std::memset(&p, 0, sizeof p);
    if (!ParseFourCC(o.format, &p.dwFileFourCC)) return Fail("bad file format FourCC '%s'", o.format.c_str()), 2;
    if (!ParseFourCC(o.vcodec, &p.video.dwFourCC)) return Fail("bad video FourCC '%s'", o.vcodec.c_str()), 2;
    if (!ParseFourCC(o.acodec, &p.audio.dwFourCC)) return Fail("bad audio FourCC '%s'", o.acodec.c_str()), 2;
    VidInfo vi;
    AudInfo ai;
    std::memset(&vi, 0, sizeof vi);
    std::memset(&ai, 0, sizeof ai);
    if (video) {
        vi.nWidth = video->nWidth;
        vi.nHeight = video->nHeight;
        vi.dFrameRate = video->dFrameRate;
        p.video.nWidth = o.width ? o.width : video->nWidth;
        p.video.nHeight = o.height ? o.height : video->nHeight;
        p.video.dFrameRate = o.fps;  // 0: the source's
        p.video.nAspectMode = o.aspect;
        p.video.nScaleMode = o.scale;
        p.video.nBitrate = o.vbitrate;
    } else {
        p.bNoVideo = 1;
    }
    if (audio) {
        ai.samplerate = audio->nRate;
        ai.channels = audio->nChannels;
        ai.bitspersample = 16;
        p.audio.nSampleRate = o.rate ? o.rate : audio->nRate;
        p.audio.nChannels = o.channels ? o.channels : audio->nChannels;
        p.audio.nBitsPerSample = 16;
        p.audio.nBitrate = o.abitrate;
    } else {
        p.bNoAudio = 1;
    }

    lib.QZInitPlugins();
    // A format that the catalogue lists without encoders for a stream never
    // takes that stream: leave the input out rather than fail its writes.
    for (const FileFormatInfo* f = lib.QZGetFormats(); f && f->dwFourCC; ++f) {
        if (f->dwFourCC != p.dwFileFourCC) continue;
        if (video && f->nVideoEncoders <= 0) {
            if (!o.quiet) std::printf("qzenc: %s files hold no video; the video input is left out\n", FourCCText(f->dwFourCC).c_str());
            video = nullptr;
            p.bNoVideo = 1;
        }
        if (audio && f->nAudioEncoders <= 0) {
            if (!o.quiet) std::printf("qzenc: %s files hold no audio; the audio input is left out\n", FourCCText(f->dwFourCC).c_str());
            audio = nullptr;
            p.bNoAudio = 1;
        }
        break;
    }
    if (!video && !audio) {
        Fail("the %s file format takes none of the given streams", FourCCText(p.dwFileFourCC).c_str());
        lib.QZUninitPlugins();
        return 2;
    }
    const WString wout = Utf8ToWide(o.out);
    QZFILE h = lib.QZCreateFile(wout.c_str(), &p, video ? &vi : nullptr, audio ? &ai : nullptr);
    if (!h) {
        const std::string hint = LogHint(logPath);
        Fail("cannot create %s as %s (video %s, audio %s)%s%s", o.out.c_str(), FourCCText(p.dwFileFourCC).c_str(),
             video ? FourCCText(p.video.dwFourCC).c_str() : "off", audio ? FourCCText(p.audio.dwFourCC).c_str() : "off",
             FolderOfExists(o.out) ? "" : ": its folder does not exist",
             hint.empty() ? "" : ("; the library says why" + hint).c_str());
        lib.QZUninitPlugins();
        return 1;
    }

    // Interleave by time: before each video frame, the audio blocks that end
    // by its start.
    const bool progress = !o.quiet && StdoutIsTerminal();
    const auto t0 = std::chrono::steady_clock::now();
    auto lastShown = t0;
    FrameCounter fc;
    fc.src = video ? video->dFrameRate : 0;
    fc.dst = o.fps > 0 ? o.fps : fc.src;
    int64_t framesIn = 0, framesWritten = 0, framesDropped = 0, framesRepeated = 0;
    int64_t samplesIn = 0, audioWrites = 0;
    std::vector<uint8_t> frame;
    std::vector<int16_t> pcm;
    // Audio goes in blocks of a fixed number of sample frames, the same
    // with or without video, so the library's converter sees the same
    // buffers (and gives the same samples) for every file of a run; by
    // default a size that converts to a whole number of samples.
    int64_t audioBlock = o.audioBlock;
    if (audio && audioBlock == 0) {
        std::string note;
        audioBlock = SeamlessAudioBlock(audio->nRate, p.audio.nSampleRate, &note);
        if (!note.empty() && !o.quiet) std::printf("qzenc: %s\n", note.c_str());
    }
    ConvertedCount converted(audio ? audio->nRate : 0, audio ? p.audio.nSampleRate : 0, audio ? audio->nChannels : 0,
                             audio ? p.audio.nChannels : 0);
    bool failed = false, audioDone = audio == nullptr, videoDone = video == nullptr;
    std::string failure;
    const std::string formatName = FourCCText(p.dwFileFourCC);
    const std::string refused = " (the disk may be full, or the file at its format's size limit)";

    // Writes whole blocks that end by upTo (source sample frames), or one
    // block when upTo is negative.
    auto writeAudioUpTo = [&](int64_t upTo) {
        while (!audioDone && !failed && (upTo < 0 || samplesIn + audioBlock <= upTo)) {
            pcm.resize(static_cast<size_t>(audioBlock * audio->nChannels));
            const int64_t got = audio->Read(pcm.data(), audioBlock);
            if (got <= 0) {
                audioDone = true;
                break;
            }
            const int32_t bytes = static_cast<int32_t>(got * audio->nChannels * 2);
            const int32_t r = lib.QZWriteAudio(h, pcm.data(), bytes);
            // A block that converts to no sample returns 0 without being a
            // failure: only a block with samples to store can fail.
            const int64_t out = converted.Next(got);
            if (r == 0 && out > 0) {
                failed = true;
                failure = "the " + formatName + " file format refused the audio write at sample frame " +
                          std::to_string(samplesIn) + " (" + std::to_string(out) + " samples)" + refused;
            }
            samplesIn += got;
            ++audioWrites;
            if (upTo < 0) break;
        }
    };

    while (!failed && (!videoDone || !audioDone)) {
        if (!videoDone) {
            if (!video->Next(frame)) {
                videoDone = true;
                continue;
            }
            if (audio) writeAudioUpTo(static_cast<int64_t>(std::floor(framesIn * audio->nRate / video->dFrameRate)));
            if (failed) break;
            const int32_t k = fc.Next();
            const int32_t r = lib.QZWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size()));
            ++framesIn;
            if (k <= 0) {
                ++framesDropped;
            } else if (r == 0) {
                failed = true;
                failure = "the " + formatName + " file format refused the video write of frame " +
                          std::to_string(framesIn) + refused;
            } else {
                framesWritten += k;
                framesRepeated += k - 1;
            }
        } else {
            writeAudioUpTo(-1);
        }
        if (progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown > std::chrono::milliseconds(250)) {
                lastShown = now;
                const double secs = video ? framesIn / video->dFrameRate : static_cast<double>(samplesIn) / audio->nRate;
                std::printf("\r  %.1f s of input, %lld frames, %lld audio samples ", secs,
                            static_cast<long long>(framesIn), static_cast<long long>(samplesIn));
                std::fflush(stdout);
            }
        }
    }
    if (progress) std::printf("\r%60s\r", "");

    const int32_t closed = lib.QZCloseFile(h, static_cast<VexaParam>(o.close1), static_cast<VexaParam>(o.close2));
    lib.QZUninitPlugins();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t bytes = FileSize(o.out);

    std::printf("%s: %s", o.out.c_str(), FourCCText(p.dwFileFourCC).c_str());
    if (video)
        std::printf(", video %s %dx%d at %g fps", FourCCText(p.video.dwFourCC).c_str(), p.video.nWidth,
                    p.video.nHeight, fc.dst);
    if (audio)
        std::printf(", audio %s %d Hz %d ch", FourCCText(p.audio.dwFourCC).c_str(), p.audio.nSampleRate,
                    p.audio.nChannels);
    std::printf("\n");
    if (video)
        std::printf("  video: %lld frames in (%dx%d at %g fps), %lld written (%lld dropped, %lld repeated)\n",
                    static_cast<long long>(framesIn), video->nWidth, video->nHeight, video->dFrameRate,
                    static_cast<long long>(framesWritten), static_cast<long long>(framesDropped),
                    static_cast<long long>(framesRepeated));
    if (audio)
        std::printf("  audio: %lld sample frames in (%d Hz, %d ch) in %lld writes\n",
                    static_cast<long long>(samplesIn), audio->nRate, audio->nChannels,
                    static_cast<long long>(audioWrites));
    std::printf("  file: %lld bytes; %.2f s\n", static_cast<long long>(bytes), secs);
    if (failed) {
        Fail("%s; the file was closed with what was written before%s", failure.c_str(), LogHint(logPath).c_str());
        return 1;
    }
    if (closed == 0) {
        Fail("closing %s failed: the %s file format could not finish its headers%s", o.out.c_str(),
             formatName.c_str(), LogHint(logPath).c_str());
        return 1;
    }
    // A damaged input ends the run early: the file is kept and complete up
    // to the damage, but the exit says that it is not the whole input.
    int rc = 0;
    const struct {
        const std::string& path;
        std::string error;
    } inputs[] = {{o.y4m, video ? video->Error() : std::string()}, {o.wav, audio ? audio->Error() : std::string()}};
    for (const auto& in : inputs) {
        if (in.error.empty()) continue;
        Fail("%s: %s; %s holds what came before it", in.path.c_str(), in.error.c_str(), o.out.c_str());
        rc = 3;
    }
    return rc;
}

}  // namespace qz
