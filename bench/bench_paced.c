/*
 * bench_paced - a live host: 1920x1080 YV12 frames (and 48 kHz stereo audio)
 * handed to the library on a 60 fps clock, as a capture card delivers them,
 * through the exported functions into an H.264/AAC MP4. Frame i is due at
 * t0 + i/60 s; the host waits for that moment (or goes on at once when it is
 * behind), writes the audio of one frame's time (800 sample frames), then the
 * frame. Reported: each call's time (p50, p99, max) and how many frames'
 * calls end after the next frame is due (late), how late at worst, and the
 * frame rate reached; the close (the encoder's drain) apart.
 *
 * usage: bench_paced [--frames N] [--fps R] [--size WxH] [--noise N] [--out FILE] [--keep]
 *                    [--trace CSV]
 *                    [--video FOURCC] [--audio FOURCC] [--format FOURCC]
 *                    [--set KEY=VALUE]...
 * Each --set adds one line of a settings text; with any, the file is
 * created through QZCreateFileWithSettings (ordinal 8, bound at run time:
 * a library without it is said so and the run stops), else QZCreateFile.
 * The plug-ins come from PlugIns/ beside the library; the output goes to
 * the system's temporary folder unless --out says, and is removed unless
 * --keep. --trace writes one line a frame: index, start and end of its
 * calls against its slot (ms), audio and video call times. Exit 0 when every call succeeded (lateness is reported, not
 * judged: the machine's load decides it), 1 otherwise.
 *
 * Plain C99, linked with the library as any C host is (the import library
 * binds the seven functions by ordinal on the 32-bit build).
 */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1 /* RTLD_DEFAULT */
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Vexa_EncMgr.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>
#endif

/* QZCreateFileWithSettings, ordinal 8: QZCreateFile with a settings text. */
typedef QZFILE(VEXA_CALL* PacedCreateWithSettingsFn)(const VexaChar*, const EncParam*, const VidInfo*,
                                                      const AudInfo*, const char*);

/* ---- Clock -------------------------------------------------------------- */

static double Now(void) {
#if defined(_WIN32)
    static LARGE_INTEGER freq;
    LARGE_INTEGER t;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)freq.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
#endif
}

/* Waits until the clock reads at least t: sleeps while more than 2 ms are
 * left, then spins. */
static void WaitUntil(double t) {
    for (;;) {
        const double left = t - Now();
        if (left <= 0) return;
        if (left > 0.002) {
#if defined(_WIN32)
            Sleep(1);
#else
            usleep(1000);
#endif
        }
    }
}

/* ---- Ordinal 8, found at run time ---------------------------------------- */

static PacedCreateWithSettingsFn FindCreateWithSettings(void) {
    PacedCreateWithSettingsFn fn = NULL;
#if defined(_WIN32)
    HMODULE h = GetModuleHandleW(L"Vexa_EncMgr.dll");
    FARPROC p = h ? GetProcAddress(h, MAKEINTRESOURCEA(8)) : NULL;
    if (p) memcpy(&fn, &p, sizeof fn);
#else
    void* p = dlsym(RTLD_DEFAULT, "QZCreateFileWithSettings");
    if (p) memcpy(&fn, &p, sizeof fn);
#endif
    return fn;
}

/* ---- Source -------------------------------------------------------------- */

/* A panning texture with moving detail and noise of +-noise/2 levels (a
 * camera's): frame k of the prepared frames. */
static void MakeFrame(uint8_t* f, int32_t w, int32_t h, int32_t k, int32_t noise) {
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint32_t seed = 0x9E3779B9u * (uint32_t)(k + 1);
    int32_t x, y;
    uint8_t* v = f + (size_t)w * (size_t)h;
    uint8_t* u = v + (size_t)cw * (size_t)ch;
    for (y = 0; y < h; ++y) {
        for (x = 0; x < w; ++x) {
            const int32_t px = x + 6 * k, py = y + 2 * k;
            int32_t val = ((px >> 5) + (py >> 5)) & 1 ? 180 : 60;
            val += ((px * 3 + py) & 63) - 32;
            seed = seed * 1664525u + 1013904223u;
            val += (int32_t)((seed >> 8) % (uint32_t)(noise + 1)) - noise / 2;
            f[(size_t)y * (size_t)w + (size_t)x] = (uint8_t)(val < 16 ? 16 : val > 235 ? 235 : val);
        }
    }
    for (y = 0; y < ch; ++y) {
        for (x = 0; x < cw; ++x) {
            v[(size_t)y * (size_t)cw + (size_t)x] = (uint8_t)(128 + ((x + 3 * k) & 31) - 16);
            u[(size_t)y * (size_t)cw + (size_t)x] = (uint8_t)(128 + ((y + k) & 31) - 16);
        }
    }
}

/* ---- Statistics ---------------------------------------------------------- */

static int CompareDoubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

/* The q quantile (0..1) of n sorted values, nearest rank. */
static double Quantile(const double* sorted, int32_t n, double q) {
    int32_t i;
    if (n <= 0) return 0;
    i = (int32_t)(q * (double)(n - 1) + 0.5);
    return sorted[i < 0 ? 0 : i >= n ? n - 1 : i];
}

static void PrintStats(const char* what, double* ms, int32_t n) {
    qsort(ms, (size_t)n, sizeof *ms, CompareDoubles);
    printf("%-14s p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", what, Quantile(ms, n, 0.5), Quantile(ms, n, 0.99),
           n > 0 ? ms[n - 1] : 0.0);
}

static int ParseFourCC(const char* s, VexaFourCC* out) {
    char c[4] = {' ', ' ', ' ', ' '};
    size_t i, n = strlen(s);
    if (n < 1 || n > 4) return 0;
    for (i = 0; i < n; ++i) c[i] = s[i];
    *out = VEXA_FOURCC(c[0], c[1], c[2], c[3]);
    return 1;
}

static void ToWide(const char* s, VexaChar* out, size_t cap) {
    size_t i = 0;
    for (; s[i] && i + 1 < cap; ++i) out[i] = (VexaChar)(unsigned char)s[i];
    out[i] = 0;
}

int main(int argc, char** argv) {
    int32_t frames = 600, w = 1920, h = 1080, keep = 0, noise = 8, i;
    double fps = 60.0;
    const char* out = NULL;
    const char* tracePath = NULL;
    FILE* trace = NULL;
    char outBuf[1024];
    char* settings = NULL;
    size_t settingsLen = 0;
    VexaFourCC fmt = VEXA_FOURCC('M', 'P', '4', ' '), vid = VEXA_FOURCC('H', '2', '6', '4'),
               aud = VEXA_FOURCC('A', 'A', 'C', ' ');
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--keep")) {
            keep = 1;
            continue;
        }
        if (!v) {
            fprintf(stderr, "bench_paced: %s needs a value (see the source's head for usage)\n", a);
            return 2;
        }
        ++i;
        if (!strcmp(a, "--frames")) frames = atoi(v);
        else if (!strcmp(a, "--fps")) fps = atof(v);
        else if (!strcmp(a, "--noise")) noise = atoi(v);
        else if (!strcmp(a, "--size")) {
            if (sscanf(v, "%dx%d", &w, &h) != 2) w = 0;
        } else if (!strcmp(a, "--out")) out = v;
        else if (!strcmp(a, "--trace")) tracePath = v;
        else if (!strcmp(a, "--video")) { if (!ParseFourCC(v, &vid)) frames = 0; }
        else if (!strcmp(a, "--audio")) { if (!ParseFourCC(v, &aud)) frames = 0; }
        else if (!strcmp(a, "--format")) { if (!ParseFourCC(v, &fmt)) frames = 0; }
        else if (!strcmp(a, "--set")) {
            const size_t n = strlen(v);
            char* grown = (char*)realloc(settings, settingsLen + n + 2);
            if (!grown) return 1;
            settings = grown;
            memcpy(settings + settingsLen, v, n);
            settingsLen += n;
            settings[settingsLen++] = '\n';
            settings[settingsLen] = 0;
        } else {
            fprintf(stderr, "bench_paced: unknown option %s\n", a);
            return 2;
        }
    }
    if (noise < 0 || noise > 255 || frames < 1 || frames > 1000000 || w < 2 || h < 2 || w > 8192 || h > 8192 || !(fps >= 1 && fps <= 1000)) {
        fprintf(stderr, "bench_paced: bad --frames, --size, --fps or FourCC\n");
        return 2;
    }
    if (!out) {
#if defined(_WIN32)
        char dir[MAX_PATH + 1];
        const DWORD n = GetTempPathA(MAX_PATH + 1, dir);
        snprintf(outBuf, sizeof outBuf, "%sbench_paced_%lu.mp4", n > 0 && n <= MAX_PATH ? dir : "",
                 (unsigned long)GetCurrentProcessId());
#else
        const char* dir = getenv("TMPDIR");
        snprintf(outBuf, sizeof outBuf, "%s/bench_paced_%ld.mp4", dir && *dir ? dir : "/tmp", (long)getpid());
#endif
        out = outBuf;
    }

    {
        const int32_t nPrepared = 32;
        const size_t frameBytes = (size_t)w * (size_t)h + 2u * (size_t)((w + 1) / 2) * (size_t)((h + 1) / 2);
        const int32_t samplesPerFrame = (int32_t)(48000.0 / fps + 0.5);
        uint8_t* source = (uint8_t*)malloc(frameBytes * (size_t)nPrepared);
        int16_t* pcm = (int16_t*)calloc((size_t)samplesPerFrame * 2u, sizeof(int16_t));
        double* videoMs = (double*)malloc(sizeof(double) * (size_t)frames);
        double* audioMs = (double*)malloc(sizeof(double) * (size_t)frames);
        VexaChar path[1024];
        EncParam p;
        VidInfo vi;
        AudInfo ai;
        QZFILE file;
        int32_t late = 0, lateAfterFirstSecond = 0, firstLate = -1, lastLate = -1, failures = 0;
        double worstLate = 0, t0, tEnd, tClosed;
        int64_t phase = 0;
        if (!source || !pcm || !videoMs || !audioMs) {
            fprintf(stderr, "bench_paced: out of memory for the source frames\n");
            return 1;
        }
        for (i = 0; i < nPrepared; ++i) MakeFrame(source + frameBytes * (size_t)i, w, h, i, noise);

        memset(&p, 0, sizeof p);
        memset(&vi, 0, sizeof vi);
        memset(&ai, 0, sizeof ai);
        p.dwFileFourCC = fmt;
        p.video.dwFourCC = vid;
        p.video.nWidth = w;
        p.video.nHeight = h;
        p.video.dFrameRate = fps;
        p.audio.dwFourCC = aud;
        p.audio.nSampleRate = 48000;
        p.audio.nChannels = 2;
        p.audio.nBitsPerSample = 16;
        vi.nWidth = w;
        vi.nHeight = h;
        vi.dFrameRate = fps;
        ai.samplerate = 48000;
        ai.channels = 2;
        ai.bitspersample = 16;
        ToWide(out, path, sizeof path / sizeof path[0]);

        QZInitPlugins();
        if (settings) {
            PacedCreateWithSettingsFn create = FindCreateWithSettings();
            if (!create) {
                fprintf(stderr, "bench_paced: this library has no QZCreateFileWithSettings (ordinal 8)\n");
                QZUninitPlugins();
                return 1;
            }
            file = create(path, &p, &vi, &ai, settings);
        } else {
            file = QZCreateFile(path, &p, &vi, &ai);
        }
        if (!file) {
            fprintf(stderr, "bench_paced: cannot create %s (the library's log says why)\n", out);
            QZUninitPlugins();
            return 1;
        }

        if (tracePath) {
            trace = fopen(tracePath, "w");
            if (trace) fprintf(trace, "frame,start_ms,end_ms,audio_ms,video_ms\n");
        }
        t0 = Now();
        for (i = 0; i < frames; ++i) {
            const double due = t0 + (double)i / fps, next = t0 + (double)(i + 1) / fps;
            double a, b, c;
            int32_t s;
            /* A 1 kHz tone, continuous across the blocks. */
            for (s = 0; s < samplesPerFrame; ++s, ++phase) {
                const int32_t tri = (int32_t)(phase % 48) * 2 - 48;
                const int16_t sample = (int16_t)((tri < 0 ? -tri : tri) * 400 - 9600);
                pcm[2 * s] = sample;
                pcm[2 * s + 1] = sample;
            }
            WaitUntil(due);
            a = Now();
            if (!QZWriteAudio(file, pcm, samplesPerFrame * 4)) ++failures;
            b = Now();
            if (!QZWriteVideo(file, source + frameBytes * (size_t)(i % nPrepared), (int32_t)frameBytes)) ++failures;
            c = Now();
            audioMs[i] = (b - a) * 1000.0;
            videoMs[i] = (c - b) * 1000.0;
            if (trace) fprintf(trace, "%d,%.3f,%.3f,%.3f,%.3f\n", i, (a - due) * 1000.0, (c - due) * 1000.0,
                               audioMs[i], videoMs[i]);
            if (c > next) {
                ++late;
                if ((double)i >= fps) ++lateAfterFirstSecond;
                if (firstLate < 0) firstLate = i;
                lastLate = i;
                if (c - next > worstLate) worstLate = c - next;
            }
        }
        tEnd = Now();
        QZCloseFile(file, 0, 0);
        tClosed = Now();
        QZUninitPlugins();
        if (trace) fclose(trace);

        printf("bench_paced: %dx%d YV12 at %g fps (noise %d) + 48 kHz stereo, %d frames, %.4s/%.4s/%.4s%s%s\n", w, h,
               fps, noise, frames, (const char*)&fmt, (const char*)&vid, (const char*)&aud, settings ? ", settings: " : "",
               settings ? "" : ", default settings");
        if (settings) {
            char* line;
            for (line = settings; *line;) {
                char* end = strchr(line, '\n');
                printf("  %.*s\n", (int)(end ? end - line : (ptrdiff_t)strlen(line)), line);
                line = end ? end + 1 : line + strlen(line);
            }
        }
        PrintStats("QZWriteVideo", videoMs, frames);
        PrintStats("QZWriteAudio", audioMs, frames);
        printf("late: %d of %d frames' calls ended after the next frame was due (%.1f %%), worst by %.1f ms\n", late,
               frames, 100.0 * late / frames, worstLate * 1000.0);
        if (late > 0)
            printf("      frames %d to %d; %d late after the first second\n", firstLate, lastLate, lateAfterFirstSecond);
        /* Kept up: the last call ended within its slot, so the source's
         * rate was held; else the rate the calls allowed. */
        printf("reached: %.2f fps (the last call ended %.1f ms after its slot's start + 1/%g s); close (drain) "
               "%.1f ms; failed calls: %d\n",
               tEnd - t0 <= frames / fps ? fps : frames / (tEnd - t0), (tEnd - t0 - frames / fps) * 1000.0, fps,
               (tClosed - tEnd) * 1000.0, failures);
        if (!keep) {
#if defined(_WIN32)
            DeleteFileW(path);
#else
            unlink(out);
#endif
        } else {
            printf("kept: %s\n", out);
        }
        free(source);
        free(pcm);
        free(videoMs);
        free(audioMs);
        free(settings);
        return failures ? 1 : 0;
    }
}
