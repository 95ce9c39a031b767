/*
 * KxavOutput.h - the file under kxav's formats: libavformat writes through
 * an AVIOContext whose callbacks write straight to the system, with disk
 * space held in reserve past the end of the file (KxavOutput.cpp).
 *
 * The reserve is what lets a file on a full disk end whole: libavformat's
 * writers keep counts and offsets of everything they were given, and
 * finish the file at the close with an index or rewritten headers (MP4's
 * moov, Matroska's Cues and segment size, the MP3 Xing frame, FLAC's
 * STREAMINFO). A write that the disk refuses midway would leave those
 * counts wrong and the close without room. So the file keeps space
 * allocated ahead of its end (fallocate past the end on Linux, the
 * allocation size on Windows); when the reserve cannot be renewed, the
 * disk is full: Full() turns true while every byte so far is on disk, the
 * format refuses the host's further writes, and the close finishes the
 * file inside the reserve. At the close the file is cut to its length,
 * which gives the unused reserve back.
 *
 * Where the system cannot allocate past the end (wine, some file systems),
 * zeros written past the end hold the reserve: the file then grows ahead
 * of its data (a killed writer's file ends in up to the reserve's zeros)
 * and is cut back at the close. Where neither works, a full disk fails a
 * write (ENOSPC), reported with the system's text; the environment
 * variable KXAV_RESERVE=0 writes so too (the tests' full disk without a
 * reserve).
 */
#ifndef KXAV_OUTPUT_H
#define KXAV_OUTPUT_H

#include "VexaPlugin.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <cstdint>
#include <string>

namespace kxav {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Abandon(); }

    /* Creates (or truncates) the file and its AVIOContext; 0 or an AVERROR
     * code (the system's error, mapped to errno's). */
    int Create(const VexaChar* path);

    AVIOContext* Avio() const { return m_Avio; }

    /* Puts a free box into the file after the format's header (what
     * libavformat marks as header data: MP4's ftyp and moov), where the
     * close can grow the header into it or put a new one: of bytes bytes
     * (8 to 256 MiB; other values ask for none), or with plusHeader of
     * bytes more than the header's own size (a copy of the header with
     * bytes added fits it). The format sees the file without it: its
     * offsets and seeks are moved past it. */
    void ReserveAfterHeader(int64_t bytes, bool plusHeader = false) {
        m_PadWanted = bytes >= 8 && bytes <= kMaxPad ? bytes : 0;
        m_PadPlusHeader = plusHeader;
        if (m_Avio) m_Avio->write_data_type = m_PadWanted ? WriteTyped : nullptr;
    }

    /* The free box's size once it is written (0 before, or none asked). */
    int64_t PadSize() const { return m_Gap; }

    /* The reserve could not be renewed: the disk is full (or nearly). */
    bool Full() const { return m_Full; }

    /* Bytes that can still be written past the end without new space:
     * the reserve left, or a large number where the system keeps none. */
    int64_t Room() const;

    /* Hands what libavformat has buffered to the system. */
    void Flush();

    /* Flushes, cuts the file to its length (giving the reserve back) and
     * closes it; 0 or an AVERROR code. */
    int Finish();

    /* Closes without any further write (a file that failed). */
    void Abandon();

private:
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int WritePacket(void* opaque, const uint8_t* buf, int size);
#else
    static int WritePacket(void* opaque, uint8_t* buf, int size);
#endif
    static int64_t Seek(void* opaque, int64_t offset, int whence);
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int WriteTyped(void* opaque, const uint8_t* buf, int size, enum AVIODataMarkerType type, int64_t time);
#else
    static int WriteTyped(void* opaque, uint8_t* buf, int size, enum AVIODataMarkerType type, int64_t time);
#endif
    int WriteAt(const uint8_t* buf, int64_t size);
    // The file's offsets (physical) and the format's (without the gap).
    int64_t Logical(int64_t p) const { return m_Gap == 0 || p <= m_GapAt ? p : (p < m_GapAt + m_Gap ? m_GapAt : p - m_Gap); }
    int64_t Physical(int64_t l) const { return m_Gap == 0 || l < m_GapAt ? l : l + m_Gap; }

    int Write(const uint8_t* buf, int size);
    void Renew(int64_t upTo);
    void ZeroFill(int64_t target);
    int64_t RawWrite(int64_t offset, const uint8_t* p, int64_t n);
    bool IsOpen() const;
    int CloseHandle();

#if defined(_WIN32)
    void* m_Handle = nullptr;  // a HANDLE; null when closed
#else
    int m_Fd = -1;
#endif
    AVIOContext* m_Avio = nullptr;
    int64_t m_Pos = 0;       // where the next write goes
    int64_t m_End = 0;       // the file's length: the furthest byte written
    int64_t m_Reserved = 0;  // allocated up to here
    // How the reserve is held: allocated past the end, zeros written past
    // the end where the system cannot allocate, or none.
    enum Mode { kAllocate, kZeroFill, kNoReserve } m_Mode = kAllocate;
    bool m_Full = false;
    static constexpr int64_t kMaxPad = int64_t(256) << 20;
    int WritePad();
    int64_t m_PadWanted = 0;  // the free box asked for after the header
    bool m_PadPlusHeader = false;  // ... with the header's size added
    bool m_SawHeader = false;
    int64_t m_GapAt = 0;  // where the free box lies, and its size (0: none)
    int64_t m_Gap = 0;
};

}  // namespace kxav

#endif
