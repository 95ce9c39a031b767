/*
 * kxpcm8 - an example plug-in: an audio encoder "PCM8" that turns the
 * manager's 16-bit PCM into unsigned 8-bit PCM, and a file format "U8  "
 * that stores those bytes as they come (a headerless .u8 file; FFmpeg reads
 * it with -f u8 -ar RATE -ac CHANNELS). Plain C, built only on VexaPlugin.h.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VexaPlugin.h"

#define FOURCC_PCM8 VEXA_FOURCC('P', 'C', 'M', '8')
#define FOURCC_U8   VEXA_FOURCC('U', '8', ' ', ' ')

/* ---- Encoder ---------------------------------------------------------- */

typedef struct Pcm8Encoder {
    int32_t nChannels;
} Pcm8Encoder;

/* 16-bit input (0 is taken as 16), 1 to 8 channels, 1 Hz to 384 kHz. */
static int32_t VEXA_CALL Pcm8Revise(AudioParam* p) {
    if (!p) return 0;
    if (p->nBitsPerSample == 0) p->nBitsPerSample = 16;
    if (p->nBitsPerSample != 16) return 0;
    if (p->nSampleRate < 1 || p->nSampleRate > 384000) return 0;
    if (p->nChannels < 1 || p->nChannels > 8) return 0;
    p->nBitrate = p->nSampleRate * p->nChannels * 8;
    return 1;
}

static VexaHandle VEXA_CALL Pcm8Create(VexaFourCC dwFourCC, EncParam* pEncParam) {
    Pcm8Encoder* e;
    (void)dwFourCC;
    /* The revised parameters, checked again: a host may skip the revision. */
    if (!pEncParam || !Pcm8Revise(&pEncParam->audio)) return 0;
    e = (Pcm8Encoder*)malloc(sizeof *e);
    if (!e) return 0;
    e->nChannels = pEncParam->audio.nChannels;
    return (VexaHandle)e;
}

/* One output byte per 16-bit sample: the high byte with its sign bit
 * flipped, i.e. (s + 32768) >> 8. Input that is not whole sample frames, or
 * that would not fit, gives 0 bytes. */
static int32_t VEXA_CALL Pcm8Encode(VexaHandle hEncoder, const void* pData, int32_t nSize,
                                    void* pOutBuf, int32_t nOutCapacity, uint32_t* pnVideoFlags,
                                    uint32_t* pnAudioFlags) {
    const Pcm8Encoder* e = (const Pcm8Encoder*)hEncoder;
    const uint8_t* in = (const uint8_t*)pData;
    uint8_t* out = (uint8_t*)pOutBuf;
    int32_t n, i;
    (void)pnVideoFlags;
    if (!e || !in || !out || nSize <= 0 || nSize % (2 * e->nChannels) != 0) return 0;
    n = nSize / 2;
    if (n > nOutCapacity) return 0;
    for (i = 0; i < n; ++i) out[i] = (uint8_t)(in[2 * i + 1] ^ 0x80u);
    if (pnAudioFlags) *pnAudioFlags = 0;
    return n;
}

static int32_t VEXA_CALL Pcm8Destroy(VexaHandle hEncoder) {
    free((Pcm8Encoder*)hEncoder);
    return 1;
}

/* ---- File format ------------------------------------------------------ */

typedef struct U8File {
    FILE* f;
} U8File;

/* Opens the path (UTF-16): _wfopen on Windows, UTF-8 for fopen elsewhere. */
static FILE* OpenForWriting(const VexaChar* path) {
#if defined(_WIN32)
    return _wfopen(path, L"wb");
#else
    char utf8[4096];
    size_t o = 0, i;
    for (i = 0; path[i]; ++i) {
        uint32_t c = path[i];
        if (c >= 0xD800 && c < 0xDC00 && path[i + 1] >= 0xDC00 && path[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(path[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            return NULL;
        }
        if (o + 5 > sizeof utf8) return NULL;
        if (c < 0x80) {
            utf8[o++] = (char)c;
        } else if (c < 0x800) {
            utf8[o++] = (char)(0xC0 | (c >> 6));
            utf8[o++] = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8[o++] = (char)(0xE0 | (c >> 12));
            utf8[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
            utf8[o++] = (char)(0x80 | (c & 0x3F));
        } else {
            utf8[o++] = (char)(0xF0 | (c >> 18));
            utf8[o++] = (char)(0x80 | ((c >> 12) & 0x3F));
            utf8[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
            utf8[o++] = (char)(0x80 | (c & 0x3F));
        }
    }
    utf8[o] = 0;
    return fopen(utf8, "wb");
#endif
}

static VexaHandle VEXA_CALL U8Create(const VexaChar* pszPath, EncParam* pEncParam) {
    U8File* u;
    if (!pszPath || !pEncParam) return 0;
    u = (U8File*)malloc(sizeof *u);
    if (!u) return 0;
    u->f = OpenForWriting(pszPath);
    if (!u->f) {
        free(u);
        return 0;
    }
    return (VexaHandle)u;
}

static int32_t VEXA_CALL U8WriteAudio(VexaHandle hFormat, const void* pData, int32_t nSize,
                                      uint32_t nFlags) {
    U8File* u = (U8File*)hFormat;
    (void)nFlags;
    if (!u || !pData || nSize <= 0) return 0;
    return fwrite(pData, 1, (size_t)nSize, u->f) == (size_t)nSize ? 1 : 0;
}

/* The format has no video list, so the manager never calls this. */
static int32_t VEXA_CALL U8WriteVideo(VexaHandle hFormat, const void* pData, int32_t nSize,
                                      uint32_t nFlags) {
    (void)hFormat; (void)pData; (void)nSize; (void)nFlags;
    return 0;
}

static int32_t VEXA_CALL U8Close(VexaHandle hFormat, VexaParam dwParam1, VexaParam dwParam2) {
    U8File* u = (U8File*)hFormat;
    int ok;
    (void)dwParam1; (void)dwParam2;
    if (!u) return 0;
    ok = fclose(u->f) == 0;
    free(u);
    return ok ? 1 : 0;
}

/* ---- Descriptor tables ------------------------------------------------ */

/* Each array ends with an all-zero entry (dwFourCC 0). */
static const EncoderDesc g_Encoders[] = {
    {.dwFourCC = FOURCC_PCM8,
     .szName = VEXA_TEXT("PCM 8-bit"),
     .szDescription = VEXA_TEXT("Unsigned 8-bit PCM from the manager's 16-bit samples"),
     .nType = VEXA_ENCODER_AUDIO,
     .pfnCreate = Pcm8Create,
     .pfnEncode = Pcm8Encode,
     .pfnDestroy = Pcm8Destroy,
     .pfnReviseAudioParams = Pcm8Revise},
    {0},
};

static const CodecMapEntry g_AudioCodecs[] = {{FOURCC_PCM8, 0}, {0, 0}};

static const FileFormatDesc g_Formats[] = {
    {.dwFourCC = FOURCC_U8,
     .szShortName = VEXA_TEXT("u8"),
     .szName = VEXA_TEXT("Raw unsigned 8-bit PCM"),
     .szDescription = VEXA_TEXT("Headerless 8-bit audio (.u8): the PCM8 encoder's bytes as they come"),
     .pAudioCodecs = g_AudioCodecs,
     .pVideoCodecs = NULL, /* no video in this format */
     .pfnCreate = U8Create,
     .pfnWriteAudio = U8WriteAudio,
     .pfnWriteVideo = U8WriteVideo,
     .pfnClose = U8Close},
    {0},
};

VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) { return g_Encoders; }
VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Formats; }
