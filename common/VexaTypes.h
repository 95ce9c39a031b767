/*
 * VexaTypes.h - records shared by hosts, the encoding manager and plug-ins.
 *
 * Every record here is a binary layout with fixed offsets: hosts, the
 * manager (Vexa_EncMgr.dll) and plug-ins are built apart from each other, so
 * nothing here may change size or move. Integers are 32-bit little-endian,
 * frame rates IEEE 754 doubles, texts fixed-width fields of 16-bit (UTF-16)
 * characters terminated inside their field.
 *
 * The sizes and offsets are checked at compile time. On the 32-bit Windows
 * target every layout is checked; on 64-bit builds (the native test build)
 * only the records without pointers keep their 32-bit layout.
 *
 * Plain C99 and C++; needs only the standard headers below.
 */
#ifndef VEXA_TYPES_H
#define VEXA_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* ---- Calling convention ------------------------------------------------ */

/* The platform's standard calling convention for system interfaces:
 * arguments pushed right to left, removed by the callee (stdcall on 32-bit
 * Windows). Every exported function and every plug-in callback uses it. */
#if defined(_WIN32) && !defined(_WIN64)
#define VEXA_CALL __stdcall
#else
#define VEXA_CALL
#endif

/* ---- Wide text --------------------------------------------------------- */

/* One UTF-16 code unit. wchar_t on Windows; a 16-bit type elsewhere so that
 * text fields keep their width on every platform. */
#if defined(_WIN32)
typedef wchar_t VexaChar;
#elif defined(__cplusplus)
typedef char16_t VexaChar;
#else
typedef uint16_t VexaChar;
#endif

/* A wide text literal of the platform's VexaChar type: VEXA_TEXT("abc").
 * Outside Windows it needs C11 or C++ (u"" literals). */
#if defined(_WIN32)
#define VEXA_TEXT_(s) L##s
#define VEXA_TEXT(s) VEXA_TEXT_(s)
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define VEXA_TEXT_(s) u##s
#define VEXA_TEXT(s) VEXA_TEXT_(s)
#endif

/* ---- Compile-time layout checks --------------------------------------- */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define VEXA_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEXA_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define VEXA_STATIC_ASSERT(cond, name) typedef char vexa_assert_##name[(cond) ? 1 : -1]
#endif

/* True on the 32-bit target, where pointers are 4 bytes and every layout
 * below holds byte for byte. */
#if defined(_WIN32) && !defined(_WIN64)
#define VEXA_LAYOUT_32 1
#else
#define VEXA_LAYOUT_32 0
#endif

/* ---- FourCC ------------------------------------------------------------ */

/* Four 8-bit characters, the first in the lowest byte; 0 means none. */
typedef uint32_t VexaFourCC;
#define VEXA_FOURCC(a, b, c, d)                                              \
    ((VexaFourCC)(uint8_t)(a) | ((VexaFourCC)(uint8_t)(b) << 8) |            \
     ((VexaFourCC)(uint8_t)(c) << 16) | ((VexaFourCC)(uint8_t)(d) << 24))

/* A value handed through the manager unread (close parameters, encoder extra
 * data). 32 bits on the 32-bit target; pointer-sized elsewhere so that
 * plug-ins may pass addresses in it. */
typedef uintptr_t VexaParam;

/* ---- Encoding parameters (EncParam, 112 bytes) ------------------------ */

/* Target video parameters: EncParam.video, 72 bytes at offset 0. */
typedef struct VideoParam {
    VexaFourCC dwFourCC;       /*  0 video encoder to use */
    int32_t    nWidth;         /*  4 target picture width, pixels */
    int32_t    nHeight;        /*  8 target picture height, pixels */
    uint32_t   dwReserved1;    /* 12 reserved */
    double     dFrameRate;     /* 16 target frames per second (0: the source's) */
    int32_t    nBitrate;       /* 24 target bit rate, bits per second */
    uint32_t   dwReserved2[2]; /* 28 reserved */
    int32_t    nAspectMode;    /* 36 0 fill, 2 16:9, 3 4:3, other: keep the source's */
    int32_t    nScaleMode;     /* 40 VEXA_SCALE_...; other values: draw nothing */
    uint32_t   dwReserved3[7]; /* 44 reserved */
} VideoParam;

/* VideoParam.nScaleMode. BILINEAR and NEAREST read two (one) source samples
 * per destination sample in each direction, so a shrinking picture aliases;
 * FILTERED filters over each destination sample's footprint in the source
 * (a cubic widened by the ratio, pixel-centre geometry) wherever a direction
 * shrinks, and is BILINEAR, byte for byte, where none does. Any other value
 * (3 included) leaves the canvas black. */
#define VEXA_SCALE_BILINEAR  0
#define VEXA_SCALE_NEAREST   1
#define VEXA_SCALE_BILINEAR2 2
#define VEXA_SCALE_FILTERED  16

/* Target audio parameters: EncParam.audio, 28 bytes at offset 72. */
typedef struct AudioParam {
    VexaFourCC dwFourCC;       /*  0 audio encoder to use */
    int32_t    nSampleRate;    /*  4 target sample rate, Hz */
    int32_t    nChannels;      /*  8 target channel count */
    int32_t    nBitrate;       /* 12 target bit rate, bits per second */
    uint32_t   dwReserved[2];  /* 16 reserved */
    int32_t    nBitsPerSample; /* 24 bits per sample the encoder receives */
} AudioParam;

/* What an output file is to contain. The manager copies the host's record
 * and hands pointers to its copy to the plug-ins, which may revise it. */
typedef struct EncParam {
    VideoParam video;          /*   0 */
    AudioParam audio;          /*  72 */
    int32_t    bNoVideo;       /* 100 nonzero: the file gets no video */
    int32_t    bNoAudio;       /* 104 nonzero: the file gets no audio */
    VexaFourCC dwFileFourCC;   /* 108 file format to write; must be nonzero */
} EncParam;

/* The video the host will deliver, 40 bytes. */
typedef struct VidInfo {
    int32_t  nWidth;           /*  0 width of the host's pictures */
    int32_t  nHeight;          /*  4 height of the host's pictures */
    double   dFrameRate;       /*  8 frames per second of the host's video */
    uint32_t dwReserved[6];    /* 16 reserved: copied, never read */
} VidInfo;

/* The audio the host will deliver; the manager reads these 12 bytes only. */
typedef struct AudInfo {
    int32_t samplerate;        /*  0 Hz */
    int32_t channels;          /*  4 interleaved channel count */
    int32_t bitspersample;     /*  8 must be 16 */
} AudInfo;

VEXA_STATIC_ASSERT(sizeof(VideoParam) == 72, VideoParam_size);
VEXA_STATIC_ASSERT(offsetof(VideoParam, dwFourCC) == 0, VideoParam_dwFourCC);
VEXA_STATIC_ASSERT(offsetof(VideoParam, nWidth) == 4, VideoParam_nWidth);
VEXA_STATIC_ASSERT(offsetof(VideoParam, nHeight) == 8, VideoParam_nHeight);
VEXA_STATIC_ASSERT(offsetof(VideoParam, dwReserved1) == 12, VideoParam_dwReserved1);
VEXA_STATIC_ASSERT(offsetof(VideoParam, dFrameRate) == 16, VideoParam_dFrameRate);
VEXA_STATIC_ASSERT(offsetof(VideoParam, nBitrate) == 24, VideoParam_nBitrate);
VEXA_STATIC_ASSERT(offsetof(VideoParam, dwReserved2) == 28, VideoParam_dwReserved2);
VEXA_STATIC_ASSERT(offsetof(VideoParam, nAspectMode) == 36, VideoParam_nAspectMode);
VEXA_STATIC_ASSERT(offsetof(VideoParam, nScaleMode) == 40, VideoParam_nScaleMode);
VEXA_STATIC_ASSERT(offsetof(VideoParam, dwReserved3) == 44, VideoParam_dwReserved3);
VEXA_STATIC_ASSERT(sizeof(AudioParam) == 28, AudioParam_size);
VEXA_STATIC_ASSERT(offsetof(AudioParam, nSampleRate) == 4, AudioParam_nSampleRate);
VEXA_STATIC_ASSERT(offsetof(AudioParam, nChannels) == 8, AudioParam_nChannels);
VEXA_STATIC_ASSERT(offsetof(AudioParam, nBitrate) == 12, AudioParam_nBitrate);
VEXA_STATIC_ASSERT(offsetof(AudioParam, dwReserved) == 16, AudioParam_dwReserved);
VEXA_STATIC_ASSERT(offsetof(AudioParam, nBitsPerSample) == 24, AudioParam_nBitsPerSample);
VEXA_STATIC_ASSERT(sizeof(EncParam) == 112, EncParam_size);
VEXA_STATIC_ASSERT(offsetof(EncParam, video) == 0, EncParam_video);
VEXA_STATIC_ASSERT(offsetof(EncParam, audio) == 72, EncParam_audio);
VEXA_STATIC_ASSERT(offsetof(EncParam, bNoVideo) == 100, EncParam_bNoVideo);
VEXA_STATIC_ASSERT(offsetof(EncParam, bNoAudio) == 104, EncParam_bNoAudio);
VEXA_STATIC_ASSERT(offsetof(EncParam, dwFileFourCC) == 108, EncParam_dwFileFourCC);
VEXA_STATIC_ASSERT(sizeof(VidInfo) == 40, VidInfo_size);
VEXA_STATIC_ASSERT(offsetof(VidInfo, nHeight) == 4, VidInfo_nHeight);
VEXA_STATIC_ASSERT(offsetof(VidInfo, dFrameRate) == 8, VidInfo_dFrameRate);
VEXA_STATIC_ASSERT(offsetof(VidInfo, dwReserved) == 16, VidInfo_dwReserved);
VEXA_STATIC_ASSERT(sizeof(AudInfo) == 12, AudInfo_size);
VEXA_STATIC_ASSERT(offsetof(AudInfo, channels) == 4, AudInfo_channels);
VEXA_STATIC_ASSERT(offsetof(AudInfo, bitspersample) == 8, AudInfo_bitspersample);
#if VEXA_LAYOUT_32
VEXA_STATIC_ASSERT(sizeof(VexaParam) == 4, VexaParam_size);
#endif

/* ---- Catalogue records handed to the host ----------------------------- */

/* One registered encoder, 388 bytes (the first 388 bytes of EncoderDesc). */
typedef struct EncoderInfo {
    VexaFourCC dwFourCC;           /*   0 0 only in the terminating record */
    VexaChar   szName[64];         /*   4 */
    VexaChar   szDescription[128]; /* 132 */
} EncoderInfo;

/* One file format that can take at least one registered encoder, 424 bytes
 * on the 32-bit target (the first 408 follow FileFormatDesc). */
typedef struct FileFormatInfo {
    VexaFourCC    dwFourCC;           /*   0 0 only in the terminating record */
    VexaChar      szShortName[10];    /*   4 */
    VexaChar      szName[64];         /*  24 */
    VexaChar      szDescription[128]; /* 152 */
    int32_t       nAudioEncoders;     /* 408 pointers set in ppAudioEncoders */
    int32_t       nVideoEncoders;     /* 412 pointers set in ppVideoEncoders */
    EncoderInfo** ppAudioEncoders;    /* 416 into the encoder catalogue, or null */
    EncoderInfo** ppVideoEncoders;    /* 420 likewise for video, or null */
} FileFormatInfo;

VEXA_STATIC_ASSERT(sizeof(EncoderInfo) == 388, EncoderInfo_size);
VEXA_STATIC_ASSERT(offsetof(EncoderInfo, szName) == 4, EncoderInfo_szName);
VEXA_STATIC_ASSERT(offsetof(EncoderInfo, szDescription) == 132, EncoderInfo_szDescription);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, szShortName) == 4, FileFormatInfo_szShortName);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, szName) == 24, FileFormatInfo_szName);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, szDescription) == 152, FileFormatInfo_szDescription);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, nAudioEncoders) == 408, FileFormatInfo_nAudioEncoders);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, nVideoEncoders) == 412, FileFormatInfo_nVideoEncoders);
#if VEXA_LAYOUT_32
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, ppAudioEncoders) == 416, FileFormatInfo_ppAudioEncoders);
VEXA_STATIC_ASSERT(offsetof(FileFormatInfo, ppVideoEncoders) == 420, FileFormatInfo_ppVideoEncoders);
VEXA_STATIC_ASSERT(sizeof(FileFormatInfo) == 424, FileFormatInfo_size);
#endif

#endif /* VEXA_TYPES_H */
