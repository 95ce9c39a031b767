/*
 * KxSample.h - helpers shared by the sample plug-ins (kxraw, kxwave, kxy4m,
 * kxavi) and their tests: the codes they agree on, little-endian packing,
 * the PCM format records, the system's error text and an output file that
 * writes all or nothing. What every plug-in of the project uses (texts,
 * picture sizes, the frame-rate fraction) is in KxPluginUtil.h beside
 * VexaPlugin.h.
 *
 * Header-only, built on VexaPlugin.h / VexaTypes.h alone, so each plug-in
 * module carries its own copy.
 */
#ifndef KX_SAMPLE_H
#define KX_SAMPLE_H

#include "KxPluginUtil.h"
#include "VexaPluginLog.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kx {

/* ---- Codes the samples agree on --------------------------------------- */

constexpr VexaFourCC kFourCCPcm = VEXA_FOURCC('P', 'C', 'M', 'S');   // 16-bit PCM audio encoder
constexpr VexaFourCC kFourCCYv12 = VEXA_FOURCC('Y', 'V', '1', '2');  // YV12 video encoder
constexpr VexaFourCC kFourCCWave = VEXA_FOURCC('W', 'A', 'V', 'E');  // RIFF/WAVE file format
constexpr VexaFourCC kFourCCY4m = VEXA_FOURCC('Y', '4', 'M', ' ');   // YUV4MPEG2 file format
constexpr VexaFourCC kFourCCAvi = VEXA_FOURCC('A', 'V', 'I', ' ');   // AVI file format

/* Write flag: the data is a key frame (the same value as AVI's index flag). */
constexpr uint32_t kFlagKeyFrame = 0x10;

/* ---- Little-endian packing -------------------------------------------- */

class Bytes {
public:
    void U8(uint32_t v) { m_Data.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) { U8(v & 0xFF); U8((v >> 8) & 0xFF); }
    void U32(uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Tag(const char* t) { for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(t[i])); }
    void Raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        m_Data.insert(m_Data.end(), b, b + n);
    }
    void PutU32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_Data[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    size_t Size() const { return m_Data.size(); }
    const uint8_t* Data() const { return m_Data.data(); }
    void Clear() { m_Data.clear(); }

private:
    std::vector<uint8_t> m_Data;
};

/* ---- PCM format records (WAVE fmt, AVI audio strf) -------------------- */

/* The standard speaker positions of 1-8 channels (WAVEFORMATEXTENSIBLE's
 * dwChannelMask): mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1. */
inline uint32_t ChannelMask(int32_t channels) {
    static const uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    return channels >= 1 && channels <= 8 ? kMasks[channels] : 0;
}

/* Bytes of the format record for 16-bit PCM: up to two channels a plain
 * WAVEFORMAT (16 bytes, with the cbSize word 18), more channels
 * WAVEFORMATEXTENSIBLE (40) so that readers know the speaker layout. */
inline uint32_t PcmFormatSize(int32_t channels, bool withCbSize) {
    return channels > 2 ? 40u : (withCbSize ? 18u : 16u);
}

inline void PcmFormat(Bytes& b, int32_t channels, int32_t rate, bool withCbSize) {
    const uint32_t ch = static_cast<uint32_t>(channels), r = static_cast<uint32_t>(rate);
    b.U16(channels > 2 ? 0xFFFEu : 1u);  // WAVE_FORMAT_EXTENSIBLE or WAVE_FORMAT_PCM
    b.U16(ch);
    b.U32(r);
    b.U32(r * ch * 2u);
    b.U16(ch * 2u);
    b.U16(16);
    if (channels > 2) {
        b.U16(22);  // cbSize
        b.U16(16);  // valid bits per sample
        b.U32(ChannelMask(channels));
        // KSDATAFORMAT_SUBTYPE_PCM 00000001-0000-0010-8000-00AA00389B71
        static const uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.Raw(kPcmGuid, sizeof kPcmGuid);
    } else if (withCbSize) {
        b.U16(0);
    }
}

/* ---- Reasons ------------------------------------------------------------ */

/* The system's code of the last failed call: GetLastError on Windows,
 * errno elsewhere. */
inline uint32_t LastSystemErrorCode() {
#if defined(_WIN32)
    return static_cast<uint32_t>(GetLastError());
#else
    return static_cast<uint32_t>(errno);
#endif
}

/* Makes code the system's last error again (after calls that may have
 * replaced it). */
inline void SetLastSystemErrorCode(uint32_t code) {
#if defined(_WIN32)
    SetLastError(static_cast<DWORD>(code));
#else
    errno = static_cast<int>(code);
#endif
}

/* The system's text for an error code. */
inline std::string SystemErrorText(uint32_t code) {
#if defined(_WIN32)
    char text[256] = {0};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    if (n == 0) return "system error " + std::to_string(static_cast<unsigned long>(code));
    return std::string(text, n);
#else
    return std::strerror(static_cast<int>(code));
#endif
}

/* The system's text for the last failed call: read it right after the call
 * that failed. */
inline std::string LastSystemError() { return SystemErrorText(LastSystemErrorCode()); }

/* ---- Output file -------------------------------------------------------- */

/* An output file written at its end, with in-place rewrites of headers.
 * Append() writes all of its bytes or, on a failure (a full disk), cuts the
 * file back to where it was, so the file never ends in a torn chunk.
 * Each failed call keeps the system's error of the call that failed (the
 * write's, not the cut's that follows it): ErrorText() says it, and it is
 * also the system's last error when the call returns. */
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile() { Close(); }

    /* Creates (or truncates) the file. False when it cannot be created. */
    bool Create(const VexaChar* path) {
        if (!path || !*path) return false;
#if defined(_WIN32)
        m_h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_h == INVALID_HANDLE_VALUE) return Fail();
        m_Path = path;
#else
        m_Path = Utf16ToUtf8(path);
        m_fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) return Fail();
#endif
        m_nEnd = 0;
        return true;
    }

    bool IsOpen() const {
#if defined(_WIN32)
        return m_h != INVALID_HANDLE_VALUE;
#else
        return m_fd >= 0;
#endif
    }

    /* Bytes written so far (the file's length). */
    uint64_t End() const { return m_nEnd; }

    /* The system's text for the error of the last call that failed. */
    std::string ErrorText() const { return SystemErrorText(m_nError); }

    bool Append(const void* data, size_t n) {
        if (!IsOpen()) return false;
        if (WriteAt(m_nEnd, data, n)) {
            m_nEnd += n;
            return true;
        }
        // The cut sets the system's error of its own (or leaves a stale
        // one): the write's is the reason.
        const uint32_t writeError = m_nError;
        Truncate(m_nEnd);
        m_nError = writeError;
        SetLastSystemErrorCode(writeError);
        return false;
    }

    /* Writes n bytes at offset, inside or at the end of the file; the
     * recorded length does not change. */
    bool WriteAt(uint64_t offset, const void* data, size_t n) {
        if (!IsOpen()) return false;
        const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(_WIN32)
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(m_h, pos, nullptr, FILE_BEGIN)) return Fail();
        while (n > 0) {
            const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
            DWORD done = 0;
            if (!WriteFile(m_h, p, chunk, &done, nullptr)) return Fail();
            if (done == 0) return Fail(ERROR_DISK_FULL);  // a write that stores nothing: no room
            p += done;
            n -= done;
        }
#else
        while (n > 0) {
            const ssize_t w = ::pwrite(m_fd, p, n, static_cast<off_t>(offset));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Fail();
            if (w == 0) return Fail(ENOSPC);  // a write that stores nothing: no room
            p += w;
            n -= static_cast<size_t>(w);
            offset += static_cast<uint64_t>(w);
        }
#endif
        return true;
    }

    /* Cuts the file to size bytes. */
    bool Truncate(uint64_t size) {
        if (!IsOpen()) return false;
        m_nEnd = size;
#if defined(_WIN32)
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(size);
        return (SetFilePointerEx(m_h, pos, nullptr, FILE_BEGIN) && SetEndOfFile(m_h)) || Fail();
#else
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 || Fail();
#endif
    }

    /* Closes the file; false when the system reports a failure at close. */
    bool Close() {
        if (!IsOpen()) return true;
#if defined(_WIN32)
        const bool ok = CloseHandle(m_h) != 0 || Fail();
        m_h = INVALID_HANDLE_VALUE;
#else
        const bool ok = ::close(m_fd) == 0 || Fail();
        m_fd = -1;
#endif
        return ok;
    }

    /* Closes and deletes the file (a create that could not finish). */
    void Discard() {
        Close();
#if defined(_WIN32)
        if (!m_Path.empty()) DeleteFileW(m_Path.c_str());
#else
        if (!m_Path.empty()) ::unlink(m_Path.c_str());
#endif
        m_Path.clear();
    }

private:
    /* Keeps the system's error of the call that just failed (or code) as
     * this file's and the system's last error; false. */
    bool Fail(uint32_t code) {
        m_nError = code;
        SetLastSystemErrorCode(code);
        return false;
    }
    bool Fail() { return Fail(LastSystemErrorCode()); }

#if defined(_WIN32)
    HANDLE m_h = INVALID_HANDLE_VALUE;
    std::wstring m_Path;
#else
    int m_fd = -1;
    std::string m_Path;
#endif
    uint64_t m_nEnd = 0;
    uint32_t m_nError = 0;  // the system's error of the last call that failed
};

/* Size limit of a RIFF file (kxwave, kxavi): the format's own limit, or a
 * lower one from the environment variable KX_RIFF_LIMIT (decimal bytes),
 * which the tests use to reach the limit without writing gigabytes. */
inline uint64_t RiffLimit(uint64_t formatLimit) {
    const char* s = std::getenv("KX_RIFF_LIMIT");
    if (!s || !*s) return formatLimit;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (!end || *end || v == 0 || v > formatLimit) return formatLimit;
    return static_cast<uint64_t>(v);
}

}  // namespace kx

#endif /* KX_SAMPLE_H */
