// AvReader: qzenc's reader for everything its built-in YUV4MPEG2 / WAVE
// readers do not take, through FFmpeg's libraries (libavformat demuxes,
// libavcodec decodes, libswscale / libswresample change only the format).
//
// It hands on what the encoding manager takes from a host:
//   - video: planar 4:2:0 8-bit pictures at the source size (after rotation
//     metadata is applied), planes Y, V, U, at a constant rate (the stream's
//     average rate; frames of a variable-rate stream are repeated or dropped
//     by their timestamps);
//   - audio: interleaved signed 16-bit PCM at the source rate, more than two
//     channels mixed down to stereo (unless asked to keep more), starting at
//     the first picture (padded with silence or trimmed to meet it).
// One AvInput reads one file (or standard input) and serves both kinds from
// one demuxer; packets of the kind not asked for at the moment are decoded
// into a queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz {

struct AvInputOptions {
    std::string path;        // "-" reads standard input
    int32_t videoStream = -1;  // stream index, -1: the best video stream
    int32_t audioStream = -1;  // stream index, -1: the best audio stream
    int32_t videoNth = -1;     // the Nth video stream (-map I:v:N), -1: not given
    int32_t audioNth = -1;
    bool wantVideo = true;
    bool wantAudio = true;
    double start = 0;          // -ss: seconds from the input's start
    double length = -1;        // -t: seconds, -1: to the end
    std::vector<int32_t> streams;  // -map I:N: streams named by index (either kind)
    bool videoFromList = false;    // the video only from `streams` (-map names no I:v)
    bool audioFromList = false;
    int32_t keepChannels = 2;  // hand on up to this many channels; more are mixed down
};

class AvInput {
public:
    ~AvInput();

    // Opens and probes the input and the decoders of the chosen streams.
    // Null on failure, with err naming the input, the stream and FFmpeg's
    // message.
    static std::unique_ptr<AvInput> Open(const AvInputOptions& o, std::string& err);

    const std::string& Name() const;  // the path, or "standard input"
    bool HasVideo() const;
    bool HasAudio() const;
    // Stops reading one kind (the other input gives it, or it is left out).
    void DropVideo();
    void DropAudio();

    int32_t Width() const;   // after rotation
    int32_t Height() const;
    double FrameRate() const;
    int32_t Rotation() const;  // 0, 90, 180 or 270 (clockwise), as applied
    bool Interlaced() const;   // as the stream says; passed on as it is
    int32_t SampleRate() const;
    int32_t Channels() const;        // as handed on
    int32_t SourceChannels() const;  // as decoded
    // Seconds the read will cover (after -ss/-t), or -1 when unknown.
    double Duration() const;
    // "stream 0 (video: h264, yuv420p 320x240, 25 fps)" and the like.
    std::string VideoDescription() const;
    std::string AudioDescription() const;

    // One picture (Y, V, U) into buf; false at the end or on a failure
    // (then Error() says what happened).
    bool NextVideo(std::vector<uint8_t>& buf);
    // Up to nFrames sample frames; 0 at the end or on a failure.
    int64_t ReadAudio(int16_t* out, int64_t nFrames);

    // Empty while all is well; names the input, the stream and FFmpeg's
    // message otherwise (a read error, a truncated file).
    const std::string& Error() const;
    // Counters for the summary.
    int64_t VideoUsed() const;        // decoded pictures handed on (at least once)
    int64_t VideoRepeated() const;    // extra copies to hold the constant rate
    int64_t VideoDropped() const;     // pictures left out to hold it
    int64_t AudioPadded() const;      // silent sample frames put before the audio
    int64_t AudioTrimmed() const;     // sample frames cut to meet the first picture
    int64_t DecodeErrors() const;     // packets the decoders refused (skipped)
    // Streams of a wanted kind that no linked decoder takes ("stream 0
    // (video: av1) has no decoder here"), or empty.
    const std::string& Notes() const;
    const std::string& LastDecodeError() const;  // the stream and FFmpeg's words, for the last one
    // What was done to keep the timeline bounded, one line each: a declared
    // frame rate not taken, timestamps that jump (closed up), an audio start
    // too far from the first picture's to pad or cut. Empty when none.
    std::vector<std::string> TimelineNotes() const;

    struct State;

private:
    AvInput();
    std::unique_ptr<State> s_;
};

}  // namespace qz

namespace qz {
// Whether the linked FFmpeg has a decoder of this name ("av1", "h264").
bool AvHasDecoder(const char* name);
}  // namespace qz
