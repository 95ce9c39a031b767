// Encode.cpp - the encoding loop.
#include "Encode.h"
#include "Settings.h"
#include "AudioPlan.h"
#include "ExtensionDefaults.h"
#include "Interrupt.h"
#include "FormatNames.h"
#include "Progress.h"
#include "Trim.h"
#include "TestSource.h"
#include "Util.h"
#include "WavReader.h"
#include "Y4mReader.h"
#if defined(QZENC_WITH_FFMPEG)
#include "AvReader.h"
#include "AvSources.h"
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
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

// Said when a signal comes before the file is created.
void Stopped(const std::string& out) {
    std::fflush(stdout);
    std::fprintf(stderr, "qzenc: stopped by %s before %s was created: nothing was written\n", InterruptName(), out.c_str());
}

// " (the library's log: PATH)" when the log is the user's file and holds
// something; nothing otherwise, so qzenc never points to an empty,
// missing or temporary log.
std::string LogHint(const LibraryLog& log) {
    const std::string& path = log.UserPath();
    if (path.empty() || FileSize(path) <= 0) return "";
    return " (the library's log: " + path + ")";
}

// ": REASONS" from what the log got since its mark, or "".
std::string ReasonsText(const LibraryLog& log) {
    const std::string r = log.Reasons();
    return r.empty() ? r : ": " + r;
}

// An output that exists already is replaced only with -y, or when the user
// says so on a terminal (as ffmpeg does); with -n, or when nobody can be
// asked (standard input not a terminal, or an input of its own), it is kept.
// Returns 0 to go on, or the exit code.
int CheckExistingOutput(const Options& o) {
    if (o.overwrite > 0 || !RegularFileExists(o.out)) return 0;
    if (o.overwrite < 0) return Fail("%s exists already: kept (-n)", o.out.c_str()), 2;
    if (o.ReadsStdin() || !StdinIsTerminal())
        return Fail("%s exists already: give -y to replace it (or -n to keep it without this message)",
                    o.out.c_str()),
               2;
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", o.out.c_str());
    std::fflush(stderr);
    char answer[64] = {0};
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y'))
        return Fail("%s exists already: kept", o.out.c_str()), 2;
    return 0;
}

// -f by name (mp4, matroska, ...; any case): the FourCC text. A name that
// is not in the table stays as it was given (a FourCC).
void ResolveFormatName(Options& o) {
    if (const char* fourcc = FormatFourCCByName(Lower(o.format))) o.format = fourcc;
}

// A FourCC that the catalogue does not have as given, matched in any case
// against its FourCCs and short names ("u8" for "U8  ", "wav" for "WAVE").
void MatchCatalogueFormat(EncMgr& lib, VexaFourCC* fourcc) {
    const FileFormatInfo* formats = lib.QZGetFormats();
    for (const FileFormatInfo* f = formats; f && f->dwFourCC; ++f)
        if (f->dwFourCC == *fourcc) return;
    // A FourCC as compared: lower case, without its padding spaces.
    auto key = [](VexaFourCC code) {
        std::string text = Lower(FourCCText(code));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    };
    const std::string want = key(*fourcc);
    for (const FileFormatInfo* f = formats; f && f->dwFourCC; ++f) {
        if (key(f->dwFourCC) == want || Lower(WideToUtf8(f->szShortName, 10)) == want) {
            *fourcc = f->dwFourCC;
            return;
        }
    }
}

}  // namespace

int Encode(EncMgr& lib, Options& o, LibraryLog& log) {
    // Creating the output truncates it: never when it is one of the inputs.
    for (const std::string& in : o.inputs)
        if (in != "-" && SameFile(in, o.out))
            return Fail("the output %s is the input %s: choose another output file", o.out.c_str(), in.c_str()), 2;
    if (const int rc = CheckExistingOutput(o)) return rc;
    ResolveFormatName(o);
    // Defaults by the output's extension (ExtensionDefaults.h); an audio-only
    // container reads no video.
    const ExtensionDefaults* byExt = FindExtensionDefaults(Extension(o.out));
    if (byExt && o.format.empty()) o.format = byExt->format;
    const bool extFits = byExt && o.format == byExt->format;
    if (extFits && byExt->audioOnly && o.vcodec.empty()) o.noVideo = true;
    if (o.vcodec.empty()) o.vcodec = extFits ? byExt->vcodec : "YV12";
    if (o.acodec.empty()) o.acodec = extFits ? byExt->acodec : "PCMS";
    const int32_t nInputs = static_cast<int32_t>(o.inputs.size());
    if (o.mapVideoInput >= nInputs) return Fail("-map %d:v: there is no input %d", o.mapVideoInput, o.mapVideoInput), 2;
    if (o.mapAudioInput >= nInputs) return Fail("-map %d:a: there is no input %d", o.mapAudioInput, o.mapAudioInput), 2;
    for (const auto& m : o.mapIndex)
        if (m.first >= nInputs) return Fail("-map %d:%d: there is no input %d", m.first, m.second, m.first), 2;

    // Inputs: plain YUV4MPEG2 / WAVE files through the built-in readers,
    // anything else through FFmpeg. Without -map an input gives every kind
    // it has; with -map only the kinds named for it. Two inputs that would
    // both give one kind are refused: which one was meant is a guess.
#if defined(QZENC_WITH_FFMPEG)
    std::vector<std::unique_ptr<AvInput>> avs;  // outlives the sources below, which read from it
    AvInput* videoAv = nullptr;
    AvInput* audioAv = nullptr;
#endif
    std::unique_ptr<VideoSource> videoIn;
    std::unique_ptr<AudioSource> audioIn;
    std::string videoPath, audioPath;  // the inputs they come from
    // Read by qzenc itself (built-in readers, the test source): -ss/-t are
    // applied here, and damage found while reading exits 3.
    bool videoOwn = false, audioOwn = false;
    double videoSecs = -1, audioSecs = -1;  // their lengths, for the progress bar (-1: unknown)
    std::string err;
    auto twice = [&](const char* kind, const std::string& first, const std::string& second) {
        Fail("two inputs give %s (%s and %s): give one input of each kind, or choose with -map", kind, first.c_str(),
             second.c_str());
        return 2;
    };
    for (int32_t idx = 0; idx < nInputs; ++idx) {
        const std::string& path = o.inputs[static_cast<size_t>(idx)];
        bool byIndex = false;
        for (const auto& m : o.mapIndex) byIndex = byIndex || m.first == idx;
        const bool wantV = !o.noVideo && (!o.mapped || o.mapVideoInput == idx || byIndex);
        const bool wantA = !o.noAudio && (!o.mapped || o.mapAudioInput == idx || byIndex);
        if (!wantV && !wantA) {
            if (o.mapped && !o.quiet) std::printf("qzenc: input %d (%s) is not read: no -map names it\n", idx, path.c_str());
            continue;
        }
        const std::string ext = path == "-" ? "" : Extension(path);
        // The built-in readers take a file's one stream: not when streams
        // are chosen by number.
        const bool plain = !byIndex && (o.mapVideoInput != idx || o.mapVideoNth <= 0) &&
                           (o.mapAudioInput != idx || o.mapAudioNth <= 0) &&
                           (idx != 0 || (o.videoStream <= 0 && o.audioStream <= 0));
        if (plain && ext == "y4m") {
            if (!wantV) continue;  // a YUV4MPEG2 file holds video only
            if (videoIn) return twice("video", videoPath, path);
            std::unique_ptr<VideoSource> y = OpenY4m(path, err);
            if (y) {
                const int64_t size = FileSize(path);
                if (size > 0) videoSecs = static_cast<double>(size) / static_cast<double>(y->FrameBytes() + 6) / y->dFrameRate;
                videoIn = std::move(y);
                videoPath = path;
                videoOwn = true;
                continue;
            }
#if !defined(QZENC_WITH_FFMPEG)
            return Fail("%s", err.c_str()), 2;
#endif
            // Not plain 8-bit 4:2:0 progressive: FFmpeg reads the other variants.
        } else if (plain && ext == "wav") {
            if (!wantA) continue;  // a WAVE file holds audio only
            if (audioIn) return twice("audio", audioPath, path);
            std::unique_ptr<AudioSource> w = OpenWav(path, err);
            if (w) {
                const int64_t size = FileSize(path);
                if (size > 44) audioSecs = static_cast<double>(size - 44) / (2.0 * w->nChannels) / w->nRate;
                audioIn = std::move(w);
                audioPath = path;
                audioOwn = true;
                continue;
            }
#if !defined(QZENC_WITH_FFMPEG)
            return Fail("%s", err.c_str()), 2;
#endif
            // Not 16-bit PCM: FFmpeg reads other depths and codings.
        }
#if defined(QZENC_WITH_FFMPEG)
        AvInputOptions ao;
        ao.path = path;
        ao.wantVideo = wantV;
        ao.wantAudio = wantA;
        if (o.mapped) {
            for (const auto& m : o.mapIndex)
                if (m.first == idx) ao.streams.push_back(m.second);
            ao.videoFromList = o.mapVideoInput != idx;
            ao.audioFromList = o.mapAudioInput != idx;
            if (o.mapVideoInput == idx) ao.videoNth = o.mapVideoNth;
            if (o.mapAudioInput == idx) ao.audioNth = o.mapAudioNth;
        }
        if (idx == 0) {
            ao.videoStream = o.videoStream;
            ao.audioStream = o.audioStream;
        }
        ao.start = o.ss;
        ao.length = o.t;
        ao.keepChannels = o.channels;
        std::unique_ptr<AvInput> in = AvInput::Open(ao, err);
        if (!in && InterruptCode() != 0) return Stopped(o.out), InterruptCode();  // the open was cut short
        if (!in) return Fail("%s", err.c_str()), 2;
        if (in->HasVideo() && videoIn) return twice("video", videoPath, in->Name());
        if (in->HasAudio() && audioIn) return twice("audio", audioPath, in->Name());
        if (in->HasVideo()) {
            videoIn = AvVideoSource(in.get());
            videoPath = in->Name();
            videoSecs = in->Duration();
            videoAv = in.get();
        }
        if (in->HasAudio()) {
            audioIn = AvAudioSource(in.get());
            audioPath = in->Name();
            audioSecs = in->Duration();
            audioAv = in.get();
        }
        avs.push_back(std::move(in));
#else
        return Fail("input %s: choosing streams by number (-map I:N, -map I:v:N, --video-stream, --audio-stream) "
                    "needs FFmpeg's libraries; this qzenc was built without them",
                    path.c_str()),
               2;
#endif
    }
    if (o.bTest || o.inputs.empty()) {
        if (!videoIn && !o.noVideo) {
            videoIn = MakeBars(o.srcW, o.srcH, o.srcFps, static_cast<int64_t>(std::llround(o.duration * o.srcFps)));
            videoOwn = true;
            videoSecs = o.duration;
        }
        if (!audioIn && !o.noAudio) {
            audioIn = MakeTone(o.srcRate, o.srcChannels, static_cast<int64_t>(std::llround(o.duration * o.srcRate)));
            audioOwn = true;
            audioSecs = o.duration;
        }
    }
    if (!videoIn && !audioIn) {
        if (o.noVideo && o.noAudio) return Fail("both streams are switched off"), 2;
        return Fail("the inputs give no video or audio to write"), 2;
    }
    // -ss/-t on what qzenc reads itself: whole frames and sample frames.
    if (o.ss > 0 || o.t >= 0) {
        auto trimmedSecs = [&](double s) {
            if (s >= 0) s = s > o.ss ? s - o.ss : 0;
            if (o.t >= 0 && (s < 0 || o.t < s)) s = o.t;
            return s;
        };
        if (videoIn && videoOwn) {
            const double r = videoIn->dFrameRate;
            videoIn = TrimVideo(std::move(videoIn), static_cast<int64_t>(std::llround(o.ss * r)),
                                o.t >= 0 ? static_cast<int64_t>(std::llround(o.t * r)) : -1);
            videoSecs = trimmedSecs(videoSecs);
        }
        if (audioIn && audioOwn) {
            const double r = audioIn->nRate;
            audioIn = TrimAudio(std::move(audioIn), static_cast<int64_t>(std::llround(o.ss * r)),
                                o.t >= 0 ? static_cast<int64_t>(std::llround(o.t * r)) : -1);
            audioSecs = trimmedSecs(audioSecs);
        }
    }
    VideoSource* video = videoIn.get();
    AudioSource* audio = audioIn.get();
    const double totalSecs = videoSecs > audioSecs ? videoSecs : audioSecs;

    // Parameters.
    if (o.format.empty()) return Fail("cannot tell the file format from '%s': give -f FOURCC", o.out.c_str()), 2;
    EncParam p;
    std::memset(&p, 0, sizeof p);
    if (!ParseFourCC(o.format, &p.dwFileFourCC))
        return Fail("bad file format '%s' (a name such as mp4 or mkv, or a FourCC)", o.format.c_str()), 2;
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
        // Unless a mode was named, a picture that shrinks in either direction
        // is filtered (area: no aliasing); one that does not is bilinear.
        p.video.nScaleMode = o.scale;
        if (!o.scaleGiven && (p.video.nWidth < video->nWidth || p.video.nHeight < video->nHeight))
            p.video.nScaleMode = 16;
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
    MatchCatalogueFormat(lib, &p.dwFileFourCC);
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
#if defined(QZENC_WITH_FFMPEG)
    // A kind left out is not decoded.
    if (!video) videoAv = nullptr;
    if (!audio) audioAv = nullptr;
    for (auto& in : avs) {
        if (in.get() != videoAv) in->DropVideo();
        if (in.get() != audioAv) in->DropAudio();
    }
#endif
    if (!video && !audio) {
        Fail("the %s file format takes none of the given streams", FourCCText(p.dwFileFourCC).c_str());
        lib.QZUninitPlugins();
        return 2;
    }
    // Nothing to write (-ss at or past the end, inputs without pictures or
    // samples): refused before the output is created, so no empty or
    // unreadable file is left behind.
    bool videoEmpty = true, audioEmpty = true;
    if (video) {
        videoIn = ReadFirstVideo(std::move(videoIn), &videoEmpty);
        video = videoIn.get();
    }
    if (audio) {
        audioIn = ReadFirstAudio(std::move(audioIn), &audioEmpty);
        audio = audioIn.get();
    }
    if (videoEmpty && audioEmpty) {
        lib.QZUninitPlugins();
        const std::string why = video && !video->Error().empty() ? video->Error()
                                : audio && !audio->Error().empty() ? audio->Error()
                                                                   : std::string();
        if (!why.empty()) return Fail("%s; nothing to write: %s was not made", why.c_str(), o.out.c_str()), 1;
        if (o.ss > 0)
            return Fail("nothing to write: -ss %g is at or past the end of the input; %s was not made", o.ss,
                        o.out.c_str()),
                   2;
        return Fail("nothing to write: the input holds no picture and no sample; %s was not made", o.out.c_str()), 2;
    }
    // One kind that gives nothing (and did not fail) is left out, so the
    // file and the summary hold no stream without a frame.
    const char* after = o.ss > 0 ? " after -ss" : "";
    if (video && videoEmpty && video->Error().empty()) {
        if (!o.quiet) std::printf("qzenc: the video input gives no picture%s; the video is left out\n", after);
        video = nullptr;
        p.bNoVideo = 1;
    }
    if (audio && audioEmpty && audio->Error().empty()) {
        if (!o.quiet) std::printf("qzenc: the audio input gives no sample%s; the audio is left out\n", after);
        audio = nullptr;
        p.bNoAudio = 1;
    }
#if defined(QZENC_WITH_FFMPEG)
    // Nor decoded further.
    if (!video && videoAv) {
        videoAv->DropVideo();
        videoAv = nullptr;
    }
    if (!audio && audioAv) {
        audioAv->DropAudio();
        audioAv = nullptr;
    }
#endif
    if (InterruptCode() != 0) {
        Stopped(o.out);
        lib.QZUninitPlugins();
        return InterruptCode();
    }
    log.Mark();  // the create's lines follow
    const WString wout = Utf8ToWide(o.out);
    // With settings through ordinal 8, else exactly as before.
    const double expectVideo = video ? videoSecs : -1, expectAudio = audio ? audioSecs : -1;
    const std::string settings = SettingsText(o, expectVideo > expectAudio ? expectVideo : expectAudio);
    if (!settings.empty() && !lib.QZCreateFileWithSettings) {
        Fail("%s takes no encoder settings (it has no QZCreateFileWithSettings)", lib.path.c_str());
        lib.QZUninitPlugins();
        return 2;
    }
    QZFILE h = settings.empty()
                   ? lib.QZCreateFile(wout.c_str(), &p, video ? &vi : nullptr, audio ? &ai : nullptr)
                   : lib.QZCreateFileWithSettings(wout.c_str(), &p, video ? &vi : nullptr, audio ? &ai : nullptr,
                                                  settings.c_str());
    if (!h) {
        // The reasons the library and its plug-ins logged, repeated here.
        const std::string hint = LogHint(log);
        std::string why = FolderOfExists(o.out) ? "" : "its folder does not exist";
        const std::string reasons = log.Reasons();
        if (!reasons.empty()) why += (why.empty() ? "" : "; ") + reasons;
        Fail("cannot create %s as %s (video %s, audio %s)%s%s", o.out.c_str(), FourCCText(p.dwFileFourCC).c_str(),
             video ? FourCCText(p.video.dwFourCC).c_str() : "off", audio ? FourCCText(p.audio.dwFourCC).c_str() : "off",
             why.empty() ? "" : (": " + why).c_str(), hint.empty() ? "" : ("; the library says more" + hint).c_str());
        lib.QZUninitPlugins();
        return 1;
    }
    // Created, but what the plug-ins refused is worth a word (an encoder
    // that could not be made leaves its stream out).
    {
        const std::string said = log.Reasons(true);
        if (!said.empty()) std::fprintf(stderr, "qzenc: warning: %s\n", said.c_str());
    }
    log.Mark();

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
            InterruptReading(true);
            const int64_t got = audio->Read(pcm.data(), audioBlock);
            InterruptReading(false);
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

    // A signal stops the reading (Interrupt.h); the file is closed as at
    // the end.
    while (!failed && (!videoDone || !audioDone) && InterruptCode() == 0) {
        if (!videoDone) {
            InterruptReading(true);
            const bool got = video->Next(frame);
            InterruptReading(false);
            if (!got) {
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
                const double elapsed = std::chrono::duration<double>(now - t0).count();
                std::printf("\r%s ", ProgressLine(secs, totalSecs, elapsed).c_str());
                std::fflush(stdout);
            }
        }
    }
    if (progress) std::printf("\r%100s\r", "");
    // Stopped by a signal: the reads it cut short are not failures.
    if (!failed) InterruptSettle(o.ReadsStdin());
    const bool stopped = InterruptCode() != 0;
    // An FFmpeg-read input that failed midway (a read error, a truncated
    // file): the file is closed with what was read, and the run fails.
    std::string inputFailure;
#if defined(QZENC_WITH_FFMPEG)
    for (const auto& in : avs)
        if (inputFailure.empty() && !stopped) inputFailure = in->Error();
#endif

    const int32_t closed = lib.QZCloseFile(h, static_cast<VexaParam>(o.close1), static_cast<VexaParam>(o.close2));
    lib.QZUninitPlugins();
    InterruptClosed();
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
#if defined(QZENC_WITH_FFMPEG)
    if (videoAv) {
        std::printf("  video source: %s: %s\n", videoAv->Name().c_str(), videoAv->VideoDescription().c_str());
        std::printf("    %lld pictures used; %lld repeated and %lld dropped to hold %g fps\n",
                    static_cast<long long>(videoAv->VideoUsed()), static_cast<long long>(videoAv->VideoRepeated()),
                    static_cast<long long>(videoAv->VideoDropped()), videoAv->FrameRate());
    }
    if (audioAv) {
        std::printf("  audio source: %s: %s\n", audioAv->Name().c_str(), audioAv->AudioDescription().c_str());
        const double ms = 1000.0 / audioAv->SampleRate();
        if (videoAv != audioAv)
            std::printf("    no picture of its input to align with\n");
        else if (audioAv->AudioPadded() > 0)
            std::printf("    started %.1f ms after the first picture: padded with %lld sample frames of silence\n",
                        static_cast<double>(audioAv->AudioPadded()) * ms, static_cast<long long>(audioAv->AudioPadded()));
        else if (audioAv->AudioTrimmed() > 0)
            std::printf("    started %.1f ms before the first picture: trimmed %lld sample frames\n",
                        static_cast<double>(audioAv->AudioTrimmed()) * ms, static_cast<long long>(audioAv->AudioTrimmed()));
        else
            std::printf("    starts with the first picture (nothing padded or trimmed)\n");
    }
    for (const auto& in : avs)
        for (const std::string& note : in->TimelineNotes())
            std::printf("  warning: %s: %s\n", in->Name().c_str(), note.c_str());
    for (const auto& in : avs)
        if (!in->Notes().empty()) std::printf("  not read: %s: %s\n", in->Name().c_str(), in->Notes().c_str());
    for (const auto& in : avs)
        if (in->DecodeErrors() > 0)
            std::printf("  warning: %s: %lld packets could not be decoded and were skipped (the last: %s)\n",
                        in->Name().c_str(), static_cast<long long>(in->DecodeErrors()), in->LastDecodeError().c_str());
#endif
    std::printf("  file: %lld bytes; %.2f s\n", static_cast<long long>(bytes), secs);
    if (InterruptCode() != 0) {
        // The exit is the signal's; a read, write or close failure is said too.
        if (!inputFailure.empty()) Fail("%s; the file was closed with what was read before", inputFailure.c_str());
        if (failed)
            Fail("%s; the file was closed with what was written before%s", failure.c_str(), LogHint(log).c_str());
        if (closed == 0)
            Fail("closing %s failed: the %s file format could not finish its headers%s", o.out.c_str(),
                 formatName.c_str(), LogHint(log).c_str());
        const double at = video ? static_cast<double>(framesIn) / video->dFrameRate
                                : audio ? static_cast<double>(samplesIn) / audio->nRate : 0.0;
        std::fflush(stdout);
        if (!stopped && closed != 0)
            std::fprintf(stderr, "qzenc: %s came when the reading had ended: %s was closed as at the end\n",
                         InterruptName(), o.out.c_str());
        else if (closed != 0)
            std::fprintf(stderr, "qzenc: stopped by %s after %.2f s of input: %s was closed as at the end, with what was "
                         "read before\n", InterruptName(), at, o.out.c_str());
        return InterruptCode();
    }
    if (!inputFailure.empty()) {
        Fail("%s; the file was closed with what was read before", inputFailure.c_str());
        return 1;
    }
    if (failed) {
        // An MP4 file whose index comes at the close is unreadable without
        // it: say so when the close could not write it.
        if (p.dwFileFourCC == VEXA_FOURCC('M', 'P', '4', ' ') && bytes > 0 && !Mp4HasIndex(o.out)) {
            Fail("%s%s; the file was closed, but it has no index (an MP4 file's index is written at the close, and "
                 "there was no room for it): what was written cannot be read%s",
                 failure.c_str(), ReasonsText(log).c_str(), LogHint(log).c_str());
            return 1;
        }
        Fail("%s%s; the file was closed with what was written before%s", failure.c_str(), ReasonsText(log).c_str(),
             LogHint(log).c_str());
        return 1;
    }
    if (closed == 0) {
        Fail("closing %s failed: the %s file format could not finish its headers%s%s", o.out.c_str(),
             formatName.c_str(), ReasonsText(log).c_str(), LogHint(log).c_str());
        return 1;
    }
    // The library's close gives no result of the plug-ins': an encoder or a
    // format that fails only while draining at the close leaves an empty
    // file behind a run that looked whole. Media went in, nothing came out.
    if (bytes == 0 && RegularFileExists(o.out) && (framesIn > 0 || samplesIn > 0)) {
        Fail("%s is empty after the close: the %s file format or its encoders wrote nothing%s%s", o.out.c_str(),
             formatName.c_str(), ReasonsText(log).c_str(), LogHint(log).c_str());
        return 1;
    }
    // A damaged input ends the run early: the file is kept and complete up
    // to the damage, but the exit says that it is not the whole input.
    int rc = 0;
    const struct {
        const std::string& path;
        std::string error;
    } inputs[] = {{videoPath, video && videoOwn ? video->Error() : std::string()},
                  {audioPath, audio && audioOwn ? audio->Error() : std::string()}};
    for (const auto& in : inputs) {
        if (in.error.empty()) continue;
        Fail("%s: %s; %s holds what came before it", in.path.c_str(), in.error.c_str(), o.out.c_str());
        rc = 3;
    }
    return rc;
}

}  // namespace qz
