/*
 * VexaPlugin.h - the binary interface between Vexa_EncMgr.dll and its
 * plug-ins. This header (with VexaTypes.h beside it) is all a plug-in author
 * builds against.
 *
 * A plug-in is a dynamic library named "kx*.dll" (natively "kx*.so") in the
 * folder "PlugIns" beside the manager. It exports, by these exact names,
 * GetEncoders and/or GetFileFormats, and optionally VexaPrepareSettings
 * (per-file settings, below). Each returns a pointer to an array of
 * descriptors that ends with a descriptor whose dwFourCC is 0 (or null for
 * none). The manager copies the descriptors right after the call and keeps
 * no pointer to the array itself; the codec lists and callbacks that the
 * descriptors point to must stay valid while the plug-in is loaded.
 *
 * Calls for one output file, in order (the VexaPrepareSettings calls only
 * for a file that the host gave settings for that target):
 *   1. video (unless switched off): VexaPrepareSettings(VIDEO, text),
 *      encoder pfnReviseVideoParams, then, unless the format takes the
 *      codec direct, encoder pfnCreate; VexaPrepareSettings(VIDEO, null);
 *   2. audio (unless switched off): VexaPrepareSettings(AUDIO, text),
 *      pfnReviseAudioParams, then pfnCreate; VexaPrepareSettings(AUDIO, null);
 *   3. VexaPrepareSettings(FORMAT, text), file format pfnCreate,
 *      VexaPrepareSettings(FORMAT, null);
 *   4. writes, audio and video interleaved as the host delivers them:
 *      encoded stream: encoder pfnEncode, then format pfnWriteAudio/Video;
 *      direct stream: the format's write callback alone, nFlags 0;
 *   5. close: pfnGetAudioExtra + pfnSetAudioExtra, pfnGetVideoExtra +
 *      pfnSetVideoExtra, format pfnClose, video pfnDestroy, audio pfnDestroy.
 *
 * Every callback uses VEXA_CALL (stdcall on 32-bit Windows). Slots marked
 * "optional" may be null; the manager then leaves that call out. Pointers
 * handed to a callback are valid for that call only; neither side frees or
 * writes what the other hands it, except the EncParam copy that the revise
 * and create callbacks may change in place.
 *
 * Plain C99 and C++.
 */
#ifndef VEXA_PLUGIN_H
#define VEXA_PLUGIN_H

#include "VexaTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An instance handle: the opaque value a create callback returns for one
 * encoder or one open file. 0 means that no instance was made. 32 bits on
 * the 32-bit target; pointer-sized elsewhere. */
typedef uintptr_t VexaHandle;

/* Encoder kinds (EncoderDesc.nType). */
#define VEXA_ENCODER_AUDIO 0
#define VEXA_ENCODER_VIDEO 1

/* Output buffer sizes the manager hands to pfnEncode. */
#define VEXA_VIDEO_OUTBUF_SIZE 1048576
#define VEXA_AUDIO_OUTBUF_SIZE 262144

/* ---- Encoder callbacks ------------------------------------------------- */

/* Make an encoder instance. dwFourCC is the file's video.dwFourCC (or
 * audio.dwFourCC) after the revision; pEncParam the file's whole record,
 * for audio encoders too. Returns 0 when no instance was made. */
typedef VexaHandle (VEXA_CALL *VexaEncCreateFn)(VexaFourCC dwFourCC, EncParam* pEncParam);

/* Encode one buffer into pOutBuf (at most nOutCapacity bytes) and return
 * the count placed there. A video encoder gets pnVideoFlags (pointing to 0)
 * and pnAudioFlags null; an audio encoder the other way round. The value
 * left behind the flags pointer reaches the file format as nFlags. A count
 * from 0 to nOutCapacity reaches the file format's write as its nSize; a
 * count below 0 or above nOutCapacity is a failed encode: the format's write
 * is not called, the host's write returns 0 and the manager logs it once
 * per file and stream. (An encoder that writes past nOutCapacity cannot be
 * defended against in-process.) */
typedef int32_t (VEXA_CALL *VexaEncEncodeFn)(VexaHandle hEncoder, const void* pData,
                                             int32_t nSize, void* pOutBuf,
                                             int32_t nOutCapacity, uint32_t* pnVideoFlags,
                                             uint32_t* pnAudioFlags);

/* End an encoder instance; called after the file format's pfnClose. */
typedef int32_t (VEXA_CALL *VexaEncDestroyFn)(VexaHandle hEncoder);

/* Hand over two (audio) or four (video) values for the file format when the
 * file is closed; each pointed-to value is 0 before the call. */
typedef int32_t (VEXA_CALL *VexaEncGetAudioExtraFn)(VexaHandle hEncoder, VexaParam* pdwExtra1,
                                                    VexaParam* pdwExtra2);
typedef int32_t (VEXA_CALL *VexaEncGetVideoExtraFn)(VexaHandle hEncoder, VexaParam* pdwExtra1,
                                                    VexaParam* pdwExtra2, VexaParam* pdwExtra3,
                                                    VexaParam* pdwExtra4);

/* Check, and adjust in place, the target parameters. Nonzero accepts the
 * parameters as they stand after the call; 0 refuses the file. */
typedef int32_t (VEXA_CALL *VexaEncReviseAudioFn)(AudioParam* pAudioParam);
typedef int32_t (VEXA_CALL *VexaEncReviseVideoFn)(EncParam* pEncParam);

/* ---- File-format callbacks -------------------------------------------- */

/* Create the output file. pEncParam shows bNoVideo/bNoAudio as they stay
 * for the file: a stream whose flag is nonzero when this call returns (set
 * by the host, a missing codec list, an encoder's create or this call
 * itself) gets no write. Returns 0 when no file was created. */
typedef VexaHandle (VEXA_CALL *VexaFmtCreateFn)(const VexaChar* pszPath, EncParam* pEncParam);

/* Store one piece of audio or one video frame. The result goes back to the
 * host unchanged: nonzero success, 0 failure. */
typedef int32_t (VEXA_CALL *VexaFmtWriteFn)(VexaHandle hFormat, const void* pData,
                                            int32_t nSize, uint32_t nFlags);

/* Finish the file and end the instance. dwParam1 and dwParam2 are the host's
 * two close values (0, 0 when the manager closes on its own account). */
typedef int32_t (VEXA_CALL *VexaFmtCloseFn)(VexaHandle hFormat, VexaParam dwParam1,
                                            VexaParam dwParam2);

/* Receive the encoders' extra values, right before pfnClose. */
typedef int32_t (VEXA_CALL *VexaFmtSetAudioExtraFn)(VexaHandle hFormat, VexaParam dwExtra1,
                                                    VexaParam dwExtra2);
typedef int32_t (VEXA_CALL *VexaFmtSetVideoExtraFn)(VexaHandle hFormat, VexaParam dwExtra1,
                                                    VexaParam dwExtra2, VexaParam dwExtra3,
                                                    VexaParam dwExtra4);

/* ---- Descriptors -------------------------------------------------------- */

/* One encoder, 420 bytes on the 32-bit target. */
typedef struct EncoderDesc {
    VexaFourCC             dwFourCC;            /*   0 0 only in the terminator */
    VexaChar               szName[64];          /*   4 catalogue text */
    VexaChar               szDescription[128];  /* 132 catalogue text */
    int32_t                nType;               /* 388 VEXA_ENCODER_AUDIO or _VIDEO */
    VexaEncCreateFn        pfnCreate;           /* 392 */
    VexaEncEncodeFn        pfnEncode;           /* 396 */
    VexaEncDestroyFn       pfnDestroy;          /* 400 */
    VexaEncGetAudioExtraFn pfnGetAudioExtra;    /* 404 optional */
    VexaEncGetVideoExtraFn pfnGetVideoExtra;    /* 408 optional */
    VexaEncReviseAudioFn   pfnReviseAudioParams;/* 412 optional */
    VexaEncReviseVideoFn   pfnReviseVideoParams;/* 416 optional */
} EncoderDesc;

/* One entry of a file format's codec list, 8 bytes. A list ends with an
 * entry whose dwFourCC is 0. */
typedef struct CodecMapEntry {
    VexaFourCC dwFourCC;  /* 0 an encoder's code; 0 ends the list */
    int32_t    bDirect;   /* 4 nonzero: the format takes this codec's raw data itself */
} CodecMapEntry;

/* One file format, 440 bytes on the 32-bit target. A null codec list means
 * that files of this format never get that stream. */
typedef struct FileFormatDesc {
    VexaFourCC             dwFourCC;            /*   0 0 only in the terminator */
    VexaChar               szShortName[10];     /*   4 catalogue text */
    VexaChar               szName[64];          /*  24 catalogue text */
    VexaChar               szDescription[128];  /* 152 catalogue text */
    const CodecMapEntry*   pAudioCodecs;        /* 408 or null */
    const CodecMapEntry*   pVideoCodecs;        /* 412 or null */
    VexaFmtCreateFn        pfnCreate;           /* 416 */
    VexaFmtWriteFn         pfnWriteAudio;       /* 420 */
    VexaFmtWriteFn         pfnWriteVideo;       /* 424 */
    VexaFmtCloseFn         pfnClose;            /* 428 */
    VexaFmtSetAudioExtraFn pfnSetAudioExtra;    /* 432 optional */
    VexaFmtSetVideoExtraFn pfnSetVideoExtra;    /* 436 optional */
} FileFormatDesc;

VEXA_STATIC_ASSERT(sizeof(CodecMapEntry) == 8, CodecMapEntry_size);
VEXA_STATIC_ASSERT(offsetof(CodecMapEntry, bDirect) == 4, CodecMapEntry_bDirect);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, szName) == 4, EncoderDesc_szName);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, szDescription) == 132, EncoderDesc_szDescription);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, nType) == 388, EncoderDesc_nType);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, szShortName) == 4, FileFormatDesc_szShortName);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, szName) == 24, FileFormatDesc_szName);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, szDescription) == 152, FileFormatDesc_szDescription);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pAudioCodecs) == 408, FileFormatDesc_pAudioCodecs);
#if VEXA_LAYOUT_32
VEXA_STATIC_ASSERT(sizeof(VexaHandle) == 4, VexaHandle_size);
VEXA_STATIC_ASSERT(sizeof(EncoderDesc) == 420, EncoderDesc_size);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnCreate) == 392, EncoderDesc_pfnCreate);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnEncode) == 396, EncoderDesc_pfnEncode);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnDestroy) == 400, EncoderDesc_pfnDestroy);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnGetAudioExtra) == 404, EncoderDesc_pfnGetAudioExtra);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnGetVideoExtra) == 408, EncoderDesc_pfnGetVideoExtra);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnReviseAudioParams) == 412, EncoderDesc_pfnReviseAudio);
VEXA_STATIC_ASSERT(offsetof(EncoderDesc, pfnReviseVideoParams) == 416, EncoderDesc_pfnReviseVideo);
VEXA_STATIC_ASSERT(sizeof(FileFormatDesc) == 440, FileFormatDesc_size);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pVideoCodecs) == 412, FileFormatDesc_pVideoCodecs);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnCreate) == 416, FileFormatDesc_pfnCreate);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnWriteAudio) == 420, FileFormatDesc_pfnWriteAudio);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnWriteVideo) == 424, FileFormatDesc_pfnWriteVideo);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnClose) == 428, FileFormatDesc_pfnClose);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnSetAudioExtra) == 432, FileFormatDesc_pfnSetAudioExtra);
VEXA_STATIC_ASSERT(offsetof(FileFormatDesc, pfnSetVideoExtra) == 436, FileFormatDesc_pfnSetVideoExtra);
#endif

/* ---- The plug-in library's exports ------------------------------------ */

/* Found by name with GetProcAddress (dlsym natively). They take no
 * arguments, so stdcall and cdecl coincide; VEXA_PLUGIN_EXPORT gives them
 * plain, undecorated names on every compiler. */
typedef const EncoderDesc*    (VEXA_CALL *VexaGetEncodersFn)(void);
typedef const FileFormatDesc* (VEXA_CALL *VexaGetFileFormatsFn)(void);

/* ---- Per-file settings (optional export) --------------------------------
 *
 * int32_t VEXA_CALL VexaPrepareSettings(int32_t nTarget, VexaFourCC dwFourCC,
 *                                       const char* pszSettings);
 *
 * Found by this exact name; a plug-in without it works as before and is
 * never given settings (a file whose host gives settings to one of its
 * encoders or formats is refused by the manager, with a log line).
 *
 * nTarget says who the settings are for: VEXA_SETTINGS_VIDEO (the video
 * encoder dwFourCC), VEXA_SETTINGS_AUDIO (the audio encoder dwFourCC) or
 * VEXA_SETTINGS_FORMAT (the file format dwFourCC). pszSettings is UTF-8,
 * one "key=value" a line ('\n' between lines, no blank lines, no escaping:
 * a value runs to the end of its line), the keys with the host's first
 * segment taken off ("crf=18" for the host's "video.crf=18").
 *
 * When: on the thread that creates the file, right before that target's
 * revise and create calls (steps 1 to 3 above), and again with a null
 * pszSettings once that target's create call has returned, or when the
 * file is refused before it, to clear. Never for a file without settings
 * for that target.
 *
 * Returns 1 when every key and value is accepted; 0 when one is not: the
 * plug-in has then written one line naming the key and the value (through
 * the log it uses for its other refusals) and the manager refuses the file
 * without calling the target's revise or create. The clearing call's result
 * is not used. An encoder whose create makes no instance for a file with
 * settings for it refuses the file (without settings the stream is switched
 * off, as always): check what can fail here, not in the create.
 *
 * The plug-in keeps the pending settings per thread (and per target): two
 * files created at once on two threads each get their own. The text is
 * valid during the call only; the plug-in copies what it keeps. */
#define VEXA_SETTINGS_VIDEO  1
#define VEXA_SETTINGS_AUDIO  2
#define VEXA_SETTINGS_FORMAT 3

typedef int32_t (VEXA_CALL *VexaPrepareSettingsFn)(int32_t nTarget, VexaFourCC dwFourCC,
                                                   const char* pszSettings);

#if defined(_WIN32)
#define VEXA_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define VEXA_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define VEXA_PLUGIN_EXPORT
#endif

/* Declarations for a plug-in that defines them, e.g.
 *   VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) { return g_Encoders; } */
VEXA_PLUGIN_EXPORT const EncoderDesc*    GetEncoders(void);
VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void);
/* Optional. Its stdcall name is decorated on 32-bit Windows
 * (_VexaPrepareSettings@12): link with -Wl,--kill-at, as the bundled
 * plug-ins do, or list it in a .def file, so that it is exported by this
 * plain name. */
VEXA_PLUGIN_EXPORT int32_t VEXA_CALL VexaPrepareSettings(int32_t nTarget, VexaFourCC dwFourCC,
                                                         const char* pszSettings);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_PLUGIN_H */
