/* avifile_read: reads an AVI file through Windows' AVIFile library
 * (avifil32), as a Windows application would, and reports what it sees.
 *
 *   avifile_read FILE.avi [VIDEO.raw|-] [AUDIO.raw|-]
 *
 * Prints one line per stream: "video length=N start=S size=WxH" or
 * "audio length=N rate=R channels=C", where length is AVIStreamLength
 * (frames, or sample frames for PCM). When a dump file is given, every
 * video frame (AVIStreamRead of one sample, as stored) or all the audio is
 * appended to it, so the caller can compare the bytes with another reader.
 * Exit 0 when the file opened and every read succeeded, 1 otherwise. */
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <vfw.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int DumpStream(PAVISTREAM s, LONG start, LONG length, const wchar_t* path, LONG sampleBytes) {
    FILE* out = NULL;
    if (path && wcscmp(path, L"-") != 0) {
        out = _wfopen(path, L"wb");
        if (!out) {
            fwprintf(stderr, L"cannot write %ls\n", path);
            return 0;
        }
    }
    LONG bufSize = 1 << 20;
    unsigned char* buf = (unsigned char*)malloc((size_t)bufSize);
    int ok = buf != NULL;
    /* Video one frame a read; audio up to the buffer's size a read. */
    for (LONG pos = start; ok && pos < start + length;) {
        LONG want = sampleBytes ? bufSize / sampleBytes : 1;
        if (want > start + length - pos) want = start + length - pos;
        LONG bytes = 0, samples = 0;
        HRESULT hr = AVIStreamRead(s, pos, want, buf, bufSize, &bytes, &samples);
        if (hr == AVIERR_BUFFERTOOSMALL) {
            bufSize *= 2;
            unsigned char* nb = (unsigned char*)realloc(buf, (size_t)bufSize);
            if (!nb) ok = 0;
            else buf = nb;
            continue;
        }
        if (hr != 0 || samples <= 0) {
            fprintf(stderr, "AVIStreamRead at %ld failed (0x%08lx)\n", (long)pos, (unsigned long)hr);
            ok = 0;
            break;
        }
        if (out && fwrite(buf, 1, (size_t)bytes, out) != (size_t)bytes) ok = 0;
        pos += samples;
    }
    free(buf);
    if (out && fclose(out) != 0) ok = 0;
    return ok;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: avifile_read FILE.avi [VIDEO.raw|-] [AUDIO.raw|-]\n");
        return 2;
    }
    AVIFileInit();
    PAVIFILE f = NULL;
    HRESULT hr = AVIFileOpenW(&f, argv[1], OF_READ | OF_SHARE_DENY_NONE, NULL);
    if (hr != 0) {
        printf("open failed 0x%08lx\n", (unsigned long)hr);
        AVIFileExit();
        return 1;
    }
    int ok = 1;
    for (LONG i = 0;; ++i) {
        PAVISTREAM s = NULL;
        if (AVIFileGetStream(f, &s, 0, i) != 0) break;
        AVISTREAMINFOW si;
        memset(&si, 0, sizeof si);
        AVIStreamInfoW(s, &si, sizeof si);
        const LONG start = AVIStreamStart(s), length = AVIStreamLength(s);
        if (si.fccType == streamtypeVIDEO) {
            printf("video length=%ld start=%ld size=%ldx%ld\n", (long)length, (long)start,
                   (long)(si.rcFrame.right - si.rcFrame.left), (long)(si.rcFrame.bottom - si.rcFrame.top));
            if (argc > 2) ok = DumpStream(s, start, length, argv[2], 0) && ok;
        } else if (si.fccType == streamtypeAUDIO) {
            WAVEFORMATEX wf;
            LONG cb = sizeof wf;
            memset(&wf, 0, sizeof wf);
            AVIStreamReadFormat(s, start, &wf, &cb);
            printf("audio length=%ld rate=%lu channels=%u\n", (long)length, (unsigned long)wf.nSamplesPerSec,
                   (unsigned)wf.nChannels);
            if (argc > 3) ok = DumpStream(s, start, length, argv[3], wf.nBlockAlign ? wf.nBlockAlign : 1) && ok;
        }
        AVIStreamRelease(s);
    }
    AVIFileRelease(f);
    AVIFileExit();
    return ok ? 0 : 1;
}
