// A host for the settings tests: writes one file (or two at once, on two
// threads) through the exported functions, with a settings text, and says
// whether the create took it. check_settings.py reads the files back with
// ffprobe and the log through VEXA_LOG_FILE.
//
// usage: settings_host [--old | --null] [--frames N] [--size WxH] [--fps F]
//                      OUT FILE VIDEO AUDIO [SETTINGS]
//        settings_host --two OUT1 SETTINGS1 OUT2 SETTINGS2 FILE VIDEO AUDIO
// FILE, VIDEO and AUDIO are FourCCs ("-" for no stream); in SETTINGS the
// two characters "\n" stand for a line break. --old creates with
// QZCreateFile, --null with QZCreateFileWithSettings and a null text.
// Exit 0: written; 2: the create was refused; 1: anything else failed.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Vexa_EncMgr.h"
#include "platform/TextConvert.h"

namespace {

VexaFourCC Code(const char* s) {
    if (std::strcmp(s, "-") == 0) return 0;
    char c[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && s[i]; ++i) c[i] = s[i];
    return VEXA_FOURCC(c[0], c[1], c[2], c[3]);
}

std::string Unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] == 'n') {
            out += '\n';
            ++s;
        } else {
            out += *s;
        }
    }
    return out;
}

struct Job {
    std::string out;
    std::string settings;
    enum { kWith, kOld, kNull } api = kWith;
    VexaFourCC file = 0, video = 0, audio = 0;
    int32_t width = 320, height = 240, frames = 60;
    double fps = 25.0;
    int result = 1;
    // Two jobs meet here before their creates, so that the creates overlap.
    std::atomic<int>* pStart = nullptr;
};

// Moving diagonal bars with a drifting tint: content that neither repeats
// nor cuts, so that key frames come only where the encoder is told.
void DrawFrame(std::vector<uint8_t>& f, int32_t w, int32_t h, int32_t n) {
    const size_t luma = static_cast<size_t>(w) * h;
    const int32_t cw = w / 2, ch = h / 2;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(((x + y + 3 * n) * 4) & 0xFF);
    for (int32_t y = 0; y < ch; ++y)
        for (int32_t x = 0; x < cw; ++x) {
            f[luma + static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + ((x + n) % 32) - 16);
            f[luma + static_cast<size_t>(cw) * ch + static_cast<size_t>(y) * cw + x] =
                static_cast<uint8_t>(128 + ((y + n) % 32) - 16);
        }
}

void Run(Job* job) {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = job->file;
    p.video.dwFourCC = job->video;
    p.video.nWidth = job->width;
    p.video.nHeight = job->height;
    p.video.dFrameRate = job->fps;
    p.audio.dwFourCC = job->audio;
    p.audio.nSampleRate = 48000;
    p.audio.nChannels = 2;
    p.audio.nBitsPerSample = 16;
    p.bNoVideo = job->video == 0;
    p.bNoAudio = job->audio == 0;
    VidInfo vi;
    std::memset(&vi, 0, sizeof vi);
    vi.nWidth = job->width;
    vi.nHeight = job->height;
    vi.dFrameRate = job->fps;
    AudInfo ai = {48000, 2, 16};
    const std::basic_string<VexaChar> path = textconv::FromUtf8(job->out.c_str());
    QZFILE f = nullptr;
    if (job->pStart) {
        job->pStart->fetch_add(1);
        while (job->pStart->load() < 2) std::this_thread::yield();
    }
    if (job->api == Job::kOld)
        f = QZCreateFile(path.c_str(), &p, job->video ? &vi : nullptr, job->audio ? &ai : nullptr);
    else
        f = QZCreateFileWithSettings(path.c_str(), &p, job->video ? &vi : nullptr, job->audio ? &ai : nullptr,
                                     job->api == Job::kNull ? nullptr : job->settings.c_str());
    if (!f) {
        job->result = 2;
        return;
    }
    std::vector<uint8_t> frame(static_cast<size_t>(job->width) * job->height * 3 / 2);
    const int32_t samplesPerFrame = static_cast<int32_t>(48000 / job->fps);
    std::vector<int16_t> pcm(static_cast<size_t>(samplesPerFrame) * 2);
    int64_t t = 0;
    bool ok = true;
    for (int32_t n = 0; n < job->frames; ++n) {
        if (job->video) {
            DrawFrame(frame, job->width, job->height, n);
            ok = QZWriteVideo(f, frame.data(), static_cast<int32_t>(frame.size())) != 0 && ok;
        }
        if (job->audio) {
            for (int32_t i = 0; i < samplesPerFrame; ++i, ++t) {
                // A sweep with some noise, so that the VBR levels differ.
                const double s = std::sin(2.0 * 3.141592653589793 * (220.0 + (t % 48000) / 40.0) * t / 48000.0);
                const int16_t v = static_cast<int16_t>(std::lround(9000.0 * s + static_cast<double>((t * 7919) % 2001) - 1000.0));
                pcm[2 * static_cast<size_t>(i)] = v;
                pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(-v);
            }
            QZWriteAudio(f, pcm.data(), static_cast<int32_t>(pcm.size() * 2));
        }
    }
    QZCloseFile(f, 0, 0);
    job->result = ok ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr, "usage: settings_host [--old|--null] [--frames N] [--size WxH] [--fps F] OUT FILE VIDEO AUDIO "
                         "[SETTINGS]\n       settings_host --two OUT1 SETTINGS1 OUT2 SETTINGS2 FILE VIDEO AUDIO\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Job job;
    int i = 1;
    bool two = false;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--old") job.api = Job::kOld;
        else if (a == "--null") job.api = Job::kNull;
        else if (a == "--two") two = true;
        else if (a == "--frames" && i + 1 < argc) job.frames = std::atoi(argv[++i]);
        else if (a == "--fps" && i + 1 < argc) job.fps = std::atof(argv[++i]);
        else if (a == "--size" && i + 1 < argc && std::sscanf(argv[++i], "%dx%d", &job.width, &job.height) == 2) {}
        else return Usage();
    }
    if (QZInitPlugins() != 1) return 1;
    int rc = 1;
    if (two) {
        if (argc - i != 7) return Usage();
        Job a = job, b = job;
        a.out = argv[i];
        a.settings = Unescape(argv[i + 1]);
        b.out = argv[i + 2];
        b.settings = Unescape(argv[i + 3]);
        a.file = b.file = Code(argv[i + 4]);
        a.video = b.video = Code(argv[i + 5]);
        a.audio = b.audio = Code(argv[i + 6]);
        std::atomic<int> start(0);
        a.pStart = b.pStart = &start;
        std::thread ta(Run, &a), tb(Run, &b);
        ta.join();
        tb.join();
        std::printf("%s: %d\n%s: %d\n", a.out.c_str(), a.result, b.out.c_str(), b.result);
        rc = a.result != 0 ? a.result : b.result;
    } else {
        if (argc - i != 4 && argc - i != 5) return Usage();
        job.out = argv[i];
        job.file = Code(argv[i + 1]);
        job.video = Code(argv[i + 2]);
        job.audio = Code(argv[i + 3]);
        if (argc - i == 5) job.settings = Unescape(argv[i + 4]);
        Run(&job);
        std::printf("%s\n", job.result == 0 ? "written" : job.result == 2 ? "refused" : "failed");
        rc = job.result;
    }
    QZUninitPlugins();
    return rc;
}
