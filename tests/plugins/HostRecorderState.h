/* What the host-level recording plug-in (host_recorder_plugin.c) counts,
 * shared with the tests that read it through its export
 * HostRecorderGetState. Plain C. */
#ifndef VEXA_TEST_HOST_RECORDER_STATE_H
#define VEXA_TEST_HOST_RECORDER_STATE_H

#include <stddef.h>

#include "VexaTypes.h"

typedef struct HostRecorderState {
    int32_t nCreates;
    int32_t nCloses;
    VexaParam dwClose1, dwClose2;
    int32_t nVideoWrites;
    int32_t nLastVideoSize;
    uint32_t nVideoHash;  /* FNV-1a over every video byte, in order */
    int32_t nAudioWrites;
    int64_t nAudioBytes;
    uint32_t nAudioHash;  /* FNV-1a over every audio byte, in order */
    EncParam seenAtCreate;
    VexaChar szPath[260];
} HostRecorderState;

/* FNV-1a, continued from h (0 starts afresh). */
static inline uint32_t HostRecorderHash(uint32_t h, const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    size_t i;
    if (h == 0) h = 2166136261u;
    for (i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

#endif
