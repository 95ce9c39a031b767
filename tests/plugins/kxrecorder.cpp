// A plug-in library for tests: two audio encoders, one video encoder and one
// file format whose callbacks record every call, with its arguments, into a
// log in this library's memory (RecorderGetLog). It reads and writes the
// parameter record by byte offset, not by field name, so that a host whose
// record layout drifted would show it.
//
// Encoders: "RVID" (video), "RAUD" (audio), "RPCM" (audio, which the format
// takes direct). Format: "RFMT", video list {RVID}, audio list {RAUD, RPCM
// direct}. Encoding copies at most 16 bytes of the input, last byte first.
#include <cstring>
#include <initializer_list>

#include "RecorderLog.h"
#include "VexaPlugin.h"

namespace {

// Gives a host static descriptor tables whose callbacks log each call before they change anything
// or return a fixed result. Add appends the entry to the shared g_log, and callbacks that receive
// a buffer or parameter record pass the entry on to Keep for a copy of the bytes. The encoder
// callbacks are templates on the four-character code, so each encoder has its own set and the log
// can name the owner. Build fills the tables on the first call to GetEncoders or GetFileFormats,
// in either order.
const VexaFourCC kRVID = VEXA_FOURCC('R', 'V', 'I', 'D');
const VexaFourCC kRAUD = VEXA_FOURCC('R', 'A', 'U', 'D');
const VexaFourCC kRPCM = VEXA_FOURCC('R', 'P', 'C', 'M');
const VexaFourCC kRFMT = VEXA_FOURCC('R', 'F', 'M', 'T');

RecorderLog g_log;
// Every created file takes the next number, 0x5301 and then 0x5302, so entries of different files
// can be told apart. An encoder returns the same handle each time.
VexaHandle g_nextFormat = 0x5301;

// Only the address is logged, for comparison; what it points to may be gone when the log is read.
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Sign-extends to pointer width, so a logged -1 is all ones and still gives -1 when cast back to
// int32_t.
uintptr_t S(int32_t v) { return static_cast<uintptr_t>(static_cast<intptr_t>(v)); }

// nTotal counts every call but nCalls only the stored ones, so a difference between them shows
// that the log filled up. The result is never null, so callers write to it unchecked.
RecorderCall* Add(uint32_t nFn, uint32_t dwOwner, std::initializer_list<uintptr_t> args) {
    ++g_log.nTotal;
    static RecorderCall s_spare;  // takes the calls beyond the log's capacity
    RecorderCall* c = g_log.nCalls < kRecMaxCalls ? &g_log.calls[g_log.nCalls++] : &s_spare;
    // The spare entry is reused, so it must lose its old contents. FmtCreate also relies on these
    // zeros to end its text.
    std::memset(c, 0, sizeof *c);
    c->nFn = nFn;
    c->dwOwner = dwOwner;
    // Arguments beyond kRecMaxArgs are dropped.
    for (uintptr_t a : args)
        if (c->nArgs < kRecMaxArgs) c->args[c->nArgs++] = a;
    return c;
}

// Clamps the length to kRecMaxBytes. A null p leaves the bytes zero as Add set them, while nBytes
// still gets the clamped length.
void Keep(RecorderCall* c, const void* p, size_t n) {
    if (n > kRecMaxBytes) n = kRecMaxBytes;
    if (p && n) std::memcpy(c->bytes, p, n);
    c->nBytes = static_cast<uint32_t>(n);
}

// memcpy allows any offset, with no demand on alignment or on the type of the record.
void Put32(void* base, size_t offset, int32_t v) { std::memcpy(static_cast<uint8_t*>(base) + offset, &v, 4); }

// ---- Encoders ---------------------------------------------------------------

template <VexaFourCC Code, VexaHandle Instance>
VexaHandle VEXA_CALL EncCreate(VexaFourCC dwFourCC, EncParam* p) {
    // Copies the first 112 bytes at the time of the call, so later changes by the host do not
    // alter the entry.
    Keep(Add(REC_ENC_CREATE, Code, {dwFourCC, U(p)}), p, 112);
    return Instance;
}

template <VexaFourCC Code>
int32_t VEXA_CALL EncEncode(VexaHandle h, const void* pData, int32_t nSize, void* pOut, int32_t nCap,
                            uint32_t* pnVideoFlags, uint32_t* pnAudioFlags) {
    // The video flags win when both pointers are given; 0xDEAD is logged when neither is.
    uint32_t* pFlags = pnVideoFlags ? pnVideoFlags : pnAudioFlags;
    // Must come before the flags are overwritten below, because the last argument is the value the
    // host passed in.
    Add(REC_ENC_ENCODE, Code,
        {h, U(pData), S(nSize), U(pOut), S(nCap), U(pnVideoFlags), U(pnAudioFlags), pFlags ? *pFlags : 0xDEADu});
    int32_t n = nSize < 16 ? nSize : 16;
    if (n > nCap) n = nCap;
    const uint8_t* in = static_cast<const uint8_t*>(pData);
    uint8_t* out = static_cast<uint8_t*>(pOut);
    // With 20 input bytes and enough room n is 16, so out[0] is in[19] and out[15] is in[4]. A
    // size of zero or less copies nothing.
    for (int32_t i = 0; i < n; ++i) out[i] = in[nSize - 1 - i];
    if (pnVideoFlags) *pnVideoFlags = 0x10;
    if (pnAudioFlags) *pnAudioFlags = 0x20;
    return n;
}

// There is nothing to free, since the handle is a constant; a repeated destroy just adds another
// entry.
template <VexaFourCC Code>
int32_t VEXA_CALL EncDestroy(VexaHandle h) {
    Add(REC_ENC_DESTROY, Code, {h});
    return 1;
}

template <VexaFourCC Code>
int32_t VEXA_CALL EncGetAudioExtra(VexaHandle h, VexaParam* p1, VexaParam* p2) {
    // Logs the values found behind the pointers, not the addresses, before they are replaced. Both
    // pointers must be valid.
    Add(REC_ENC_GET_AUDIO_EXTRA, Code, {h, *p1, *p2});
    *p1 = 0xA1;
    *p2 = 0xA2;
    return 1;
}

template <VexaFourCC Code>
int32_t VEXA_CALL EncGetVideoExtra(VexaHandle h, VexaParam* p1, VexaParam* p2, VexaParam* p3, VexaParam* p4) {
    Add(REC_ENC_GET_VIDEO_EXTRA, Code, {h, *p1, *p2, *p3, *p4});
    *p1 = 0xB1;
    *p2 = 0xB2;
    *p3 = 0xB3;
    *p4 = 0xB4;
    return 1;
}

// Accepts, after setting the channel count (offset 8 of the sub-record) to 1.
template <VexaFourCC Code>
int32_t VEXA_CALL EncReviseAudio(AudioParam* p) {
    // The copy is taken before Put32, so the log holds the host's channel count and the host's
    // record holds the revised one.
    Keep(Add(REC_ENC_REVISE_AUDIO, Code, {U(p)}), p, 28);
    Put32(p, 8, 1);
    return 1;
}

// Accepts, after setting the video bit rate (offset 24) to 500000.
template <VexaFourCC Code>
int32_t VEXA_CALL EncReviseVideo(EncParam* p) {
    Keep(Add(REC_ENC_REVISE_VIDEO, Code, {U(p)}), p, 112);
    Put32(p, 24, 500000);
    return 1;
}

// ---- File format --------------------------------------------------------------

VexaHandle VEXA_CALL FmtCreate(const VexaChar* pszPath, EncParam* p) {
    RecorderCall* c = Add(REC_FMT_CREATE, kRFMT, {U(pszPath), U(p)});
    Keep(c, p, 112);
    // Stops one short of kRecMaxText, so a longer path is cut and still ends in a zero.
    for (int i = 0; i + 1 < kRecMaxText && pszPath[i]; ++i) c->szText[i] = pszPath[i];
    return g_nextFormat++;
}

int32_t VEXA_CALL FmtWriteAudio(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    // A negative size is logged as passed but copies no bytes; cast directly to size_t it would
    // become a huge length.
    Keep(Add(REC_FMT_WRITE_AUDIO, kRFMT, {h, U(pData), S(nSize), nFlags}), pData,
         nSize > 0 ? static_cast<size_t>(nSize) : 0);
    // The offset differs from the one for video: 48 bytes give 1048 here and 2048 there, so a
    // result shows which callback produced it.
    return nSize + 1000;
}

int32_t VEXA_CALL FmtWriteVideo(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    Keep(Add(REC_FMT_WRITE_VIDEO, kRFMT, {h, U(pData), S(nSize), nFlags}), pData,
         nSize > 0 ? static_cast<size_t>(nSize) : 0);
    return nSize + 2000;
}

int32_t VEXA_CALL FmtClose(VexaHandle h, VexaParam p1, VexaParam p2) {
    Add(REC_FMT_CLOSE, kRFMT, {h, p1, p2});
    return 1;
}

int32_t VEXA_CALL FmtSetAudioExtra(VexaHandle h, VexaParam e1, VexaParam e2) {
    Add(REC_FMT_SET_AUDIO_EXTRA, kRFMT, {h, e1, e2});
    return 1;
}

int32_t VEXA_CALL FmtSetVideoExtra(VexaHandle h, VexaParam e1, VexaParam e2, VexaParam e3, VexaParam e4) {
    Add(REC_FMT_SET_VIDEO_EXTRA, kRFMT, {h, e1, e2, e3, e4});
    return 1;
}

// ---- Descriptors ------------------------------------------------------------

template <size_t N>
void SetText(VexaChar (&dst)[N], const VexaChar* src) {
    // N is deduced from the array, so the bound always fits the field: one of 10 characters takes
    // at most 9 and the terminator.
    size_t i = 0;
    for (; i + 1 < N && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// Fills both the audio and the video slots whatever nType says, so a call to a slot of the other
// kind is logged too.
template <VexaFourCC Code, VexaHandle Instance>
void FillEncoder(EncoderDesc& d, int32_t nType, const VexaChar* name) {
    std::memset(&d, 0, sizeof d);
    d.dwFourCC = Code;
    SetText(d.szName, name);
    SetText(d.szDescription, VEXA_TEXT("Records every call"));
    d.nType = nType;
    d.pfnCreate = &EncCreate<Code, Instance>;
    d.pfnEncode = &EncEncode<Code>;
    d.pfnDestroy = &EncDestroy<Code>;
    d.pfnGetAudioExtra = &EncGetAudioExtra<Code>;
    d.pfnGetVideoExtra = &EncGetVideoExtra<Code>;
    d.pfnReviseAudioParams = &EncReviseAudio<Code>;
    d.pfnReviseVideoParams = &EncReviseVideo<Code>;
}

// The zero entry ends the list.
const CodecMapEntry kVideoCodecs[] = {{kRVID, 0}, {0, 0}};
const CodecMapEntry kAudioCodecs[] = {{kRAUD, 0}, {kRPCM, 1}, {0, 0}};

// One element more than is filled; the zeroed last one ends the table.
EncoderDesc g_encoders[4];
FileFormatDesc g_formats[2];
bool g_built = false;

// Later calls return at once, so descriptors the host already holds are not cleared and rewritten
// under it.
void Build() {
    if (g_built) return;
    FillEncoder<kRVID, 0x5101>(g_encoders[0], VEXA_ENCODER_VIDEO, VEXA_TEXT("Recorder video"));
    FillEncoder<kRAUD, 0x5202>(g_encoders[1], VEXA_ENCODER_AUDIO, VEXA_TEXT("Recorder audio"));
    FillEncoder<kRPCM, 0x5203>(g_encoders[2], VEXA_ENCODER_AUDIO, VEXA_TEXT("Recorder PCM"));
    std::memset(&g_encoders[3], 0, sizeof g_encoders[3]);
    std::memset(g_formats, 0, sizeof g_formats);
    FileFormatDesc& f = g_formats[0];
    f.dwFourCC = kRFMT;
    SetText(f.szShortName, VEXA_TEXT("rec"));
    SetText(f.szName, VEXA_TEXT("Recorder file"));
    SetText(f.szDescription, VEXA_TEXT("Records every call"));
    f.pAudioCodecs = kAudioCodecs;
    f.pVideoCodecs = kVideoCodecs;
    f.pfnCreate = &FmtCreate;
    f.pfnWriteAudio = &FmtWriteAudio;
    f.pfnWriteVideo = &FmtWriteVideo;
    f.pfnClose = &FmtClose;
    f.pfnSetAudioExtra = &FmtSetAudioExtra;
    f.pfnSetVideoExtra = &FmtSetVideoExtra;
    g_built = true;
}

}  // namespace

extern "C" {

VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) {
    Build();
    return g_encoders;
}

VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) {
    Build();
    return g_formats;
}

VEXA_PLUGIN_EXPORT RecorderLog* RecorderGetLog(void);
// Hands out the live log, not a copy: later calls keep adding to what the caller sees.
VEXA_PLUGIN_EXPORT RecorderLog* RecorderGetLog(void) { return &g_log; }

}  // extern "C"
