/*
 * RecorderLog.h - the call log of the recording test plug-in (kxrecorder).
 * The plug-in appends one RecorderCall per callback to a RecorderLog in its
 * own memory; the test reads it through the exported RecorderGetLog.
 */
#ifndef VEXA_TEST_RECORDER_LOG_H
#define VEXA_TEST_RECORDER_LOG_H

#include <stdint.h>

#include "VexaTypes.h"

enum {
    kRecMaxCalls = 64, /* calls kept; later ones are only counted */
    kRecMaxArgs = 8,
    kRecMaxBytes = 112,
    kRecMaxText = 64
};

/* Which callback a record stands for. */
enum {
    REC_ENC_CREATE = 1,
    REC_ENC_ENCODE,
    REC_ENC_DESTROY,
    REC_ENC_GET_AUDIO_EXTRA,
    REC_ENC_GET_VIDEO_EXTRA,
    REC_ENC_REVISE_AUDIO,
    REC_ENC_REVISE_VIDEO,
    REC_FMT_CREATE,
    REC_FMT_WRITE_AUDIO,
    REC_FMT_WRITE_VIDEO,
    REC_FMT_CLOSE,
    REC_FMT_SET_AUDIO_EXTRA,
    REC_FMT_SET_VIDEO_EXTRA
};

typedef struct RecorderCall {
    uint32_t  nFn;                 /* REC_... */
    uint32_t  dwOwner;             /* FourCC of the encoder or format called */
    uint32_t  nArgs;
    uintptr_t args[kRecMaxArgs];   /* arguments as received, then values read behind pointers */
    uint32_t  nBytes;
    uint8_t   bytes[kRecMaxBytes]; /* a record or data as the callback saw it on entry */
    VexaChar  szText[kRecMaxText]; /* a path, cut to fit */
} RecorderCall;

typedef struct RecorderLog {
    uint32_t     nCalls;           /* records kept */
    uint32_t     nTotal;           /* callbacks run since the last reset */
    RecorderCall calls[kRecMaxCalls];
} RecorderLog;

/* Exported by name: "RecorderGetLog" (plain C, no arguments). */
typedef RecorderLog* (*RecorderGetLogFn)(void);

#endif
