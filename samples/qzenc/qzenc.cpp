// qzenc: the sample host. Lists the encoding manager's catalogue, or writes
// one output file from a YUV4MPEG2 and/or WAVE input (or a built-in test
// source of moving colour bars and a sine tone) through Vexa_EncMgr.
//
// It drives the library only through its seven exported functions: on
// Windows it loads Vexa_EncMgr.dll from its own folder and binds them by
// ordinal; natively it loads libVexa_EncMgr.so from its own folder and binds
// them by name.
#include "Vexa_EncMgr.h"
#include "KxText.h"
#include "ExtensionDefaults.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using WString = std::basic_string<VexaChar>;

// ---- Text -----------------------------------------------------------------

WString Utf8ToWide(const std::string& s) {
    WString out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        // A byte that starts no complete sequence keeps this replacement character and a length of
        // 1, so the loop always moves on.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000 && cp < 0x110000) {
            // Code points above the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600,
            // whose upper ten bits give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<VexaChar>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<VexaChar>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<VexaChar>(cp < 0x10000 ? cp : 0xFFFD));
        }
    }
    return out;
}

// A fixed wide field (terminated within width) to UTF-8.
std::string WideToUtf8(const VexaChar* s, size_t width) { return kx::Utf16ToUtf8(s, width); }

// Unpacks from the low byte up, so 0x32315659 reads YV12. Bytes that are not printable ASCII show
// as '?'.
std::string FourCCText(VexaFourCC f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

// "AVI" or "AVI " or "YV12": up to four characters, padded with spaces.
bool ParseFourCC(const std::string& s, VexaFourCC* out) {
    if (s.empty() || s.size() > 4) return false;
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < s.size(); ++i) c[i] = s[i];
    *out = VEXA_FOURCC(c[0], c[1], c[2], c[3]);
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Looks at the last component only: "out.d/clip" gives "" and "Clip.MP4" gives "mp4". ParseArgs
// picks the reader by this, Encode the output defaults.
std::string Extension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(path.substr(dot + 1));
}

// Returns nothing; callers add their own result, often in one statement through the comma
// operator.
void Fail(const char* fmt, ...) {
    std::fputs("qzenc: error: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// ---- Platform -------------------------------------------------------------

std::string ExeDir() {
#if defined(_WIN32)
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    std::wstring p(buf.data(), n);
    const size_t slash = p.find_last_of(L"\\/");
    p = slash == std::wstring::npos ? L"." : p.substr(0, slash);
    return WideToUtf8(p.c_str(), p.size() + 1);
#else
    std::vector<char> buf(4096);
    // The link /proc/self/exe names the running program on Linux. readlink adds no terminator, so
    // only the n bytes it reports are used.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return ".";
    std::string p(buf.data(), static_cast<size_t>(n));
    const size_t slash = p.find_last_of('/');
    // A program directly in the root gives "", and the slash that Load adds then makes a root
    // path.
    return slash == std::string::npos ? "." : p.substr(0, slash);
#endif
}

// Opens in binary mode, without which Windows would translate line ends. The readers own the
// handle and close it in their destructors.
FILE* OpenRead(const std::string& path) {
#if defined(_WIN32)
    const WString w = Utf8ToWide(path);
    return _wfopen(w.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Gives -1 when the file cannot be queried. Encode asks only once the output has been closed.
int64_t FileSize(const std::string& path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
    return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
#endif
}

// Encode shows its progress line only when this is true, so redirected output stays free of
// carriage returns.
bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(1) != 0;
#endif
}

std::string GetEnv(const char* name) {
#if defined(_WIN32)
    wchar_t buf[4096];
    const WString wname = Utf8ToWide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 4096);
    // A value that does not fit makes the call return the size needed and not a length, so it is
    // treated like an unset one.
    if (n == 0 || n >= 4096) return "";
    return WideToUtf8(buf, n + 1);
#else
    const char* v = std::getenv(name);
    return v ? v : "";
#endif
}

void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableW(Utf8ToWide(name).c_str(), Utf8ToWide(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// ---- The library ------------------------------------------------------------

struct EncMgr {
    // Null until Load binds them. List and Encode call them without a further check, so Load has
    // to return true first.
    PFN_QZCreateFile QZCreateFile = nullptr;
    PFN_QZCloseFile QZCloseFile = nullptr;
    PFN_QZWriteAudio QZWriteAudio = nullptr;
    PFN_QZWriteVideo QZWriteVideo = nullptr;
    PFN_QZInitPlugins QZInitPlugins = nullptr;
    PFN_QZUninitPlugins QZUninitPlugins = nullptr;
    PFN_QZGetFormats QZGetFormats = nullptr;
    std::string path;

    // Fails as a whole when the library or a single function is missing. The handle is a local
    // that is never released, which keeps the pointers valid until the process ends.
    bool Load() {
#if defined(_WIN32)
        path = ExeDir() + "\\Vexa_EncMgr.dll";
        HMODULE h = LoadLibraryW(Utf8ToWide(path).c_str());
        if (!h) {
            Fail("cannot load %s (error %lu)", path.c_str(), static_cast<unsigned long>(GetLastError()));
            return false;
        }
        auto bind = [h](int ord) { return GetProcAddress(h, MAKEINTRESOURCEA(ord)); };
#define QZ_BIND(field, type, ord) field = reinterpret_cast<type>(reinterpret_cast<void*>(bind(ord)))
#else
        path = ExeDir() + "/libVexa_EncMgr.so";
        // RTLD_NOW resolves every function reference at once, so a missing dependency is reported
        // here and not in the middle of an encode.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            Fail("cannot load %s: %s", path.c_str(), ::dlerror());
            return false;
        }
// The field name doubles as the exported symbol name, so renaming a field breaks the lookup; ord
// is not used in this form.
#define QZ_BIND(field, type, ord) field = reinterpret_cast<type>(::dlsym(h, #field))
#endif
        QZ_BIND(QZCreateFile, PFN_QZCreateFile, QZORD_CreateFile);
        QZ_BIND(QZCloseFile, PFN_QZCloseFile, QZORD_CloseFile);
        QZ_BIND(QZWriteAudio, PFN_QZWriteAudio, QZORD_WriteAudio);
        QZ_BIND(QZWriteVideo, PFN_QZWriteVideo, QZORD_WriteVideo);
        QZ_BIND(QZInitPlugins, PFN_QZInitPlugins, QZORD_InitPlugins);
        QZ_BIND(QZUninitPlugins, PFN_QZUninitPlugins, QZORD_UninitPlugins);
        QZ_BIND(QZGetFormats, PFN_QZGetFormats, QZORD_GetFormats);
#undef QZ_BIND
        // A failed lookup leaves null in the field and the run continues to here, so one test
        // covers all the bindings.
        if (!QZCreateFile || !QZCloseFile || !QZWriteAudio || !QZWriteVideo || !QZInitPlugins || !QZUninitPlugins ||
            !QZGetFormats) {
            Fail("%s lacks one of its seven exported functions", path.c_str());
            return false;
        }
        return true;
    }
};

// ---- Inputs -----------------------------------------------------------------

struct VideoSource {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    double dFrameRate = 0;
    int64_t nFrames = -1;  // -1: until the input ends
    virtual ~VideoSource() = default;
    // One YV12 frame (Y, V, U) into buf; false at the end or on an error.
    virtual bool Next(std::vector<uint8_t>& buf) = 0;
    // Luma plus two chroma planes whose sides are halved and rounded up: 5x3 takes 15 + 2 * (3 *
    // 2) = 27 bytes. The casts come before the multiplication so that it is done in size_t.
    size_t FrameBytes() const {
        const size_t c = static_cast<size_t>((nWidth + 1) / 2) * static_cast<size_t>((nHeight + 1) / 2);
        return static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) + 2 * c;
    }
};

struct AudioSource {
    int32_t nRate = 0;
    int32_t nChannels = 0;
    virtual ~AudioSource() = default;
    // Up to nFrames sample frames of 16-bit PCM; returns the frames read.
    virtual int64_t Read(int16_t* out, int64_t nFrames) = 0;
};

// Moving colour bars: eight 75% bars (BT.601 limited range) that scroll left
// by four pixels a frame, with a white block that steps down the picture.
struct BarsSource : VideoSource {
    int64_t n = 0;
    bool Next(std::vector<uint8_t>& buf) override {
        if (nFrames >= 0 && n >= nFrames) return false;
        static const uint8_t kY[8] = {180, 162, 131, 112, 84, 65, 35, 16};
        static const uint8_t kU[8] = {128, 44, 156, 72, 184, 100, 212, 128};
        static const uint8_t kV[8] = {128, 142, 44, 58, 198, 212, 114, 128};
        const int32_t w = nWidth, h = nHeight, cw = (w + 1) / 2, ch = (h + 1) / 2;
        buf.resize(FrameBytes());
        uint8_t* y = buf.data();
        uint8_t* v = y + static_cast<size_t>(w) * h;
        uint8_t* u = v + static_cast<size_t>(cw) * ch;
        const int64_t shift = n * 4;
        for (int32_t x = 0; x < w; ++x) {
            // Scales the scrolled column to one of eight bars. At w = 640 and n = 1, x = 75 gives
            // 79 * 8 / 640 = 0 and x = 76 gives 1. The modulus brings bars that leave on the left
            // back on the right.
            const int bar = static_cast<int>(((x + shift) % w) * 8 / w);
            y[x] = kY[bar];
        }
        for (int32_t r = 1; r < h; ++r) std::memcpy(y + static_cast<size_t>(r) * w, y, static_cast<size_t>(w));
        for (int32_t x = 0; x < cw; ++x) {
            // Chroma column x lies over luma column 2 * x, so the same rule keeps the colour edges
            // on the brightness edges.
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
        // With h = 480 and bh = 60 the modulus is 421, so top reaches 420 at frame 210 and is 1 at
        // frame 211. bh is at most h, so the modulus is at least 1.
        const int32_t top = static_cast<int32_t>((n * 2) % (h - bh + 1));
        for (int32_t r = top; r < top + bh; ++r) std::memset(y + static_cast<size_t>(r) * w, 235, static_cast<size_t>(bw));
        // The chroma rows that the block's luma rows touch, rounded outwards for odd values; 128
        // is neutral, which makes the block white instead of tinted.
        for (int32_t r = top / 2; r < (top + bh + 1) / 2 && r < ch; ++r) {
            std::memset(u + static_cast<size_t>(r) * cw, 128, static_cast<size_t>((bw + 1) / 2));
            std::memset(v + static_cast<size_t>(r) * cw, 128, static_cast<size_t>((bw + 1) / 2));
        }
        ++n;
        return true;
    }
};

// A sine tone: 440 Hz, the second channel an octave up, at -12 dBFS.
struct ToneSource : AudioSource {
    int64_t nTotal = 0;
    // Sample frames already made; the phase is taken from it, so the tone runs on without a jump
    // from one Read to the next.
    int64_t n = 0;
    int64_t Read(int16_t* out, int64_t nFrames) override {
        const int64_t left = nTotal - n;
        if (nFrames > left) nFrames = left;
        const double kPi = 3.14159265358979323846;
        for (int64_t i = 0; i < nFrames; ++i) {
            const double t = static_cast<double>(n + i) / nRate;
            for (int32_t c = 0; c < nChannels; ++c) {
                // Channel c gets 440 * (c + 1) Hz: 440, 880, 1320 and so on.
                const double s = std::sin(2.0 * kPi * 440.0 * (c + 1) * t) * 0.25;
                // The 0.25 gain puts the peak at 32767 * 0.25 = 8191.75, rounded to 8192, far from
                // the 16-bit limit.
                out[i * nChannels + c] = static_cast<int16_t>(std::lround(s * 32767.0));
            }
        }
        n += nFrames;
        return nFrames;
    }
};

// YUV4MPEG2, 8-bit 4:2:0 (C420, C420jpeg, C420mpeg2, C420paldv or no C tag).
// The file holds Y, U, V; frames are handed on as Y, V, U.
struct Y4mSource : VideoSource {
    FILE* f = nullptr;
    std::vector<uint8_t> raw;
    ~Y4mSource() override {
        if (f) std::fclose(f);
    }
    // Drops the newline. A line cut off by the end of the file or longer than 4096 characters is a
    // failure; the limit stops a binary file without newlines from filling memory.
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            const int c = std::fgetc(f);
            if (c == EOF) return false;
            if (c == '\n') return true;
            line.push_back(static_cast<char>(c));
            if (line.size() > 4096) return false;
        }
    }
    // Checks the signature, then reads the header's space-separated fields, each a letter followed
    // by its value. It leaves the file at the first FRAME line, where Next goes on. On false, err
    // holds the text for the user.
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
                // The rate is a fraction: 30000:1001 becomes 29.97, and a plain 25 counts as 25 /
                // 1. A zero denominator gives 0, refused after the loop.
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
        // atoi gives 0 for text that is no number and absent fields are still 0, so both end here.
        // Written as a negation, the rate test also refuses NaN.
        if (nWidth <= 0 || nHeight <= 0 || nWidth > 16384 || nHeight > 16384 || !(dFrameRate > 0)) {
            err = path + ": missing or bad W, H or F in the stream header";
            return false;
        }
        return true;
    }
    // Hands on one frame: a line that starts with FRAME, then the samples. buf is written only
    // after the whole frame was read.
    bool Next(std::vector<uint8_t>& buf) override {
        std::string line;
        if (!ReadLine(line) || line.compare(0, 5, "FRAME") != 0) return false;
        const size_t luma = static_cast<size_t>(nWidth) * nHeight;
        const size_t chroma = (FrameBytes() - luma) / 2;
        raw.resize(FrameBytes());
        if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) return false;
        buf.resize(raw.size());
        std::memcpy(buf.data(), raw.data(), luma);
        std::memcpy(buf.data() + luma, raw.data() + luma + chroma, chroma);  // V
        std::memcpy(buf.data() + luma + chroma, raw.data() + luma, chroma);  // U
        return true;
    }
};

// RIFF/WAVE with 16-bit PCM (format 1, or WAVE_FORMAT_EXTENSIBLE with PCM).
struct WavSource : AudioSource {
    FILE* f = nullptr;
    int64_t nLeft = 0;  // bytes of data still to read
    std::vector<uint8_t> buf;  // one block of raw bytes, kept between reads
    ~WavSource() override {
        if (f) std::fclose(f);
    }
    // Builds the value least significant byte first on any machine. The casts matter because a
    // byte shifted by 24 as an int could reach the sign bit.
    static uint32_t U32(const uint8_t* p) {
        return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    static uint32_t U16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
    // Walks the chunks, each an eight-byte header with a name and a size, and stops at the first
    // byte of "data" for Read. The format must come before it, because Read needs nChannels to
    // know the size of a frame.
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
                // Fields up to byte 15 are read below, hence the lower limit; the upper one bounds
                // the allocation that a damaged size could ask for.
                if (size < 16 || size > 1024) {
                    err = path + ": bad fmt chunk";
                    return false;
                }
                // The pad byte after an odd chunk is not counted in size: 17 is followed by one
                // more byte.
                std::vector<uint8_t> fmt(size + (size & 1));
                if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size()) {
                    err = path + ": truncated fmt chunk";
                    return false;
                }
                uint32_t tag = U16(fmt.data());
                // In the extensible form the tag is only a marker; the real format starts the
                // sub-format identifier at byte 24, which needs a chunk of at least 40 bytes.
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
        // Rounds the rest down to whole frames: 10 bytes left in stereo give 8, and the next call
        // gives 0.
        if (want > nLeft) want = nLeft - nLeft % frameBytes;
        buf.resize(static_cast<size_t>(want));
        const uint8_t* b = buf.data();
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        const int64_t frames = static_cast<int64_t>(got) / frameBytes;
        // Samples are stored low byte first: 00 80 is 0x8000, which the last cast turns into
        // -32768.
        for (int64_t i = 0; i < frames * nChannels; ++i)
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
        nLeft -= frames * frameBytes;
        if (static_cast<int64_t>(got) < want) nLeft = 0;
        return frames;
    }
};

// ---- Options ------------------------------------------------------------------

struct Options {
    // Filled by ParseArgs and completed by Encode, which puts the defaults for format and codecs
    // in place. For the target values (size, rates, channels, bit rates) 0 means that none was
    // given.
    bool bList = false;
    std::string out;
    std::string y4m, wav;
    bool bTest = false;
    int32_t srcW = 640, srcH = 480;
    double srcFps = 29.97;
    int32_t srcRate = 48000, srcChannels = 2;
    double duration = 10.0;
    std::string format, vcodec, acodec;  // empty: from the extension
    int32_t vbitrate = 0, abitrate = 0;
    int32_t width = 0, height = 0;
    double fps = 0;
    // 0 fill, 1 keep, 2 for 16:9, 3 for 4:3, as ParseArgs sets them; passed to the library as a
    // number.
    int32_t aspect = 0;
    int32_t scale = 0;
    int32_t rate = 0, channels = 0;
    bool noVideo = false, noAudio = false;
    long long close1 = 0, close2 = 0;
    bool quiet = false;
};

// Writes to stdout for --help and to stderr when the program is started without arguments. The
// defaults in the text repeat those in Options and have to be changed together with them.
void Usage(FILE* to) {
    std::fputs(
        "usage: qzenc --list\n"
        "       qzenc [input] [options] -o OUT\n"
        "input (one or both of -i FILE.y4m and -i FILE.wav; the test source when none):\n"
        "  -i FILE             YUV4MPEG2 (.y4m) video or WAVE (.wav) audio input\n"
        "  --test              the built-in test source: moving colour bars and a sine tone\n"
        "  --test-size WxH     its picture size (640x480)\n"
        "  --test-fps R        its frame rate (29.97)\n"
        "  --test-rate HZ      its sample rate (48000)\n"
        "  --test-channels N   its channel count (2)\n"
        "  --duration S        its length in seconds (10)\n"
        "output:\n"
        "  -o OUT              the output file\n"
        "  -f FOURCC           file format (by OUT's extension: .avi AVI, .y4m Y4M, .wav WAVE, .mp4/.m4a MP4,\n"
        "                      .mkv MKV, .webm WEBM, .mp3 MP3, .flac FLAC, .ogg/.opus OGG)\n"
        "  --vcodec FOURCC     video encoder (by extension: .mp4/.mkv H264, .webm VP90; else YV12)\n"
        "  --acodec FOURCC     audio encoder (by extension: .mp4/.m4a AAC, .webm/.mkv/.opus OPUS,\n"
        "                      .mp3 MP3, .flac FLAC, .ogg VORB; else PCMS)\n"
        "  --vb N, --ab N      video, audio bit rate in bits/s (0: the encoder's quality default)\n"
        "  -s WxH              target picture size (the source's)\n"
        "  -r R                target frame rate (the source's)\n"
        "  --aspect MODE       fill, 16:9, 4:3 or keep (fill)\n"
        "  --scale MODE        bilinear, nearest or a number for the library (bilinear)\n"
        "  --ar HZ             target sample rate (the source's)\n"
        "  --ac N              target channel count (the source's)\n"
        "  --no-video, --no-audio   leave a stream out\n"
        "  --close1 N, --close2 N   the two values handed to the file format at close (0)\n"
        "  -q                  no progress line\n"
        "The library's log goes to the file named by VEXA_LOG_FILE (OUT.log when unset).\n",
        to);
}

// Splits at the first x and needs a whole number from 1 to 16384 on either side. 640x480x2 fails
// because the second number stops at the x. w and h are set only when both parts are good.
bool ParseSize(const std::string& s, int32_t* w, int32_t* h) {
    const size_t x = s.find_first_of("xX");
    if (x == std::string::npos) return false;
    const std::string ws = s.substr(0, x), hs = s.substr(x + 1);
    char* e1 = nullptr;
    char* e2 = nullptr;
    const long a = std::strtol(ws.c_str(), &e1, 10);
    const long b = std::strtol(hs.c_str(), &e2, 10);
    if (ws.empty() || hs.empty() || *e1 || *e2 || a < 1 || b < 1 || a > 16384 || b > 16384) return false;
    *w = static_cast<int32_t>(a);
    *h = static_cast<int32_t>(b);
    return true;
}

// The whole text has to be a number within lo and hi. NaN fails both comparisons, and the negated
// test turns that into a refusal.
bool ParseDouble(const std::string& s, double* v, double lo, double hi) {
    char* e = nullptr;
    const double d = std::strtod(s.c_str(), &e);
    if (s.empty() || *e || !(d >= lo && d <= hi)) return false;
    *v = d;
    return true;
}

bool ParseInt(const std::string& s, int32_t* v, long lo, long hi) {
    char* e = nullptr;
    const long d = std::strtol(s.c_str(), &e, 10);
    if (s.empty() || *e || d < lo || d > hi) return false;
    *v = static_cast<int32_t>(d);
    return true;
}

// Has to list exactly the options for which ParseArgs has a branch with a value. One missing here
// is refused as unknown; one listed here without a branch would have its value read and dropped.
bool IsValueOption(const std::string& a) {
    static const char* const kNames[] = {"-o",       "-i",       "--test-size", "--test-fps", "--test-rate",
                                         "--test-channels", "--duration", "-f", "--vcodec", "--acodec",
                                         "-s",       "-r",       "--aspect",    "--scale",    "--ar",
                                         "--ac",     "--close1", "--close2", "--vb", "--ab"};
    for (const char* n : kNames)
        if (a == n) return true;
    return false;
}

// Takes the arguments in order, so an option given twice keeps its last value. Plain switches are
// tested first, then the value is fetched in a single place, and the branches after it can rely on
// v. On false the reason has already been printed.
bool ParseArgs(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                Fail("%s needs a value", a.c_str());
                return false;
            }
            // Moves i past the value, whatever it looks like, so --scale -1 is read as a number
            // and not as an option.
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--list") {
            o.bList = true;
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "-q") {
            o.quiet = true;
        } else if (a == "--test") {
            o.bTest = true;
        } else if (a == "--no-video") {
            o.noVideo = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (!IsValueOption(a)) {
            Fail("unknown option '%s'", a.c_str());
            return false;
        } else if (!value(v)) {
            return false;
        } else if (a == "-o") {
            o.out = v;
        } else if (a == "-i") {
            const std::string ext = Extension(v);
            if (ext == "y4m") o.y4m = v;
            else if (ext == "wav") o.wav = v;
            else return Fail("input %s: expected a .y4m or .wav file", v.c_str()), false;
        } else if (a == "--test-size") {
            if (!ParseSize(v, &o.srcW, &o.srcH)) return Fail("bad size '%s' (WxH)", v.c_str()), false;
        } else if (a == "--test-fps") {
            if (!ParseDouble(v, &o.srcFps, 0.01, 1000)) return Fail("bad frame rate '%s'", v.c_str()), false;
        } else if (a == "--test-rate") {
            if (!ParseInt(v, &o.srcRate, 1000, 768000)) return Fail("bad sample rate '%s'", v.c_str()), false;
        } else if (a == "--test-channels") {
            if (!ParseInt(v, &o.srcChannels, 1, 8)) return Fail("bad channel count '%s'", v.c_str()), false;
        } else if (a == "--duration") {
            if (!ParseDouble(v, &o.duration, 0.001, 86400)) return Fail("bad duration '%s'", v.c_str()), false;
        } else if (a == "-f") {
            o.format = v;
        } else if (a == "--vcodec") {
            o.vcodec = v;
        } else if (a == "--acodec") {
            o.acodec = v;
        } else if (a == "--vb" || a == "--ab") {
            // One branch serves both options and picks the target field by name; the limit of
            // 2000000000 still fits int32_t.
            if (!ParseInt(v, a == "--vb" ? &o.vbitrate : &o.abitrate, 0, 2000000000))
                return Fail("bad bit rate '%s'", v.c_str()), false;
        } else if (a == "-s") {
            if (!ParseSize(v, &o.width, &o.height)) return Fail("bad size '%s' (WxH)", v.c_str()), false;
        } else if (a == "-r") {
            if (!ParseDouble(v, &o.fps, 0.01, 1000)) return Fail("bad frame rate '%s'", v.c_str()), false;
        } else if (a == "--aspect") {
            if (v == "fill") o.aspect = 0;
            else if (v == "16:9") o.aspect = 2;
            else if (v == "4:3") o.aspect = 3;
            else if (v == "keep") o.aspect = 1;
            else return Fail("bad aspect '%s' (fill, 16:9, 4:3, keep)", v.c_str()), false;
        } else if (a == "--scale") {
            if (v == "bilinear") o.scale = 0;
            else if (v == "nearest") o.scale = 1;
            else if (!ParseInt(v, &o.scale, -2147483647L, 2147483647L))
                return Fail("bad scale mode '%s' (bilinear, nearest or a number)", v.c_str()), false;
        } else if (a == "--ar") {
            if (!ParseInt(v, &o.rate, 1000, 768000)) return Fail("bad sample rate '%s'", v.c_str()), false;
        } else if (a == "--ac") {
            if (!ParseInt(v, &o.channels, 1, 8)) return Fail("bad channel count '%s'", v.c_str()), false;
        } else if (a == "--close1" || a == "--close2") {
            char* e = nullptr;
            // Base 0 also takes hexadecimal and octal: 0x10 is 16 and 010 is 8, unlike in
            // ParseInt.
            const long long n = std::strtoll(v.c_str(), &e, 0);
            if (v.empty() || *e) return Fail("bad close value '%s'", v.c_str()), false;
            (a == "--close1" ? o.close1 : o.close2) = n;
        }
    }
    return true;
}

// ---- Catalogue ------------------------------------------------------------------

int List(EncMgr& lib) {
    // QZInitPlugins comes before the table is asked for, and QZUninitPlugins is called on both
    // ways out, only after the last use of the table.
    lib.QZInitPlugins();
    const FileFormatInfo* f = lib.QZGetFormats();
    if (!f || !f->dwFourCC) {
        std::printf("No file formats: no plug-ins in the PlugIns folder beside %s.\n", lib.path.c_str());
        lib.QZUninitPlugins();
        return 1;
    }
    std::printf("File formats and their encoders:\n");
    // The table ends with an entry whose dwFourCC is 0.
    for (; f->dwFourCC; ++f) {
        std::printf("\n  %-4s  %-9s  %s\n", FourCCText(f->dwFourCC).c_str(),
                    WideToUtf8(f->szShortName, 10).c_str(), WideToUtf8(f->szName, 64).c_str());
        std::printf("                   %s\n", WideToUtf8(f->szDescription, 128).c_str());
        // Puts the two encoder lists side by side so that one loop prints both.
        const struct {
            const char* kind;
            int32_t n;
            EncoderInfo** list;
        } streams[2] = {{"video", f->nVideoEncoders, f->ppVideoEncoders},
                        {"audio", f->nAudioEncoders, f->ppAudioEncoders}};
        for (const auto& s : streams) {
            if (s.n <= 0 || !s.list) {
                std::printf("        %s: none\n", s.kind);
                continue;
            }
            for (int32_t i = 0; i < s.n; ++i) {
                const EncoderInfo* e = s.list[i];
                std::printf("        %s: %-4s  %s - %s\n", s.kind, FourCCText(e->dwFourCC).c_str(),
                            WideToUtf8(e->szName, 64).c_str(), WideToUtf8(e->szDescription, 128).c_str());
            }
        }
    }
    lib.QZUninitPlugins();
    return 0;
}

// ---- Encoding -------------------------------------------------------------------

// The frames the library writes for one input frame, by its frame-rate rule.
struct FrameCounter {
    // Rates of the input and the output; Encode makes them equal when no -r is given.
    double src = 0, dst = 0;
    int64_t in = 0, out = 0;
    // Returns how often the current input frame goes into the output: 0 for dropped, 1 for plain,
    // more for repeated. Encode has to call it exactly once for each frame it hands to
    // QZWriteVideo, or its counts drift away from the library's.
    int32_t Next() {
        const double d = src - dst;
        int64_t k = 1;
        // Rates closer than 0.001 count as equal, and each frame is written once.
        if (d >= 0.001 || d <= -0.001) {
            // The output frames due by the end of this input frame, rounded to nearest; what was
            // already counted is taken off. From 25 to 50 fps the first frame gives trunc(2.5) = 2
            // and the second trunc(4.5) - 2 = 2. From 60 to 20 fps the first three give 0, 1, 0.
            const double due = std::trunc(dst * ((static_cast<double>(in) + 1) / src) + 0.5);
            k = static_cast<int64_t>(due) - out;
        }
        ++in;
        out += k;
        return static_cast<int32_t>(k);
    }
};

// Returns 0 on success, 2 when the request cannot be carried out as given and 1 when the library
// fails. After QZInitPlugins, each way out has to call QZUninitPlugins, and once there is a
// handle, QZCloseFile before it.
int Encode(EncMgr& lib, Options& o, const std::string& logPath) {
    // Inputs.
    Y4mSource y4m;
    // The sources live on the stack, and video and audio merely point at the chosen ones; null
    // means the stream is off.
    WavSource wav;
    BarsSource bars;
    ToneSource tone;
    VideoSource* video = nullptr;
    AudioSource* audio = nullptr;
    std::string err;
    if (!o.y4m.empty()) {
        if (!y4m.Open(o.y4m, err)) return Fail("%s", err.c_str()), 2;
        video = &y4m;
    }
    if (!o.wav.empty()) {
        if (!wav.Open(o.wav, err)) return Fail("%s", err.c_str()), 2;
        audio = &wav;
    }
    // --test fills in whichever stream has no file. Without it the test source steps in only when
    // there is no file at all, so a lone .y4m is encoded without sound.
    if (o.bTest || (!video && !audio)) {
        if (!video) {
            bars.nWidth = o.srcW;
            bars.nHeight = o.srcH;
            bars.dFrameRate = o.srcFps;
            // 10 s at 29.97 fps is 299.7, rounded to 300 frames; the tone gets 480000 sample
            // frames at 48000 Hz.
            bars.nFrames = static_cast<int64_t>(std::llround(o.duration * o.srcFps));
            video = &bars;
        }
        if (!audio) {
            tone.nRate = o.srcRate;
            tone.nChannels = o.srcChannels;
            tone.nTotal = static_cast<int64_t>(std::llround(o.duration * o.srcRate));
            audio = &tone;
        }
    }
    // Defaults by the output's extension (ExtensionDefaults.h).
    const qzenc::ExtensionDefaults* byExt = qzenc::FindExtensionDefaults(Extension(o.out));
    if (byExt && o.format.empty()) o.format = byExt->format;
    // The extension's codecs are used only with the extension's own format: clip.mkv with -f AVI
    // gets YV12 and PCMS.
    const bool extFits = byExt && o.format == byExt->format;
    // An explicit --vcodec keeps the video for an extension that is otherwise sound only.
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
    // Both codec codes are parsed even when their stream is off, so a malformed one is refused
    // either way.
    if (!ParseFourCC(o.vcodec, &p.video.dwFourCC)) return Fail("bad video FourCC '%s'", o.vcodec.c_str()), 2;
    if (!ParseFourCC(o.acodec, &p.audio.dwFourCC)) return Fail("bad audio FourCC '%s'", o.acodec.c_str()), 2;
    VidInfo vi;
    AudInfo ai;
    std::memset(&vi, 0, sizeof vi);
    std::memset(&ai, 0, sizeof ai);
    if (video) {
        // vi and ai describe what is fed in, p what should come out; where no target was given, p
        // takes the source's size or format.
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
        // A format that the catalogue does not list falls through the loop, and QZCreateFile
        // decides.
        if (f->dwFourCC != p.dwFileFourCC) continue;
        if (video && f->nVideoEncoders <= 0) {
            if (!o.quiet) std::printf("qzenc: %s files hold no video; the video input is left out\n", FourCCText(f->dwFourCC).c_str());
            // The pointer and the flag change together: the loop below goes by the one, the
            // library by the other.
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
        Fail("cannot create %s as %s (video %s, audio %s); the library's log says why: %s", o.out.c_str(),
             FourCCText(p.dwFileFourCC).c_str(), video ? FourCCText(p.video.dwFourCC).c_str() : "off",
             audio ? FourCCText(p.audio.dwFourCC).c_str() : "off", logPath.c_str());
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
    // buffers (and gives the same samples) for every file of a run.
    const int64_t kAudioBlock = 1024;
    // A missing stream counts as finished from the start, so the loop condition covers runs with
    // one stream too.
    bool failed = false, audioDone = audio == nullptr, videoDone = video == nullptr;
    std::string failure;
    const double tgtRate = audio ? p.audio.nSampleRate : 0;

    // Writes whole blocks that end by upTo (source sample frames), or one
    // block when upTo is negative.
    auto writeAudioUpTo = [&](int64_t upTo) {
        // With 48000 Hz and 25 fps, frame 1 starts at sample 1920 and one block of 1024 fits
        // before it; frame 2 starts at 3840 and brings two more, up to 3072.
        while (!audioDone && !failed && (upTo < 0 || samplesIn + kAudioBlock <= upTo)) {
            pcm.resize(static_cast<size_t>(kAudioBlock * audio->nChannels));
            const int64_t got = audio->Read(pcm.data(), kAudioBlock);
            // A short last block is still written; the read after it lands here.
            if (got <= 0) {
                audioDone = true;
                break;
            }
            const int32_t bytes = static_cast<int32_t>(got * audio->nChannels * 2);
            const int32_t r = lib.QZWriteAudio(h, pcm.data(), bytes);
            // A block too small to give a converted sample frame (the last
            // one, or extreme rates) returns 0 without being a failure.
            const bool yields = static_cast<double>(got) * tgtRate / audio->nRate >= 2.0;
            if (r == 0 && yields) {
                failed = true;
                failure = "audio write failed at sample " + std::to_string(samplesIn);
            }
            samplesIn += got;
            ++audioWrites;
            // With a negative upTo one block is written per call, so that the outer loop can
            // refresh the progress line.
            if (upTo < 0) break;
        }
    };

    // Video leads while it lasts, with the audio due before each frame; afterwards the rest of the
    // audio follows block by block. If the audio ends first, writeAudioUpTo returns at once and
    // the video goes on alone.
    while (!failed && (!videoDone || !audioDone)) {
        if (!videoDone) {
            if (!video->Next(frame)) {
                videoDone = true;
                continue;
            }
            // framesIn is still the number of earlier frames here, so this is the sample at which
            // the current frame starts.
            if (audio) writeAudioUpTo(static_cast<int64_t>(std::floor(framesIn * audio->nRate / video->dFrameRate)));
            if (failed) break;
            // Needed to judge the result of QZWriteVideo: with k at 0 the frame is due to be
            // dropped and the result is not looked at, otherwise a 0 is a failure.
            const int32_t k = fc.Next();
            const int32_t r = lib.QZWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size()));
            ++framesIn;
            if (k <= 0) {
                ++framesDropped;
            } else if (r == 0) {
                failed = true;
                failure = "video write failed at frame " + std::to_string(framesIn);
            } else {
                // k copies count as written, and all but the first as repeated: k = 3 adds 3 and
                // 2.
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
    // Overwrites the progress line with 60 blanks and goes back to its start, so the summary does
    // not mix with it.
    if (progress) std::printf("\r%60s\r", "");

    // Also reached after a failed write, so the handle is closed in that case too.
    const int32_t closed = lib.QZCloseFile(h, static_cast<VexaParam>(o.close1), static_cast<VexaParam>(o.close2));
    lib.QZUninitPlugins();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Asked only after the close, since closing may still add to the file.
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
    // A write failure is reported ahead of a close failure, as the earlier cause; the summary has
    // been printed either way.
    if (failed) {
        Fail("%s; the file was closed with what was written before (see the log: %s)", failure.c_str(),
             logPath.c_str());
        return 1;
    }
    if (closed == 0) {
        Fail("closing %s failed (see the log: %s)", o.out.c_str(), logPath.c_str());
        return 1;
    }
    return 0;
}

// Leaves out the program's name; the arguments come back as UTF-8 on Windows and unchanged
// elsewhere.
std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> args;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    // argv would hold the text in the local code page, where some characters of a file name may be
    // lost; the wide command line keeps them.
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; w && i < n; ++i) args.push_back(WideToUtf8(w[i], std::wcslen(w[i]) + 1));
    if (w) LocalFree(w);
#else
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
#endif
    return args;
}

}  // namespace

// Checks the command line, settles the log file, loads the library and then lists or encodes. The
// exit code is 2 for a command line that cannot be used, 1 when the library cannot be loaded and
// otherwise what List or Encode returns.
int main(int argc, char** argv) {
    Options o;
    const std::vector<std::string> args = Arguments(argc, argv);
    if (args.empty()) {
        Usage(stderr);
        return 2;
    }
    if (!ParseArgs(args, o)) {
        std::fputs("Try 'qzenc --help'.\n", stderr);
        return 2;
    }
    if (!o.bList && o.out.empty()) {
        Fail("no output file: give -o OUT (or --list)");
        return 2;
    }
    std::string logPath = GetEnv("VEXA_LOG_FILE");
    if (logPath.empty()) {
        // Listing writes no output file, so there is no name to derive a log from.
        logPath = o.bList ? "" : o.out + ".log";
        if (!logPath.empty()) {
            // Has to happen before Load, so that the variable is in place when the library starts;
            // -q hides the message but not the setting.
            SetEnv("VEXA_LOG_FILE", logPath);
            if (!o.quiet) std::printf("qzenc: the library's log goes to %s (VEXA_LOG_FILE was unset)\n", logPath.c_str());
        }
    }
    EncMgr lib;
    if (!lib.Load()) return 1;
    if (o.bList) return List(lib);
    return Encode(lib, o, logPath);
}
