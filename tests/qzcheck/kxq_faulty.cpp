// kxq_faulty: a small, correct plug-in (a video encoder QVID, an audio
// encoder QAUD and a file format QFMT that stores what it gets) built once
// per fault with one KXQ_FAULT_* definition that breaks exactly one thing.
// qzcheck must catch each fault with the test meant for it; the build with
// no fault (kxq_good) must pass every test.
#include "VexaPlugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr VexaFourCC kVid = VEXA_FOURCC('Q', 'V', 'I', 'D');
constexpr VexaFourCC kAud = VEXA_FOURCC('Q', 'A', 'U', 'D');
constexpr VexaFourCC kFmt = VEXA_FOURCC('Q', 'F', 'M', 'T');

void SetText(VexaChar* field, size_t width, const char* text) {
    size_t i = 0;
    for (; i + 1 < width && text[i]; ++i) field[i] = static_cast<VexaChar>(text[i]);
    for (; i < width; ++i) field[i] = 0;
}

struct Encoder {
    int32_t nType;
    void* pLeak;
};

VexaHandle VEXA_CALL VidCreate(VexaFourCC, EncParam* p) {
#if defined(KXQ_FAULT_HANG)
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
#endif
    if (!p || p->video.nWidth < 1 || p->video.nHeight < 1) return 0;
    Encoder* e = new (std::nothrow) Encoder{VEXA_ENCODER_VIDEO, nullptr};
#if defined(KXQ_FAULT_LEAK)
    // 2 MiB that destroy never frees, touched so that it is really used,
    // and a handle that is never closed.
    e->pLeak = std::malloc(2u << 20);
    if (e->pLeak) std::memset(e->pLeak, 1, 2u << 20);
#if defined(_WIN32)
    CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
#else
    (void)open("/dev/null", O_RDONLY);
#endif
#endif
    return reinterpret_cast<VexaHandle>(e);
}

VexaHandle VEXA_CALL AudCreate(VexaFourCC, EncParam* p) {
#if defined(KXQ_FAULT_ABORT)
    std::abort();
#endif
    if (!p || p->audio.nBitsPerSample != 16) return 0;
    return reinterpret_cast<VexaHandle>(new (std::nothrow) Encoder{VEXA_ENCODER_AUDIO, nullptr});
}

// Copies the input when it fits, else 0 bytes.
int32_t CopyEncode(const void* pData, int32_t nSize, void* pOutBuf, int32_t nOutCapacity) {
    if (!pData || !pOutBuf || nSize <= 0 || nSize > nOutCapacity) return 0;
    std::memcpy(pOutBuf, pData, static_cast<size_t>(nSize));
    return nSize;
}

#if defined(KXQ_FAULT_CDECL)
// Built without VEXA_CALL: on 32-bit Windows the caller's arguments stay on
// the stack after every call.
int32_t VidEncodeCdecl(VexaHandle, const void* pData, int32_t nSize, void* pOutBuf, int32_t nOutCapacity,
                       uint32_t* pnVideoFlags, uint32_t*) {
    if (pnVideoFlags) *pnVideoFlags = 0x10;
    return CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
}
#endif

[[maybe_unused]] int32_t VEXA_CALL VidEncode(VexaHandle h, const void* pData, int32_t nSize, void* pOutBuf, int32_t nOutCapacity,
                            uint32_t* pnVideoFlags, uint32_t*) {
    if (!h) return 0;
    if (pnVideoFlags) *pnVideoFlags = 0x10;
#if defined(KXQ_FAULT_OVERRUN)
    // One byte more than the buffer holds.
    (void)pData;
    (void)nSize;
    std::memset(pOutBuf, 0, static_cast<size_t>(nOutCapacity) + 1);
    return 0;
#elif defined(KXQ_FAULT_OVERCOUNT)
    CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
    return nOutCapacity + 100;
#elif defined(KXQ_FAULT_INPUT_WRITE)
    // "Converts in place": writes into the manager's input.
    if (nSize > 0) static_cast<uint8_t*>(const_cast<void*>(pData))[0] ^= 1;
    return CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
#else
    return CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
#endif
}

int32_t VEXA_CALL AudEncode(VexaHandle h, const void* pData, int32_t nSize, void* pOutBuf, int32_t nOutCapacity,
                            uint32_t*, uint32_t* pnAudioFlags) {
#if defined(KXQ_FAULT_CRASH)
    // Reads its state through a handle it never set up (address 8).
    (void)h;
    (void)pnAudioFlags;
    volatile uintptr_t address = 8;
    const volatile int32_t* broken = reinterpret_cast<const volatile int32_t*>(address);
    return *broken + CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
#else
    if (!h) return 0;
    if (pnAudioFlags) *pnAudioFlags = 0;
    return CopyEncode(pData, nSize, pOutBuf, nOutCapacity);
#endif
}

int32_t VEXA_CALL Destroy(VexaHandle h) {
    delete reinterpret_cast<Encoder*>(h);
    return 1;
}

int32_t VEXA_CALL VidExtra(VexaHandle, VexaParam* a, VexaParam* b, VexaParam* c, VexaParam* d) {
    *a = 1;
    *b = 2;
    *c = 3;
    *d = 4;
    return 1;
}

int32_t VEXA_CALL AudExtra(VexaHandle, VexaParam* a, VexaParam* b) {
    *a = 5;
    *b = 6;
#if defined(KXQ_FAULT_EXTRA)
    // Takes the two pointers for an array of four, as the video slot has.
    b[1] = 7;
    b[2] = 8;
#endif
    return 1;
}

#if defined(KXQ_FAULT_RECURSE)
// Recursion without end (the depth comes from memory, so nothing is folded).
volatile int g_nDepth = 1 << 30;
int Deep(int n) {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    return n > 0 ? Deep(n - 1) + pad[0] : 0;
}
#endif

int32_t VEXA_CALL ReviseVideo(EncParam* p) {
#if defined(KXQ_FAULT_RECURSE)
    if (p && Deep(g_nDepth) == 1) return 0;
#endif
    return p && p->video.nWidth >= 1 && p->video.nHeight >= 1 && p->video.nWidth <= 16384 &&
           p->video.nHeight <= 16384;
}

int32_t VEXA_CALL ReviseAudio(AudioParam* p) {
    if (!p || p->nBitsPerSample != 16 || p->nChannels < 1 || p->nChannels > 2) return 0;
    if (p->nSampleRate < 1000 || p->nSampleRate > 768000) return 0;
#if defined(KXQ_FAULT_ABSURD)
    // "Normalises" the rate by negating it.
    p->nSampleRate = -p->nSampleRate;
#endif
    return 1;
}

// ---- QFMT: stores everything it is given, in order ----------------------

struct File {
    FILE* f;
};

VexaHandle VEXA_CALL FmtCreate(const VexaChar* path, EncParam*) {
    if (!path) return 0;
#if defined(_WIN32)
    FILE* f = _wfopen(path, L"wb");
#else
    std::string p;
    for (const VexaChar* c = path; *c; ++c) p.push_back(static_cast<char>(*c));  // ASCII paths in the tests
    FILE* f = std::fopen(p.c_str(), "wb");
#endif
    if (!f) return 0;
    return reinterpret_cast<VexaHandle>(new (std::nothrow) File{f});
}

int32_t VEXA_CALL FmtWrite(VexaHandle h, const void* pData, int32_t nSize, uint32_t) {
    File* f = reinterpret_cast<File*>(h);
    if (!f || nSize < 0) return 0;
    if (nSize == 0) return 1;
    return std::fwrite(pData, 1, static_cast<size_t>(nSize), f->f) == static_cast<size_t>(nSize) ? 1 : 0;
}

int32_t VEXA_CALL FmtClose(VexaHandle h, VexaParam, VexaParam) {
    File* f = reinterpret_cast<File*>(h);
    if (!f) return 0;
    std::fclose(f->f);
    delete f;
    return 1;
}

int32_t VEXA_CALL FmtSetVideoExtra(VexaHandle, VexaParam, VexaParam, VexaParam, VexaParam) { return 1; }
int32_t VEXA_CALL FmtSetAudioExtra(VexaHandle, VexaParam, VexaParam) { return 1; }

const CodecMapEntry kAudioList[] = {{kAud, 0}, {0, 0}};
#if defined(KXQ_FAULT_NO_TERMINATOR)
// A video list that goes on past any sensible bound: 300 entries and no end.
struct LongList {
    CodecMapEntry e[300];
    LongList() {
        for (CodecMapEntry& x : e) x = CodecMapEntry{kVid, 0};
    }
};
const LongList g_LongList;
const CodecMapEntry* const kVideoList = g_LongList.e;
#else
const CodecMapEntry kVideoListData[] = {{kVid, 0}, {0, 0}};
const CodecMapEntry* const kVideoList = kVideoListData;
#endif

struct Tables {
    EncoderDesc enc[3];
    FileFormatDesc fmt[2];
    Tables() {
        std::memset(enc, 0, sizeof enc);
        std::memset(fmt, 0, sizeof fmt);
        EncoderDesc& v = enc[0];
        v.dwFourCC = kVid;
        SetText(v.szName, 64, "QVID copy");
#if defined(KXQ_FAULT_UNTERMINATED_TEXT)
        for (VexaChar& c : v.szName) c = 'N';  // all 64 characters used: no terminator
#endif
        SetText(v.szDescription, 128, "Copies YV12 pictures");
        v.nType = VEXA_ENCODER_VIDEO;
        v.pfnCreate = VidCreate;
#if defined(KXQ_FAULT_CDECL)
        v.pfnEncode = reinterpret_cast<VexaEncEncodeFn>(reinterpret_cast<void*>(VidEncodeCdecl));
#else
        v.pfnEncode = VidEncode;
#endif
        v.pfnDestroy = Destroy;
        v.pfnGetVideoExtra = VidExtra;
        v.pfnReviseVideoParams = ReviseVideo;

        EncoderDesc& a = enc[1];
        a.dwFourCC = kAud;
        SetText(a.szName, 64, "QAUD copy");
        SetText(a.szDescription, 128, "Copies 16-bit PCM");
        a.nType = VEXA_ENCODER_AUDIO;
        a.pfnCreate = AudCreate;
        a.pfnEncode = AudEncode;
        a.pfnDestroy = Destroy;
        a.pfnGetAudioExtra = AudExtra;
        a.pfnReviseAudioParams = ReviseAudio;

        FileFormatDesc& f = fmt[0];
        f.dwFourCC = kFmt;
        SetText(f.szShortName, 10, "qfmt");
        SetText(f.szName, 64, "QFMT store");
        SetText(f.szDescription, 128, "Stores the encoded bytes one after another");
        f.pAudioCodecs = kAudioList;
        f.pVideoCodecs = kVideoList;
        f.pfnCreate = FmtCreate;
        f.pfnWriteAudio = FmtWrite;
        f.pfnWriteVideo = FmtWrite;
        f.pfnClose = FmtClose;
        f.pfnSetAudioExtra = FmtSetAudioExtra;
        f.pfnSetVideoExtra = FmtSetVideoExtra;
    }
};

const Tables g_Tables;

#if defined(KXQ_FAULT_NO_TERMINATOR)
// The two encoders copied to the very end of a block, right before a page
// that cannot be read: the array has no terminator, and reading on faults.
const EncoderDesc* UnterminatedEncoders() {
    static const EncoderDesc* s_p = nullptr;
    if (s_p) return s_p;
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    uint8_t* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!base) return nullptr;
    VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(m);
    mprotect(base + page, page, PROT_NONE);
#endif
    EncoderDesc* d = reinterpret_cast<EncoderDesc*>(base + page - 2 * sizeof(EncoderDesc));
    std::memcpy(d, g_Tables.enc, 2 * sizeof(EncoderDesc));
    s_p = d;
    return s_p;
}
#endif

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) {
#if defined(KXQ_FAULT_NO_TERMINATOR)
    return UnterminatedEncoders();
#else
    return g_Tables.enc;
#endif
}

extern "C" VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Tables.fmt; }

// Settings: the video encoder takes crf=0..51, the formats title=any text;
// nothing else. The pending text is kept per thread. The faulty variants
// take every key (KXQ_FAULT_SETTINGS_ANY) or keep one state for the whole
// process and answer from it (KXQ_FAULT_SETTINGS_SHARED).
namespace {
#if defined(KXQ_FAULT_SETTINGS_SHARED)
volatile int g_PendingOk = 0;
#else
thread_local int g_PendingOk = 0;
#endif
}  // namespace

extern "C" VEXA_PLUGIN_EXPORT int32_t VEXA_CALL VexaPrepareSettings(int32_t nTarget, VexaFourCC, const char* pszSettings) {
    if (!pszSettings) {
        g_PendingOk = 0;
        return 1;
    }
#if defined(KXQ_FAULT_SETTINGS_ANY)
    (void)nTarget;
    return 1;
#else
    const char* eq = std::strchr(pszSettings, '=');
    if (!eq || std::strchr(pszSettings, '\n')) return 0;
    const std::string key(pszSettings, eq);
    const std::string value(eq + 1);
    bool ok = false;
    if (nTarget == VEXA_SETTINGS_VIDEO && key == "crf") {
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        ok = !value.empty() && *end == 0 && v >= 0 && v <= 51;
    } else if (nTarget == VEXA_SETTINGS_FORMAT && key == "title") {
        ok = true;
    }
    g_PendingOk = ok ? 1 : 0;
#if defined(KXQ_FAULT_SETTINGS_SHARED)
    // Long enough for another thread's clearing to land in between.
    for (volatile int i = 0; i < 2000; ++i) {
    }
#endif
    return g_PendingOk;
#endif
}
