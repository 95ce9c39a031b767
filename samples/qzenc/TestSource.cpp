// TestSource.cpp - the built-in test source.
#include "TestSource.h"

#include <cmath>
#include <cstring>

namespace qz {

namespace {

// Synthesises picture and sound, so that no input file is needed. MakeBars and MakeTone fill in
// the public fields of a source and return it as its base class; after that the caller calls Next
// or Read until it gets false or 0. Each source keeps its own position n, from which the picture
// and the tone's phase are computed, so the output depends only on the parameters and on how much
// was taken before. Neither source reports an error.
class BarsSource : public VideoSource {
public:
    int64_t nFrames = -1;  // -1: without end
    int64_t n = 0;
    bool Next(std::vector<uint8_t>& buf) override {
        if (nFrames >= 0 && n >= nFrames) return false;
        static const uint8_t kY[8] = {180, 162, 131, 112, 84, 65, 35, 16};
        static const uint8_t kU[8] = {128, 44, 156, 72, 184, 100, 212, 128};
        static const uint8_t kV[8] = {128, 142, 44, 58, 198, 212, 114, 128};
        const int32_t w = nWidth, h = nHeight, cw = (w + 1) / 2, ch = (h + 1) / 2;
        buf.resize(FrameBytes());
        uint8_t* y = buf.data();
        // The planes lie Y, V, U without padding; cw and ch are half the size rounded up, as in
        // FrameBytes().
        uint8_t* v = y + static_cast<size_t>(w) * h;
        uint8_t* u = v + static_cast<size_t>(cw) * ch;
        const int64_t shift = n * 4;
        for (int32_t x = 0; x < w; ++x) {
            // With w = 640 a bar is 80 wide: at frame 1 shift is 4, so x = 76 gives 80 * 8 / 640 =
            // bar 1 and the edge has moved left.
            const int bar = static_cast<int>(((x + shift) % w) * 8 / w);
            y[x] = kY[bar];
        }
        for (int32_t r = 1; r < h; ++r) std::memcpy(y + static_cast<size_t>(r) * w, y, static_cast<size_t>(w));
        for (int32_t x = 0; x < cw; ++x) {
            // 2 * x turns a chroma column into its luma column, so the colours change where the
            // brightness does.
            const int bar = static_cast<int>(((2 * x + shift) % w) * 8 / w);
            u[x] = kU[bar];
            v[x] = kV[bar];
        }
        for (int32_t r = 1; r < ch; ++r) {
            std::memcpy(u + static_cast<size_t>(r) * cw, u, static_cast<size_t>(cw));
            std::memcpy(v + static_cast<size_t>(r) * cw, v, static_cast<size_t>(cw));
        }
        // A 1/8-wide white block moving down, one step per frame.
        const int32_t bw = w / 8 > 0 ? w / 8 : 1, bh = h / 8 > 0 ? h / 8 : 1;
        // The modulus keeps the block inside the picture: with h = 480 and bh = 60, top stays
        // within 0 to 420.
        const int32_t top = static_cast<int32_t>((n * 2) % (h - bh + 1));
        for (int32_t r = top; r < top + bh; ++r) std::memset(y + static_cast<size_t>(r) * w, 235, static_cast<size_t>(bw));
        for (int32_t r = top / 2; r < (top + bh + 1) / 2 && r < ch; ++r) {
            std::memset(u + static_cast<size_t>(r) * cw, 128, static_cast<size_t>((bw + 1) / 2));
            std::memset(v + static_cast<size_t>(r) * cw, 128, static_cast<size_t>((bw + 1) / 2));
        }
        ++n;
        return true;
    }
};

// A sine tone: 440 Hz, the second channel an octave up, at -12 dBFS.
class ToneSource : public AudioSource {
public:
    int64_t nTotal = 0;
    int64_t n = 0;
    int64_t Read(int16_t* out, int64_t nFrames) override {
        const int64_t left = nTotal - n;
        if (nFrames > left) nFrames = left;
        const double kPi = 3.14159265358979323846;
        for (int64_t i = 0; i < nFrames; ++i) {
            // Time counts from the start of the tone, not of this call, so the wave runs on
            // without a jump between reads.
            const double t = static_cast<double>(n + i) / nRate;
            for (int32_t c = 0; c < nChannels; ++c) {
                const double s = std::sin(2.0 * kPi * 440.0 * (c + 1) * t) * 0.25;
                out[i * nChannels + c] = static_cast<int16_t>(std::lround(s * 32767.0));
            }
        }
        n += nFrames;
        return nFrames;
    }
};

// YUV4MPEG2, 8-bit 4:2:0 (C420, C420jpeg, C420mpeg2, C420paldv or no C tag).

}  // namespace

std::unique_ptr<VideoSource> MakeBars(int32_t width, int32_t height, double fps, int64_t nFrames) {
    std::unique_ptr<BarsSource> s(new BarsSource);
    s->nWidth = width;
    s->nHeight = height;
    s->dFrameRate = fps;
    s->nFrames = nFrames;
    return std::unique_ptr<VideoSource>(s.release());
}

std::unique_ptr<AudioSource> MakeTone(int32_t rate, int32_t channels, int64_t nTotal) {
    std::unique_ptr<ToneSource> s(new ToneSource);
    s->nRate = rate;
    s->nChannels = channels;
    s->nTotal = nTotal;
    return std::unique_ptr<AudioSource>(s.release());
}

}  // namespace qz
