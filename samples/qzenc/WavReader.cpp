// WavReader.cpp - RIFF/WAVE input.
#include "WavReader.h"
#include "Util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qz {

namespace {

// Reads 16-bit PCM out of a RIFF/WAVE file. OpenWav makes the source and runs Open, which walks
// the chunks until it has taken the format from "fmt " and stands at the first byte of "data";
// Read then streams from there, with nLeft as the bytes still to come. Read divides by the frame
// size, so it depends on Open having succeeded. The source owns the open file and closes it when
// destroyed, also when Open gives up halfway. A file that ends before its data chunk does is
// reported through Error().
class WavSource : public AudioSource {
public:
    FILE* f = nullptr;
    int64_t nLeft = 0;  // bytes of data still to read
    std::vector<uint8_t> buf;  // one block of raw bytes, kept between reads
    ~WavSource() override {
        if (f) std::fclose(f);
    }
    // Little-endian by shifts, whatever the machine's byte order: 80 BB 00 00 gives 48000.
    static uint32_t U32(const uint8_t* p) {
        return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    static uint32_t U16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
    bool Open(const std::string& path, std::string& err) {
        f = OpenRead(path);
        if (!f) {
            err = "cannot open " + path;
            return false;
        }
        uint8_t h[12];
        if (std::fread(h, 1, 12, f) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
            err = path + " is not a RIFF/WAVE file";
            return false;
        }
        bool haveFmt = false;
        for (;;) {
            uint8_t c[8];
            if (std::fread(c, 1, 8, f) != 8) {
                err = path + ": no data chunk";
                return false;
            }
            const uint32_t size = U32(c + 4);
            if (std::memcmp(c, "fmt ", 4) == 0) {
                if (size < 16 || size > 1024) {
                    err = path + ": bad fmt chunk";
                    return false;
                }
                // A chunk of odd size is followed by a pad byte, read here too so that the next
                // header starts in the right place.
                std::vector<uint8_t> fmt(size + (size & 1));
                if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size()) {
                    err = path + ": truncated fmt chunk";
                    return false;
                }
                uint32_t tag = U16(fmt.data());
                // Extensible format: the real format code is in the first two bytes of the
                // sub-format field at offset 24.
                if (tag == 0xFFFE && size >= 40) tag = U16(fmt.data() + 24);
                nChannels = static_cast<int32_t>(U16(fmt.data() + 2));
                nRate = static_cast<int32_t>(U32(fmt.data() + 4));
                const uint32_t bits = U16(fmt.data() + 14);
                if (tag != 1 || bits != 16 || nChannels < 1 || nRate <= 0) {
                    err = path + ": only 16-bit PCM WAVE is read";
                    return false;
                }
                haveFmt = true;
            } else if (std::memcmp(c, "data", 4) == 0) {
                if (!haveFmt) {
                    err = path + ": data chunk before fmt chunk";
                    return false;
                }
                nLeft = size;
                return true;
            } else if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
                err = path + ": truncated chunk";
                return false;
            }
        }
    }
    int64_t Read(int16_t* out, int64_t nFrames) override {
        const int64_t frameBytes = 2 * static_cast<int64_t>(nChannels);
        int64_t want = nFrames * frameBytes;
        // Only whole sample frames are taken: with 10 bytes left in stereo, want is 8; the next
        // call wants 0 and ends the stream.
        if (want > nLeft) want = nLeft - nLeft % frameBytes;
        buf.resize(static_cast<size_t>(want));
        const uint8_t* b = buf.data();
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        const int64_t frames = static_cast<int64_t>(got) / frameBytes;
        for (int64_t i = 0; i < frames * nChannels; ++i)
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
        nLeft -= frames * frameBytes;
        if (static_cast<int64_t>(got) < want) {
            // nLeft has already been lowered, so the frames are added back before counting what is
            // missing.
            error = "the data chunk ends early (" + std::to_string(nLeft + frames * frameBytes - static_cast<int64_t>(got)) +
                    " bytes missing)";
            nLeft = 0;
        }
        return frames;
    }
    std::string Error() const override { return error; }
    std::string error;
};

}  // namespace

std::unique_ptr<AudioSource> OpenWav(const std::string& path, std::string& err) {
    std::unique_ptr<WavSource> s(new WavSource);
    if (!s->Open(path, err)) return nullptr;
    return std::unique_ptr<AudioSource>(s.release());
}

}  // namespace qz
