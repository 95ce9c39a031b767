/* A recording plug-in for host-level tests: file format "HREC" taking the
 * encoders "HRAU" (audio) and "HRVI" (video) direct, so the manager's
 * converted data reaches its write callbacks. It counts what it receives;
 * the test reads the counts through the extra export HostRecorderGetState. */
#include <string.h>

#include "HostRecorderState.h"
#include "VexaPlugin.h"


/* Counts and hashes what the format callbacks receive in one static record, which the test reads
   in place through the exported pointer. Both codec lists carry flag 1 for direct use, and the
   encoder callbacks are stubs that return 0 and leave their buffers alone. Nothing here resets the
   record, so counts and hashes run on from one file to the next unless the holder of the pointer
   clears it. */
static HostRecorderState g_State;

VEXA_PLUGIN_EXPORT HostRecorderState* HostRecorderGetState(void) { return &g_State; }


static VexaHandle VEXA_CALL EncCreate(VexaFourCC c, EncParam* p) {
    (void)c;
    (void)p;
    return 0;
}
static int32_t VEXA_CALL EncEncode(VexaHandle h, const void* d, int32_t n, void* o, int32_t cap, uint32_t* vf,
                                   uint32_t* af) {
    (void)h, (void)d, (void)n, (void)o, (void)cap, (void)vf, (void)af;
    return 0;
}
static int32_t VEXA_CALL EncDestroy(VexaHandle h) {
    (void)h;
    return 0;
}

static VexaHandle VEXA_CALL FmtCreate(const VexaChar* path, EncParam* p) {
    int i = 0;
    ++g_State.nCreates;
    g_State.seenAtCreate = *p;
    /* Stops at 259 characters so that the terminator still fits in the 260-slot szPath; longer
       paths are cut. */
    for (; path[i] && i < 259; ++i) g_State.szPath[i] = path[i];
    g_State.szPath[i] = 0;
    /* A non-null handle that the other callbacks ignore; files open at the same time would share
       these counts. */
    return (VexaHandle)&g_State;
}
static int32_t VEXA_CALL FmtWriteAudio(VexaHandle h, const void* d, int32_t n, uint32_t f) {
    (void)h;
    (void)f;
    ++g_State.nAudioWrites;
    g_State.nAudioBytes += n;
    /* The hash carries on from the previous write, so how the data is split into writes doesn't
       alter it. A negative n would turn into a huge size_t, hence the 0; an empty first write
       still moves the hash from 0 to 2166136261. */
    g_State.nAudioHash = HostRecorderHash(g_State.nAudioHash, d, n > 0 ? (size_t)n : 0);
    return 1;
}
static int32_t VEXA_CALL FmtWriteVideo(VexaHandle h, const void* d, int32_t n, uint32_t f) {
    (void)h;
    (void)f;
    ++g_State.nVideoWrites;
    g_State.nLastVideoSize = n;
    g_State.nVideoHash = HostRecorderHash(g_State.nVideoHash, d, n > 0 ? (size_t)n : 0);
    return 1;
}
static int32_t VEXA_CALL FmtClose(VexaHandle h, VexaParam a, VexaParam b) {
    (void)h;
    ++g_State.nCloses;
    g_State.dwClose1 = a;
    g_State.dwClose2 = b;
    return 1;
}

/* One slot more than is filled in each table, left zero as the terminator. */
static EncoderDesc g_Encoders[3];
static FileFormatDesc g_Formats[2];
static const CodecMapEntry kAudio[] = {{VEXA_FOURCC('H', 'R', 'A', 'U'), 1}, {0, 0}};
static const CodecMapEntry kVideo[] = {{VEXA_FOURCC('H', 'R', 'V', 'I'), 1}, {0, 0}};

/* Has no bound: dst must hold the whole text plus its zero. */
static void SetText(VexaChar* dst, const char* s) {
    while (*s) *dst++ = (VexaChar)*s++;
    *dst = 0;
}

VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) {
    /* Rebuilds the same table on each call, so pointers from earlier calls see the same contents
       again. */
    memset(g_Encoders, 0, sizeof g_Encoders);
    g_Encoders[0].dwFourCC = VEXA_FOURCC('H', 'R', 'A', 'U');
    g_Encoders[0].nType = VEXA_ENCODER_AUDIO;
    SetText(g_Encoders[0].szName, "Recorder PCM");
    g_Encoders[1].dwFourCC = VEXA_FOURCC('H', 'R', 'V', 'I');
    g_Encoders[1].nType = VEXA_ENCODER_VIDEO;
    SetText(g_Encoders[1].szName, "Recorder YV12");
    for (int i = 0; i < 2; ++i) {
        g_Encoders[i].pfnCreate = EncCreate;
        g_Encoders[i].pfnEncode = EncEncode;
        g_Encoders[i].pfnDestroy = EncDestroy;
    }
    return g_Encoders;
}

VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) {
    memset(g_Formats, 0, sizeof g_Formats);
    g_Formats[0].dwFourCC = VEXA_FOURCC('H', 'R', 'E', 'C');
    SetText(g_Formats[0].szShortName, "hrec");
    SetText(g_Formats[0].szName, "Host recorder");
    SetText(g_Formats[0].szDescription, "counts what it receives");
    g_Formats[0].pAudioCodecs = kAudio;
    g_Formats[0].pVideoCodecs = kVideo;
    g_Formats[0].pfnCreate = FmtCreate;
    g_Formats[0].pfnWriteAudio = FmtWriteAudio;
    g_Formats[0].pfnWriteVideo = FmtWriteVideo;
    g_Formats[0].pfnClose = FmtClose;
    return g_Formats;
}
