// Sources.h - what qzenc reads from: a video source hands out planar 4:2:0
// frames (Y, V, U, the order the library takes), an audio source 16-bit
// interleaved PCM. Each input kind (the built-in test source, YUV4MPEG2,
// WAVE) is one reader in its own file that returns one of these.
#ifndef QZENC_SOURCES_H
#define QZENC_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qz {

class VideoSource {
public:
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    double dFrameRate = 0;
    virtual ~VideoSource() = default;
    // One YV12 frame (Y, V, U) into buf; false at the end or on an error
    // (then Error() says which).
    virtual bool Next(std::vector<uint8_t>& buf) = 0;
    // Empty after a clean end; else what was wrong with the input.
    virtual std::string Error() const { return ""; }
    size_t FrameBytes() const {
        const size_t c = static_cast<size_t>((nWidth + 1) / 2) * static_cast<size_t>((nHeight + 1) / 2);
        return static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) + 2 * c;
    }
};

class AudioSource {
public:
    int32_t nRate = 0;
    int32_t nChannels = 0;
    virtual ~AudioSource() = default;
    // Up to nFrames sample frames of 16-bit PCM; returns the frames read
    // (0 at the end or on an error, then Error() says which).
    virtual int64_t Read(int16_t* out, int64_t nFrames) = 0;
    virtual std::string Error() const { return ""; }
};

}  // namespace qz

#endif
