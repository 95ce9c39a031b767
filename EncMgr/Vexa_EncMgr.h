/*
 * Vexa_EncMgr.h - the host's interface to the encoding manager.
 *
 * Vexa_EncMgr.dll exports seven functions by ordinal only (no names in its
 * export table). Link with the import library (libVexa_EncMgr.dll.a), which
 * binds by ordinal, or load the DLL and bind with
 * GetProcAddress(h, MAKEINTRESOURCEA(QZORD_...)) through the pointer types
 * below. On the native (POSIX) build the same functions are exported by name.
 *
 * A host calls, in this order:
 *   QZInitPlugins                  scan "PlugIns" beside the library
 *   QZGetFormats                   read the catalogue (valid until the next
 *                                  QZInitPlugins or QZUninitPlugins)
 *   per output file: QZCreateFile, any interleaving of QZWriteAudio and
 *                    QZWriteVideo, then QZCloseFile exactly once
 *   QZUninitPlugins                only while no file is open
 *
 * Paths, records and buffers stay the host's: the library reads them during
 * the call and copies what it keeps. Failures give 0 or null and a line in
 * the log library (Vexa_Log.dll).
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
 * what the host will deliver, or are null. Returns null on failure. */
VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFile(const VexaChar* pszPath, const EncParam* pEncParam,
                                                 const VidInfo* pVidInfo, const AudInfo* pAudInfo);

/* 2. Close a file. dwParam1 and dwParam2 reach the file-format plug-in's
 * close callback unread. Returns a nonzero value (compare with 0 only), or 0
 * for a null handle. The handle is invalid afterwards. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZCloseFile(QZFILE hFile, VexaParam dwParam1,
                                                 VexaParam dwParam2);

/* 3. Write interleaved 16-bit PCM in the format AudInfo described. Returns
 * the file format's result, or 0. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteAudio(QZFILE hFile, const void* pData, int32_t nBytes);

/* 4. Write one planar 4:2:0 frame (Y, then the two chroma planes in the
 * order the file is to hold them) at the VidInfo size. Returns the result
 * of the last write, or 0 on failure or for a dropped frame. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteVideo(QZFILE hFile, const void* pFrame, int32_t nSize);

/* 5. (Re)scan the plug-in folder. Always returns 1. */
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZInitPlugins(void);

/* 6. Unload every plug-in and free the catalogue. */
VEXA_ENCMGR_IMPORT void VEXA_CALL QZUninitPlugins(void);

/* 7. The file-format catalogue: records up to one whose dwFourCC is 0, or
 * null while no file format is registered. */
VEXA_ENCMGR_IMPORT const FileFormatInfo* VEXA_CALL QZGetFormats(void);

/* Pointer types for binding by ordinal. */
typedef QZFILE (VEXA_CALL *PFN_QZCreateFile)(const VexaChar*, const EncParam*, const VidInfo*,
                                             const AudInfo*);
typedef int32_t (VEXA_CALL *PFN_QZCloseFile)(QZFILE, VexaParam, VexaParam);
typedef int32_t (VEXA_CALL *PFN_QZWriteAudio)(QZFILE, const void*, int32_t);
typedef int32_t (VEXA_CALL *PFN_QZWriteVideo)(QZFILE, const void*, int32_t);
typedef int32_t (VEXA_CALL *PFN_QZInitPlugins)(void);
typedef void (VEXA_CALL *PFN_QZUninitPlugins)(void);
typedef const FileFormatInfo* (VEXA_CALL *PFN_QZGetFormats)(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_ENCMGR_H */
