/* What the hostile test plug-in (hostile_plugin.c) does and what it saw,
 * shared with the tests, which reach it through its export HostileGetState.
 * The test sets the "do" fields before it creates a file; the plug-in counts
 * its calls in the "seen" fields. Plain C. */
#ifndef VEXA_TEST_HOSTILE_STATE_H
#define VEXA_TEST_HOSTILE_STATE_H

#include "VexaTypes.h"

typedef struct HostileState {
    /* do */
    int32_t nVideoCount;         /* what the video encoder's pfnEncode returns */
    int32_t nAudioCount;         /* what the audio encoder's pfnEncode returns */
    double dReviseFrameRate;     /* nonzero: the video revision leaves this target rate */
    int32_t bReviseSampleRate;   /* nonzero: the audio revision leaves nReviseSampleRate */
    int32_t nReviseSampleRate;
    int32_t bAudioCreateSetsNoVideo; /* the audio encoder's create switches video off */
    /* seen */
    int32_t nFormatCreates, nFormatCloses;
    int32_t nEncoderCreates, nEncoderDestroys;
    int32_t nVideoEncodes, nAudioEncodes;
    int32_t nVideoWrites, nAudioWrites;
    int32_t nOversizedWrites;    /* writes whose size exceeded the encoder's buffer, or was negative */
    int32_t nLastVideoSize, nLastAudioSize;
    EncParam seenAtCreate;       /* the record as the format's create saw it */
} HostileState;

typedef HostileState* (*HostileGetStateFn)(void);

#endif
