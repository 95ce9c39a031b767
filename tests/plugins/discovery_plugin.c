/* Test plug-ins for discovery, one source built in several variants:
 *   DISCO_ENC   GetEncoders only
 *   DISCO_FMT   GetFileFormats only
 *   DISCO_BOTH  both exports
 *   DISCO_NONE  GetEncoders gives an array that starts with its terminator,
 *               GetFileFormats gives null
 * Callbacks are never called by discovery; the slots hold a dummy. */
#include "VexaPlugin.h"

/* Hands out fixed descriptor tables of encoders and formats through one or two exported getters;
   the build variant decides which getters exist and what the tables hold. A getter that returns a
   table first calls Init, which fills it once, so repeated calls give the same pointer. Every
   table has more slots than Init fills, and the zeroed static storage left over serves as the
   terminator. Formats refer to encoders by FourCC alone, through lists that end in a zero entry,
   so an encoder may come from another variant or from none. */
#define FCC(s) VEXA_FOURCC(s[0], s[1], s[2], s[3])

#if !defined(DISCO_FMT)
static VexaHandle VEXA_CALL DummyEncCreate(VexaFourCC c, EncParam* p) {
    (void)c;
    (void)p;
    return 0;
}
#endif

#if defined(DISCO_ENC) || defined(DISCO_BOTH) || defined(DISCO_NONE)
static EncoderDesc g_Encoders[4];
#endif
#if defined(DISCO_FMT) || defined(DISCO_BOTH)
static FileFormatDesc g_Formats[4];
#endif

/* Writes at most cap characters and adds a terminator only when room is left: "fmt1" with cap 10
   puts the zero at index 4, while "0123456789" leaves i at 10 and gets none. */
static void SetText(VexaChar* dst, int cap, const char* src) {
    int i = 0;
    for (; src[i] && i < cap; ++i) dst[i] = (VexaChar)(unsigned char)src[i];
    if (i < cap) dst[i] = 0;
}

#if !defined(DISCO_FMT)
static void SetEncoder(EncoderDesc* d, const char* fcc, const char* name, const char* desc, int32_t type) {
    d->dwFourCC = FCC(fcc);
    SetText(d->szName, 64, name);
    SetText(d->szDescription, 128, desc);
    d->nType = type;
    d->pfnCreate = DummyEncCreate;
}
#endif

#if defined(DISCO_FMT)
/* ENC2 appears twice, with flag 0 and then 1, around NONE, a FourCC that no variant defines. */
static const CodecMapEntry kFmt1Audio[] = {{FCC("ENC2"), 0}, {FCC("NONE"), 1}, {FCC("ENC2"), 1}, {0, 0}};
static const CodecMapEntry kFmt1Video[] = {{FCC("ENC1"), 0}, {FCC("DUPE"), 0}, {0, 0}};
static const CodecMapEntry kFmt2Audio[] = {{FCC("ZZZZ"), 0}, {0, 0}};
static const CodecMapEntry kFmt3Video[] = {{FCC("ENC1"), 1}, {0, 0}};
#endif
#if defined(DISCO_BOTH)
static const CodecMapEntry kFmtBVideo[] = {{FCC("BOTH"), 0}, {0, 0}};
/* Holds nothing but its terminator, so FMTB has an audio list that is present but empty, unlike
   FMT3, whose audio list pointer stays null. */
static const CodecMapEntry kEmptyList[] = {{0, 0}};
#endif

static int g_Ready = 0;

static void Init(void) {
    if (g_Ready) return;
    g_Ready = 1;
#if defined(DISCO_ENC)
    SetEncoder(&g_Encoders[0], "ENC1", "Encoder One", "first video encoder", VEXA_ENCODER_VIDEO);
    SetEncoder(&g_Encoders[1], "ENC2", "Encoder Two", "an audio encoder", VEXA_ENCODER_AUDIO);
    /* A name that fills its whole field, without terminator. */
    SetEncoder(&g_Encoders[2], "DUPE", "", "dupe from enc", VEXA_ENCODER_VIDEO);
    /* Fills all 64 slots, the last with 'L' (63 % 26 = 11), so a reader must stop at the field's
       size. */
    for (int i = 0; i < 64; ++i) g_Encoders[2].szName[i] = (VexaChar)('A' + i % 26);
#elif defined(DISCO_BOTH)
    SetEncoder(&g_Encoders[0], "BOTH", "Both Encoder", "from the library with both exports", VEXA_ENCODER_VIDEO);
    /* Reuses the FourCC that the DISCO_ENC variant gives a video encoder, here with the audio
       type, so loading both libraries yields a clash. */
    SetEncoder(&g_Encoders[1], "DUPE", "Dupe B", "dupe from both", VEXA_ENCODER_AUDIO);
#elif defined(DISCO_NONE)
    /* The terminator comes first; what follows it must not be read. */
    SetEncoder(&g_Encoders[1], "JUNK", "junk", "never registered", VEXA_ENCODER_VIDEO);
#endif
#if defined(DISCO_FMT)
    /* The formats' callback slots are not set here and stay null. */
    g_Formats[0].dwFourCC = FCC("FMT1");
    SetText(g_Formats[0].szShortName, 10, "fmt1");
    SetText(g_Formats[0].szName, 64, "Format One");
    SetText(g_Formats[0].szDescription, 128, "audio and video lists");
    g_Formats[0].pAudioCodecs = kFmt1Audio;
    g_Formats[0].pVideoCodecs = kFmt1Video;
    g_Formats[1].dwFourCC = FCC("FMT2");
    SetText(g_Formats[1].szShortName, 10, "fmt2");
    SetText(g_Formats[1].szName, 64, "Format Two");
    SetText(g_Formats[1].szDescription, 128, "resolves no encoder");
    g_Formats[1].pAudioCodecs = kFmt2Audio;
    g_Formats[2].dwFourCC = FCC("FMT3");
    SetText(g_Formats[2].szShortName, 10, "0123456789"); /* fills the field */
    SetText(g_Formats[2].szName, 64, "Format Three");
    SetText(g_Formats[2].szDescription, 128, "video only");
    g_Formats[2].pVideoCodecs = kFmt3Video;
#elif defined(DISCO_BOTH)
    g_Formats[0].dwFourCC = FCC("FMTB");
    SetText(g_Formats[0].szShortName, 10, "fmtb");
    SetText(g_Formats[0].szName, 64, "Format B");
    SetText(g_Formats[0].szDescription, 128, "video from BOTH");
    g_Formats[0].pAudioCodecs = kEmptyList;
    g_Formats[0].pVideoCodecs = kFmtBVideo;
#endif
}

#if defined(DISCO_ENC) || defined(DISCO_BOTH) || defined(DISCO_NONE)
VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) {
    Init();
    return g_Encoders;
}
#endif

#if defined(DISCO_FMT) || defined(DISCO_BOTH)
VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) {
    Init();
    return g_Formats;
}
#elif defined(DISCO_NONE)
VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return 0; }
#endif
