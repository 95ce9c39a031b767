/*
 * pcm8host - an example host: loads the encoding manager (linked through its
 * import library), finds the "U8  " file format that kxpcm8 offers in the
 * PlugIns folder beside the manager, and writes tone.u8 in the current
 * folder: 4000 samples at 8 kHz mono, sample i being (int16_t)(i * 251),
 * handed over in blocks of 1000. The file then holds byte i = high byte of
 * sample i with its sign bit flipped. Exit 0 on success.
 */
#include <stdio.h>
#include <string.h>

#include "Vexa_EncMgr.h"

#define SAMPLES 4000
#define BLOCK 1000

static int HasFormat(const FileFormatInfo* f, VexaFourCC fourcc) {
    for (; f && f->dwFourCC; ++f) {
        if (f->dwFourCC == fourcc) return 1;
    }
    return 0;
}

int main(void) {
    static int16_t pcm[SAMPLES];
    const VexaFourCC u8 = VEXA_FOURCC('U', '8', ' ', ' ');
    EncParam p;
    AudInfo a = {8000, 1, 16};
    QZFILE h;
    int i, status = 0;

    for (i = 0; i < SAMPLES; ++i) pcm[i] = (int16_t)(uint16_t)(i * 251);
    QZInitPlugins();
    if (!HasFormat(QZGetFormats(), u8)) {
        fprintf(stderr, "pcm8host: no U8 file format (is kxpcm8 in PlugIns beside the library?)\n");
        QZUninitPlugins();
        return 2;
    }
    memset(&p, 0, sizeof p);
    p.dwFileFourCC = u8;
    p.bNoVideo = 1;
    p.audio.dwFourCC = VEXA_FOURCC('P', 'C', 'M', '8');
    p.audio.nSampleRate = 8000;
    p.audio.nChannels = 1;
    p.audio.nBitsPerSample = 16;
    h = QZCreateFile(VEXA_TEXT("tone.u8"), &p, NULL, &a);
    if (!h) {
        fprintf(stderr, "pcm8host: QZCreateFile failed (see the log)\n");
        QZUninitPlugins();
        return 3;
    }
    for (i = 0; i < SAMPLES; i += BLOCK) {
        if (!QZWriteAudio(h, pcm + i, BLOCK * (int32_t)sizeof pcm[0])) status = 4;
    }
    if (!QZCloseFile(h, 0, 0)) status = 5;
    QZUninitPlugins();
    if (status == 0) printf("pcm8host: wrote tone.u8 (%d samples)\n", SAMPLES);
    return status;
}
