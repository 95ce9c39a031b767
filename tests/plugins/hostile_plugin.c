/* A misbehaving plug-in for host-level tests of the manager's defences.
 *
 * Encoders: "HVEN" (video) and "HAEN" (audio), whose pfnEncode writes
 * nothing and returns whatever count the test chose (above the buffer's
 * capacity, negative, ...), whose revise callbacks leave whatever target
 * rates the test chose (a billion frames per second, 1 Hz, 0 Hz, ...), and
 * whose audio create can switch video off behind the format's back. File
 * format "HOST" takes both through instances (bDirect 0) and counts what
 * reaches it, in particular writes whose size no encoder buffer can hold.
 * The test reads and sets everything through HostileGetState. */
#include <string.h>

#include "HostileState.h"
#include "VexaPlugin.h"

static HostileState g_State;

VEXA_PLUGIN_EXPORT HostileState* HostileGetState(void) { return &g_State; }

static VexaHandle VEXA_CALL EncCreate(VexaFourCC c, EncParam* p) {
    ++g_State.nEncoderCreates;
    if (c == VEXA_FOURCC('H', 'A', 'E', 'N') && g_State.bAudioCreateSetsNoVideo) p->bNoVideo = 1;
    return (VexaHandle)c;
}
static int32_t VEXA_CALL EncEncode(VexaHandle h, const void* d, int32_t n, void* o, int32_t cap, uint32_t* vf,
                                   uint32_t* af) {
    (void)h, (void)d, (void)n, (void)o, (void)cap, (void)af;
    if (vf) {
        ++g_State.nVideoEncodes;
        return g_State.nVideoCount;
    }
    ++g_State.nAudioEncodes;
    return g_State.nAudioCount;
}
static int32_t VEXA_CALL EncDestroy(VexaHandle h) {
    (void)h;
    ++g_State.nEncoderDestroys;
    return 0;
}
static int32_t VEXA_CALL ReviseVideo(EncParam* p) {
    if (g_State.dReviseFrameRate != 0) p->video.dFrameRate = g_State.dReviseFrameRate;
    return 1;
}
static int32_t VEXA_CALL ReviseAudio(AudioParam* p) {
    if (g_State.bReviseSampleRate) p->nSampleRate = g_State.nReviseSampleRate;
    return 1;
}

static VexaHandle VEXA_CALL FmtCreate(const VexaChar* path, EncParam* p) {
    (void)path;
    ++g_State.nFormatCreates;
    g_State.seenAtCreate = *p;
    return (VexaHandle)&g_State;
}
static void Received(int32_t n, int32_t nCapacity) {
    if (n < 0 || n > nCapacity) ++g_State.nOversizedWrites;
}
static int32_t VEXA_CALL FmtWriteAudio(VexaHandle h, const void* d, int32_t n, uint32_t f) {
    (void)h, (void)d, (void)f;
    ++g_State.nAudioWrites;
    g_State.nLastAudioSize = n;
    Received(n, VEXA_AUDIO_OUTBUF_SIZE);
    return 1;
}
static int32_t VEXA_CALL FmtWriteVideo(VexaHandle h, const void* d, int32_t n, uint32_t f) {
    (void)h, (void)d, (void)f;
    ++g_State.nVideoWrites;
    g_State.nLastVideoSize = n;
    Received(n, VEXA_VIDEO_OUTBUF_SIZE);
    return 1;
}
static int32_t VEXA_CALL FmtClose(VexaHandle h, VexaParam a, VexaParam b) {
    (void)h, (void)a, (void)b;
    ++g_State.nFormatCloses;
    return 1;
}

static EncoderDesc g_Encoders[3];
static FileFormatDesc g_Formats[2];
static const CodecMapEntry kAudio[] = {{VEXA_FOURCC('H', 'A', 'E', 'N'), 0}, {0, 0}};
static const CodecMapEntry kVideo[] = {{VEXA_FOURCC('H', 'V', 'E', 'N'), 0}, {0, 0}};

static void SetText(VexaChar* dst, const char* s) {
    while (*s) *dst++ = (VexaChar)*s++;
    *dst = 0;
}

VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) {
    int i;
    memset(g_Encoders, 0, sizeof g_Encoders);
    g_Encoders[0].dwFourCC = VEXA_FOURCC('H', 'V', 'E', 'N');
    g_Encoders[0].nType = VEXA_ENCODER_VIDEO;
    g_Encoders[0].pfnReviseVideoParams = ReviseVideo;
    SetText(g_Encoders[0].szName, "Hostile video");
    g_Encoders[1].dwFourCC = VEXA_FOURCC('H', 'A', 'E', 'N');
    g_Encoders[1].nType = VEXA_ENCODER_AUDIO;
    g_Encoders[1].pfnReviseAudioParams = ReviseAudio;
    SetText(g_Encoders[1].szName, "Hostile audio");
    for (i = 0; i < 2; ++i) {
        g_Encoders[i].pfnCreate = EncCreate;
        g_Encoders[i].pfnEncode = EncEncode;
        g_Encoders[i].pfnDestroy = EncDestroy;
    }
    return g_Encoders;
}

VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) {
    memset(g_Formats, 0, sizeof g_Formats);
    g_Formats[0].dwFourCC = VEXA_FOURCC('H', 'O', 'S', 'T');
    SetText(g_Formats[0].szShortName, "host");
    SetText(g_Formats[0].szName, "Hostile sink");
    SetText(g_Formats[0].szDescription, "counts what reaches it");
    g_Formats[0].pAudioCodecs = kAudio;
    g_Formats[0].pVideoCodecs = kVideo;
    g_Formats[0].pfnCreate = FmtCreate;
    g_Formats[0].pfnWriteAudio = FmtWriteAudio;
    g_Formats[0].pfnWriteVideo = FmtWriteVideo;
    g_Formats[0].pfnClose = FmtClose;
    return g_Formats;
}
