/* avifile_read: reads an AVI file through Windows' AVIFile library
 * (avifil32), as a Windows application would, and reports what it sees.
 *
 *   avifile_read FILE.avi [VIDEO.raw|-] [AUDIO.raw|-] [FRAMES]
 *
 * Prints "file length=N streams=S" (AVIFileInfo), then one line per
 * stream: "video length=N start=S size=WxH" or "audio length=N rate=R
 * channels=C", where length is AVIStreamLength (frames, or sample frames
 * for PCM). When a dump file is given, the video frames (AVIStreamRead of
 * one sample each, as stored; at most FRAMES of them when given) or all
 * the audio go into it, so the caller can compare the bytes with another
 * reader. (An AVI 1.0 reader sees an OpenDML file's first RIFF only;
 * FRAMES lets the caller read just that part.) Exit 0 when the file
 * opened and every read succeeded, 1 otherwise. */
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <vfw.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int DumpStream(PAVISTREAM s, LONG start, LONG length, const wchar_t* path, LONG sampleBytes) {
    FILE* out = _wfopen(path, L"wb");
    if (!out) {
        fwprintf(stderr, L"cannot write %ls\n", path);
        return 0;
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
        if (fwrite(buf, 1, (size_t)bytes, out) != (size_t)bytes) ok = 0;
        pos += samples;
    }
    free(buf);
    if (fclose(out) != 0) ok = 0;
    return ok;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: avifile_read FILE.avi [VIDEO.raw|-] [AUDIO.raw|-]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    AVIFileInit();
    PAVIFILE f = NULL;
    HRESULT hr = AVIFileOpenW(&f, argv[1], OF_READ | OF_SHARE_DENY_NONE, NULL);
    if (hr != 0) {
        printf("open failed 0x%08lx\n", (unsigned long)hr);
        AVIFileExit();
        return 1;
    }
    AVIFILEINFOW fi;
    memset(&fi, 0, sizeof fi);
    AVIFileInfoW(f, &fi, sizeof fi);
    printf("file length=%lu streams=%lu\n", (unsigned long)fi.dwLength, (unsigned long)fi.dwStreams);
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
            const LONG most = argc > 4 ? (LONG)_wtol(argv[4]) : length;
            const LONG frames = length < most ? length : most;
            if (argc > 2 && wcscmp(argv[2], L"-") != 0) ok = DumpStream(s, start, frames, argv[2], 0) && ok;
        } else if (si.fccType == streamtypeAUDIO) {
            WAVEFORMATEX wf;
            LONG cb = sizeof wf;
            memset(&wf, 0, sizeof wf);
            AVIStreamReadFormat(s, start, &wf, &cb);
            printf("audio length=%ld rate=%lu channels=%u\n", (long)length, (unsigned long)wf.nSamplesPerSec,
                   (unsigned)wf.nChannels);
            if (argc > 3 && wcscmp(argv[3], L"-") != 0) ok = DumpStream(s, start, length, argv[3], wf.nBlockAlign ? wf.nBlockAlign : 1) && ok;
        }
        AVIStreamRelease(s);
    }
    AVIFileRelease(f);
    AVIFileExit();
    return ok ? 0 : 1;
}
