/*
 * KxavOutput.cpp - the output file under libavformat: positional writes
 * straight to the system, space reserved ahead of the end (KxavOutput.h).
 */
#include "KxavOutput.h"

#include "KxText.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kxav {
namespace {

// What libavformat gathers before a write; the formats flush it after each
// packet they store, so this only bounds the size of one system write.
constexpr int kBufferSize = 64 * 1024;

// What the reserve's zeros and the free box after the header are written from.
const uint8_t kZeros[64 * 1024] = {};

// The reserve: enough for the closing writes of every format (MP4's index
// grows with the samples: a few bytes each, under a sixteenth of the file
// at audio rates), renewed when half of it is used.
int64_t ReserveFor(int64_t end) { return std::min<int64_t>(16 << 20, (256 << 10) + end / 16); }

#if defined(_WIN32)
// The system's error as errno's, so that FFmpeg's text names it (a full
// disk is "No space left on device", not a generic invalid argument).
int ErrnoOf(DWORD e) {
    switch (e) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_FILE_TOO_LARGE: return EFBIG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY: return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        default: return EIO;
    }
}
#endif

}  // namespace

bool OutputFile::IsOpen() const {
#if defined(_WIN32)
    return m_Handle != nullptr;
#else
    return m_Fd >= 0;
#endif
}

int OutputFile::Create(const VexaChar* path) {
    Abandon();
#if defined(_WIN32)
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return AVERROR(ErrnoOf(GetLastError()));
    m_Handle = h;
#else
    const std::string p = kx::Utf16ToUtf8(path);
    m_Fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_Fd < 0) return AVERROR(errno);
#endif
    m_Pos = m_End = m_Reserved = 0;
    m_PadWanted = 0;
    m_PadPlusHeader = false;
    m_SawHeader = false;
    m_GapAt = m_Gap = 0;
    // KXAV_RESERVE=0 writes without a reserve: the tests reach a full disk
    // that refuses a write midway with it.
    const char* env = std::getenv("KXAV_RESERVE");
    m_Mode = env && std::strcmp(env, "0") == 0 ? kNoReserve : kAllocate;
    m_Full = false;
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buf) m_Avio = avio_alloc_context(buf, kBufferSize, 1, this, nullptr, WritePacket, Seek);
    if (!m_Avio) {
        av_free(buf);
        Abandon();
        return AVERROR(ENOMEM);
    }
    m_Avio->seekable = AVIO_SEEKABLE_NORMAL;
    Renew(0);
    return 0;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int OutputFile::WritePacket(void* opaque, const uint8_t* buf, int size) {
#else
int OutputFile::WritePacket(void* opaque, uint8_t* buf, int size) {
#endif
    return static_cast<OutputFile*>(opaque)->Write(buf, size);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int OutputFile::WriteTyped(void* opaque, const uint8_t* buf, int size, enum AVIODataMarkerType type, int64_t) {
#else
int OutputFile::WriteTyped(void* opaque, uint8_t* buf, int size, enum AVIODataMarkerType type, int64_t) {
#endif
    OutputFile* f = static_cast<OutputFile*>(opaque);
    if (f->m_PadWanted > 0 && f->m_Gap == 0) {
        if (type == AVIO_DATA_MARKER_HEADER) {
            f->m_SawHeader = true;
        } else if (f->m_SawHeader && f->m_Pos == f->m_End) {
            // The first data after the header: the free box goes between.
            const int r = f->WritePad();
            if (r < 0) return r;
        }
    }
    return f->Write(buf, size);
}

// The free box at the end of what is written: its header, then zeros.
int OutputFile::WritePad() {
    int64_t n = m_PadWanted + (m_PadPlusHeader ? m_End : 0);
    if (n > kMaxPad) n = kMaxPad;
    const int64_t at = m_End;
    uint8_t head[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'f', 'r', 'e', 'e'};
    int r = WriteAt(head, sizeof head);
    for (int64_t left = n - 8; r == 0 && left > 0;) {
        const int64_t piece = std::min<int64_t>(left, sizeof kZeros);
        r = WriteAt(kZeros, piece);
        left -= piece;
    }
    if (r < 0) return r;
    m_GapAt = at;
    m_Gap = n;
    return 0;
}

int64_t OutputFile::Seek(void* opaque, int64_t offset, int whence) {
    OutputFile* f = static_cast<OutputFile*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return f->Logical(f->m_End);
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = f->Logical(f->m_Pos);
    else if (whence == SEEK_END)
        base = f->Logical(f->m_End);
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX / 2 - offset)) return AVERROR(EINVAL);
    f->m_Pos = f->Physical(base + offset);
    return base + offset;
}

// Keeps the reserve ahead of upTo; a reserve the disk cannot give means it
// is full.
void OutputFile::Renew(int64_t upTo) {
    if (m_Mode == kNoReserve || m_Full) return;
    const int64_t want = ReserveFor(upTo);
    if (m_Reserved - upTo >= want / 2) return;
    const int64_t target = upTo + want;
    if (m_Mode == kZeroFill) {
        ZeroFill(target);
        return;
    }
#if defined(_WIN32)
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = target;
    if (SetFileInformationByHandle(static_cast<HANDLE>(m_Handle), FileAllocationInfo, &info, sizeof info)) {
        m_Reserved = target;
        return;
    }
    const int e = ErrnoOf(GetLastError());
#else
    int r;
    do {
        r = ::fallocate(m_Fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_Reserved),
                        static_cast<off_t>(target - m_Reserved));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        m_Reserved = target;
        return;
    }
    const int e = errno;
#endif
    if (e == ENOSPC) {
        m_Full = true;
    } else {
        // No reservations here (wine, some file systems): zeros written past
        // the end hold the space instead.
        m_Mode = kZeroFill;
        ZeroFill(target);
    }
}

// The reserve as zeros written past the end of the data (the file is cut
// back to its data at the close).
void OutputFile::ZeroFill(int64_t target) {
    int64_t at = std::max(m_Reserved, m_End);
    while (at < target) {
        const int64_t n = std::min<int64_t>(target - at, sizeof kZeros);
        const int64_t w = RawWrite(at, kZeros, n);
        if (w <= 0) {
            if (w == AVERROR(ENOSPC) || w == 0)
                m_Full = true;
            else
                m_Mode = kNoReserve;
            break;
        }
        at += w;
    }
    m_Reserved = std::max(m_Reserved, at);
}

// Writes up to n bytes at offset; the count written, or an AVERROR code.
int64_t OutputFile::RawWrite(int64_t offset, const uint8_t* p, int64_t n) {
#if defined(_WIN32)
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(static_cast<HANDLE>(m_Handle), at, nullptr, FILE_BEGIN))
        return AVERROR(ErrnoOf(GetLastError()));
    DWORD done = 0;
    if (!WriteFile(static_cast<HANDLE>(m_Handle), p, static_cast<DWORD>(std::min<int64_t>(n, 1 << 30)), &done, nullptr))
        return AVERROR(ErrnoOf(GetLastError()));
    return done;
#else
    for (;;) {
        const ssize_t w = ::pwrite(m_Fd, p, static_cast<size_t>(std::min<int64_t>(n, 1 << 30)), static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return AVERROR(errno);
        return w;
    }
#endif
}

int OutputFile::Write(const uint8_t* buf, int size) {
    if (!IsOpen() || size < 0) return AVERROR(EINVAL);
    // A write from before the free box that runs into it goes on past it.
    if (m_Gap > 0 && m_Pos < m_GapAt && m_Pos + size > m_GapAt) {
        const int64_t first = m_GapAt - m_Pos;
        const int r = WriteAt(buf, first);
        if (r < 0) return r;
        m_Pos = m_GapAt + m_Gap;
        const int r2 = WriteAt(buf + first, size - first);
        return r2 < 0 ? r2 : size;
    }
    const int r = WriteAt(buf, size);
    return r < 0 ? r : size;
}

// Writes size bytes at m_Pos (the file's own offset); 0 or an AVERROR code.
int OutputFile::WriteAt(const uint8_t* buf, int64_t size) {
    Renew(std::max(m_End, m_Pos + size));
    const uint8_t* p = buf;
    int64_t left = size;
    while (left > 0) {
        const int64_t w = RawWrite(m_Pos, p, left);
        if (w < 0) return static_cast<int>(w);
        if (w == 0) return AVERROR(ENOSPC);  // a full disk takes nothing more
        p += w;
        left -= w;
        m_Pos += w;
        m_End = std::max(m_End, m_Pos);
    }
    return 0;
}

int64_t OutputFile::Room() const {
    if (m_Mode == kNoReserve) return INT64_MAX / 4;
    return std::max<int64_t>(0, m_Reserved - m_End);
}

void OutputFile::Flush() {
    if (m_Avio) avio_flush(m_Avio);
}

int OutputFile::CloseHandle() {
    if (!IsOpen()) return 0;
    int err = 0;
#if defined(_WIN32)
    LARGE_INTEGER at;
    at.QuadPart = m_End;
    // The file ends where its data ends: the reserve is given back.
    if (!SetFilePointerEx(static_cast<HANDLE>(m_Handle), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(static_cast<HANDLE>(m_Handle)))
        err = AVERROR(ErrnoOf(GetLastError()));
    if (!::CloseHandle(static_cast<HANDLE>(m_Handle)) && err == 0) err = AVERROR(ErrnoOf(GetLastError()));
    m_Handle = nullptr;
#else
    if (::ftruncate(m_Fd, static_cast<off_t>(m_End)) != 0) err = AVERROR(errno);
    if (::close(m_Fd) != 0 && err == 0) err = AVERROR(errno);
    m_Fd = -1;
#endif
    return err;
}

int OutputFile::Finish() {
    int err = 0;
    if (m_Avio) {
        avio_flush(m_Avio);
        err = m_Avio->error;
        av_freep(&m_Avio->buffer);
        avio_context_free(&m_Avio);
    }
    const int closeErr = CloseHandle();
    return err < 0 ? err : closeErr;
}

void OutputFile::Abandon() {
    if (m_Avio) {
        av_freep(&m_Avio->buffer);
        avio_context_free(&m_Avio);
    }
    CloseHandle();
}

}  // namespace kxav
