/*
 * Vexa_EncMgr.h - the host's interface to the encoding manager.
 *
 * Vexa_EncMgr.dll exports eight functions by ordinal only (no names in its
 * export table): the original seven, and QZCreateFileWithSettings (8),
 * which adds a per-file settings text to QZCreateFile. Link with the import library (libVexa_EncMgr.dll.a), which
 * binds by ordinal, or load the DLL and bind with
 * GetProcAddress(h, MAKEINTRESOURCEA(QZORD_...)) through the pointer types
 * below. On the native (POSIX) build the same functions are exported by name.
 *
 * A host calls, in this order:
 *   QZInitPlugins                  scan "PlugIns" beside the library
 *   QZGetFormats                   read the catalogue (valid until the next
 *                                  QZInitPlugins or QZUninitPlugins)
 *   per output file: QZCreateFile (or QZCreateFileWithSettings), any interleaving of QZWriteAudio and
 *                    QZWriteVideo, then QZCloseFile exactly once
 *   QZUninitPlugins                only while no file is open
 *
 * Paths, records and buffers stay the host's: the library reads them during
 * the call and copies what it keeps. Failures give 0 or null and a line in
 * the log library (Vexa_Log.dll). Nothing is thrown into the host: a call
 * that runs out of memory returns 0 or null with a log line and leaves the
 * file usable (a write that failed so has written nothing; later writes and
 * the close work).
 *
 * The host's part of the contract, which the library cannot check:
 *   - a handle is closed exactly once; closing it twice, or using it after
 *     QZCloseFile, is undefined;
 *   - QZUninitPlugins (and a repeated QZInitPlugins) only while no file is
 *     open: open files call code in the plug-ins that these unload;
 *   - frames and buffers are as long as the sizes given (a video size of 0
 *     promises a whole frame);
 *   - plug-ins run in the host's process: one that writes past the buffers
 *     it is given, or crashes, cannot be defended against.
 *   - a write that scales pictures uses about 192 KiB of the calling
 *     thread's stack (column maps and row caches of the scaler); the usual
 *     1 MiB thread stacks are plenty, threads made with much smaller stacks
 *     are not.
 *
 * Plain C99 and C++.
 */
#ifndef VEXA_ENCMGR_H
#define VEXA_ENCMGR_H

#include "VexaTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open output file; null stands for no file. */
typedef struct QZFileObject* QZFILE;

/* Export ordinals. */
#define QZORD_CreateFile     1
#define QZORD_CloseFile      2
#define QZORD_WriteAudio     3
#define QZORD_WriteVideo     4
#define QZORD_InitPlugins    5
#define QZORD_UninitPlugins  6
#define QZORD_GetFormats     7
#define QZORD_CreateFileWithSettings 8

#if defined(VEXA_ENCMGR_BUILD)
#if defined(_WIN32)
#define VEXA_ENCMGR_IMPORT
#else
#define VEXA_ENCMGR_IMPORT __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define VEXA_ENCMGR_IMPORT __declspec(dllimport)
#else
#define VEXA_ENCMGR_IMPORT
#endif

/* 1. Open an output file. pEncParam names the file format (dwFileFourCC,
 * nonzero), the encoders and the targets; pVidInfo and pAudInfo describe
 * what the host will deliver, or are null. Returns null on failure, among
 * others (each with its log line) when audio is converted and the host's or
 * the target's sample rate (after the encoder's revision) lies outside
 * 1000 ... 768000 Hz, or its channel counts (the host's, and the target's
 * after the encoder's revision) are a pair the converter does not take, or
 * when both frame rates are positive and the target is more than 10000
 * times the source (more than 10000 writes per frame).
 *
 * Audio channels, host's to target's: equal counts from 1 to 8 have each
 * channel's rate converted; 1 to 2 takes the one channel for both; 2 to 1
 * averages; 3 to 8 channels mix down to 2 or 1 with the ITU-R BS.775
 * coefficients, in the channel order of WAVE_FORMAT_EXTENSIBLE's default
 * masks: 3 = L R C, 4 = L R BL BR, 5 = L R C BL BR, 6 = L R C LFE BL BR
 * (5.1), 7 = L R C LFE BC SL SR (6.1), 8 = L R C LFE BL BR SL SR (7.1).
 * Left = L + 0.7071 (C + each left surround and back) + 0.5 BC, right
 * likewise, LFE left out; one channel = 0.7071 (left + right); a mix louder
 * than full scale saturates. Every other pair (1 to 3 ... 8, 2 to 3 ... 8,
 * 3 to 4, fewer channels than 1 or more than 8) is refused: "cannot convert
 * 2ch to 5ch". So an encoder that revises 5.1 to two channels gets the
 * host's 5.1 mixed down. */
VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFile(const VexaChar* pszPath, const EncParam* pEncParam,
                                                 const VidInfo* pVidInfo, const AudInfo* pAudInfo);

/* 2. Close a file. dwParam1 and dwParam2 reach the file-format plug-in's
 * close callback unread. Returns a nonzero value (compare with 0 only), or 0
 * for a null handle. The handle is invalid afterwards. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZCloseFile(QZFILE hFile, VexaParam dwParam1,
                                                 VexaParam dwParam2);

/* 3. Write interleaved 16-bit PCM in the format AudInfo described. Returns
 * the file format's result, or 0 (also for a buffer that converts to no
 * sample yet, which is no failure).
 *
 * Conversion works buffer by buffer: each buffer's output is stretched to
 * end exactly on its last input sample, so the output depends on how the
 * host cuts its audio. For seamless output (no timing jitter between
 * buffers) feed buffers whose frame count is a whole multiple of
 * S / gcd(S, T), S and T the host's and the target's sample rates: such a
 * buffer makes a whole number of output frames (48000 to 44100: multiples
 * of 160 frames; 44100 to 48000: 147; 48000 to 8000: 6).
 *
 * A buffer whose converted output would exceed 262144 samples is converted
 * in pieces of whole input frames, each handed to the file format as it is
 * made (the result is then 0 when any piece failed); memory per file stays
 * bounded whatever the buffer size. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteAudio(QZFILE hFile, const void* pData, int32_t nBytes);

/* 4. Write one planar 4:2:0 frame (Y, then the two chroma planes in the
 * order the file is to hold them) at the VidInfo size. Returns the result
 * of the last write, or 0 for a dropped frame and on failure: a repeated
 * frame fails when any of its writes failed. nSize 0 means "not given" (the
 * frame is trusted to be whole); when frames are scaled, a nonzero nSize
 * below the VidInfo picture (Y plus two chroma planes) is refused with 0
 * and nothing is read (logged once per file). */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteVideo(QZFILE hFile, const void* pFrame, int32_t nSize);

/* 5. (Re)scan the plug-in folder. Returns 1; 0 only when the scan ran out
 * of memory, which leaves no plug-in loaded and the catalogue null. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZInitPlugins(void);

/* 6. Unload every plug-in and free the catalogue. */
VEXA_ENCMGR_IMPORT void VEXA_CALL QZUninitPlugins(void);

/* 7. The file-format catalogue: records up to one whose dwFourCC is 0, or
 * null while no file format is registered. */
VEXA_ENCMGR_IMPORT const FileFormatInfo* VEXA_CALL QZGetFormats(void);

/* 8. QZCreateFile with a per-file settings text, which steers the encoders
 * and the file format of this one file. A null or empty pszSettings (or one
 * of blank lines only) behaves exactly as QZCreateFile: the same calls to
 * the plug-ins and byte-identical files.
 *
 * The text: UTF-8, one "key=value" pair a line ('\n' or "\r\n"), blank
 * lines ignored, no escaping (the value runs to the end of its line and may
 * hold '=', ':' and ';'). The key's first segment names who takes it:
 *   video.KEY   the video encoder  (video.crf=18, video.keyint=50, ...)
 *   audio.KEY   the audio encoder  (audio.quality=2, audio.bitrate=128000)
 *   format.KEY  the file format    (format.title=..., format.audio.language=eng)
 * Each plug-in gets its own keys with the first segment removed and checks
 * every key and value. The file is refused (null, with a log line that
 * names the key and the value) for a key with another first segment, a key
 * for a stream the file does not have, a key or a value the plug-in does
 * not take, and settings for a plug-in that takes none. The vocabulary of
 * the bundled plug-ins is listed in README.md. The text is read during the
 * call only. Files created at once on different threads each get their own
 * settings. */
VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFileWithSettings(const VexaChar* pszPath, const EncParam* pEncParam,
                                                             const VidInfo* pVidInfo, const AudInfo* pAudInfo,
                                                             const char* pszSettings);

/* Pointer types for binding by ordinal. */
typedef QZFILE (VEXA_CALL *PFN_QZCreateFile)(const VexaChar*, const EncParam*, const VidInfo*,
                                             const AudInfo*);
typedef int32_t (VEXA_CALL *PFN_QZCloseFile)(QZFILE, VexaParam, VexaParam);
typedef int32_t (VEXA_CALL *PFN_QZWriteAudio)(QZFILE, const void*, int32_t);
typedef int32_t (VEXA_CALL *PFN_QZWriteVideo)(QZFILE, const void*, int32_t);
typedef int32_t (VEXA_CALL *PFN_QZInitPlugins)(void);
typedef void (VEXA_CALL *PFN_QZUninitPlugins)(void);
typedef const FileFormatInfo* (VEXA_CALL *PFN_QZGetFormats)(void);
typedef QZFILE (VEXA_CALL *PFN_QZCreateFileWithSettings)(const VexaChar*, const EncParam*, const VidInfo*,
                                                         const AudInfo*, const char*);
/* The same type under the name the settings channel's users agreed on. */
typedef PFN_QZCreateFileWithSettings QZCreateFileWithSettingsFn;

#ifdef __cplusplus
}
#endif

#endif /* VEXA_ENCMGR_H */
