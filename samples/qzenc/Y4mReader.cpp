// Y4mReader.cpp - YUV4MPEG2 input.
#include "Y4mReader.h"
#include "Util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qz {

namespace {

// Turns a YUV4MPEG2 file into YV12 frames. OpenY4m runs Open, which checks the signature and takes
// size and rate from the header line; each Next then expects a FRAME line and FrameBytes() bytes
// of samples. The file holds Y, U, V, so the chroma planes change places on the way out. raw is
// kept between calls, and buf is written only when a whole frame has arrived. Once error is set,
// Next refuses further calls; Error() stays empty after a clean end, which tells it from damage.
class Y4mSource : public VideoSource {
public:
    FILE* f = nullptr;
    std::vector<uint8_t> raw;
    ~Y4mSource() override {
        if (f) std::fclose(f);
    }
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            const int c = std::fgetc(f);
            if (c == EOF) return false;
            if (c == '\n') return true;
            line.push_back(static_cast<char>(c));
            // Binary data may hold no newline for a long stretch; the limit ends such a line
            // early.
            if (line.size() > 4096) return false;
        }
    }
    bool Open(const std::string& path, std::string& err) {
        f = OpenRead(path);
        if (!f) {
            err = "cannot open " + path;
            return false;
        }
        std::string line;
        if (!ReadLine(line) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
            err = path + " is not a YUV4MPEG2 file";
            return false;
        }
        size_t pos = 10;
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos) end = line.size();
            const std::string tok = line.substr(pos, end - pos);
            pos = end + 1;
            if (tok.empty()) continue;
            const std::string val = tok.substr(1);
            switch (tok[0]) {
            case 'W': nWidth = std::atoi(val.c_str()); break;
            case 'H': nHeight = std::atoi(val.c_str()); break;
            case 'F': {
                const size_t colon = val.find(':');
                // F30000:1001 gives 29.97; without a colon the number is the rate itself, and a
                // zero denominator gives 0, which is refused below.
                const double num = std::atof(val.substr(0, colon).c_str());
                const double den = colon == std::string::npos ? 1.0 : std::atof(val.substr(colon + 1).c_str());
                dFrameRate = den > 0 ? num / den : 0;
                break;
            }
            case 'I':
                if (val != "p" && val != "?") {
                    err = path + ": only progressive YUV4MPEG2 is read (I" + val + ")";
                    return false;
                }
                break;
            case 'C':
                if (val != "420" && val != "420jpeg" && val != "420mpeg2" && val != "420paldv") {
                    err = path + ": colour space C" + val + " is not 8-bit 4:2:0";
                    return false;
                }
                break;
            default: break;  // A, X: not needed
            }
        }
        // Fields missing from the header are still 0 and fail here; the negated test on dFrameRate
        // also refuses a NaN.
        if (nWidth <= 0 || nHeight <= 0 || nWidth > 16384 || nHeight > 16384 || !(dFrameRate > 0)) {
            err = path + ": missing or bad W, H or F in the stream header";
            return false;
        }
        return true;
    }
    bool Next(std::vector<uint8_t>& buf) override {
        if (!error.empty()) return false;
        // A clean end is the end of the file right after a whole frame.
        const int c = std::fgetc(f);
        if (c == EOF) return false;
        // The byte was only a probe and is part of the FRAME line, so it goes back first.
        std::ungetc(c, f);
        std::string line;
        const bool haveLine = ReadLine(line);
        // FRAME may be followed by a space and parameters, which are ignored; "FRAMES" does not
        // pass.
        if (!haveLine || line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
            error = "frame " + std::to_string(nRead + 1) + " has no FRAME marker (the file is damaged or not " +
                    "8-bit 4:2:0 at the header's size)";
            return false;
        }
        const size_t luma = static_cast<size_t>(nWidth) * nHeight;
        // For 640x480: 460800 bytes in all, 307200 of luma, so 76800 for each chroma plane.
        const size_t chroma = (FrameBytes() - luma) / 2;
        raw.resize(FrameBytes());
        const size_t got = std::fread(raw.data(), 1, raw.size(), f);
        if (got != raw.size()) {
            error = "frame " + std::to_string(nRead + 1) + " is cut short (" + std::to_string(got) + " of " +
                    std::to_string(raw.size()) + " bytes)";
            return false;
        }
        buf.resize(raw.size());
        std::memcpy(buf.data(), raw.data(), luma);
        std::memcpy(buf.data() + luma, raw.data() + luma + chroma, chroma);  // V
        std::memcpy(buf.data() + luma + chroma, raw.data() + luma, chroma);  // U
        ++nRead;
        return true;
    }
    std::string Error() const override { return error; }
    int64_t nRead = 0;
    std::string error;
};


}  // namespace

std::unique_ptr<VideoSource> OpenY4m(const std::string& path, std::string& err) {
    std::unique_ptr<Y4mSource> s(new Y4mSource);
    if (!s->Open(path, err)) return nullptr;
    return std::unique_ptr<VideoSource>(s.release());
}

}  // namespace qz
