// Reading a written file back with ffprobe (--probe): streams, picture size,
// frame count, sample rate, channels and duration against what was written.
// ffprobe is looked up on the PATH (ffprobe.exe on Windows). Under wine
// there is usually no Windows ffprobe; the test driver then probes the
// files kept with --keep natively, from the facts in the --json report.
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Drive.h"
#include "Report.h"
#include "Text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Runs ffprobe on a finished file and compares what it reports with the encoder parameters and the
// counts of frames written. RunCapture starts the program and collects its output through a pipe,
// ProbeFile splits that text into one key/value map per stream, and the first video and first
// audio stream are then checked. A missing ffprobe gives only a warning, while each mismatch is
// reported as a failure of its own, so one file can produce several.
extern char** environ;
#endif

namespace qz {
namespace {

// Runs a program found on the PATH; its standard output in out. false when
// it cannot be started or does not exit with 0.
bool RunCapture(const std::vector<std::string>& args, std::string& out, bool& found) {
    found = false;
#if defined(_WIN32)
    wchar_t exe[MAX_PATH];
    if (!SearchPathW(nullptr, Widen(args[0]).c_str(), L".exe", MAX_PATH, exe, nullptr)) return false;
    // Set before the start is attempted, so a program that exists but does not start counts as a
    // failure rather than as missing.
    found = true;
    std::wstring cmd;
    // The quotes keep a path with spaces together as one argument.
    for (const std::string& a : args) cmd += L"\"" + Widen(a) + L"\" ";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return false;
    // Both ends were created inheritable through sa, but only the write end is meant for the
    // child.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi;
    // CreateProcessW may write to its command line, so it gets a modifiable, null-terminated copy.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    const BOOL ok = CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // The parent's copy of the write end has to go: while it is open, ReadFile never sees the end
    // of the pipe and the loop below would hang.
    CloseHandle(wr);
    if (!ok) {
        CloseHandle(rd);
        return false;
    }
    // The output is drained before the wait. Waiting first could block for ever, with the child
    // stuck on a full pipe.
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as a failure, so a failed query of the exit code does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code == 0;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end; its standard error stays that of
    // the checker.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    // The pointers borrow from args, which lives until the function returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // As on Windows, read reports the end only once no write end is left open, the parent's
    // included.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Also reaps the child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    // posix_spawnp reports a missing program as exit 127 of the child.
    found = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    // A child ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// One stream's fields as text. Get returns an empty string for an absent key, which atol turns
// into 0, so a missing width shows up as a mismatch.
struct ProbedStream {
    std::map<std::string, std::string> kv;
    std::string Get(const char* k) const {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    }
};

}  // namespace

void ProbeFile(const Options& opt, const std::string& path, const EncParam& p, const ClipCounts& c) {
    if (!opt.probe) return;
    std::string out;
    bool found = false;
    // -count_frames makes ffprobe read the frames and fill in nb_read_frames; noprint_wrappers
    // drops the section lines, leaving plain key=value lines.
    const bool ok = RunCapture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,width,height,sample_rate,channels,nb_read_frames,duration",
                                "-of", "default=noprint_wrappers=1", path},
                               out, found);
    // Tested before ok, which is false for a missing program too.
    if (!found) {
        Warn("--probe: no ffprobe on the PATH; the file was not read back");
        return;
    }
    if (!ok) {
        Fail("ffprobe cannot read the file " + path);
        return;
    }
    std::vector<ProbedStream> streams;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        if (e == std::string::npos) e = out.size();
        std::string line = out.substr(pos, e - pos);
        pos = e + 1;
        // Windows line ends would otherwise leave "video\r", which does not match "video".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // With no section lines, codec_type marks where a stream begins, so it has to precede the
        // stream's other fields. Anything before the first one is dropped.
        if (k == "codec_type") streams.emplace_back();
        if (!streams.empty()) streams.back().kv[k] = v;
    }
    // These point into streams, which must not grow from here on.
    const ProbedStream* vs = nullptr;
    const ProbedStream* as = nullptr;
    for (const ProbedStream& s : streams) {
        if (s.Get("codec_type") == "video" && !vs) vs = &s;
        if (s.Get("codec_type") == "audio" && !as) as = &s;
    }
    if (c.videoFrames > 0) {
        if (!vs) {
            Fail("ffprobe finds no video stream in " + path);
        } else {
            const long w = std::atol(vs->Get("width").c_str()), h = std::atol(vs->Get("height").c_str());
            if (w != p.video.nWidth || h != p.video.nHeight)
                Fail(Format("ffprobe reads a %ldx%ld picture; %dx%d were written", w, h,
                            static_cast<int>(p.video.nWidth), static_cast<int>(p.video.nHeight)));
            const long long n = std::atoll(vs->Get("nb_read_frames").c_str());
            if (n != c.videoFrames)
                Fail(Format("ffprobe reads %lld video frames; %lld were written", n,
                            static_cast<long long>(c.videoFrames)));
            const std::string d = vs->Get("duration");
            if (!d.empty() && d != "N/A" && p.video.dFrameRate > 0.0) {
                const double got = std::atof(d.c_str());
                const double want = static_cast<double>(c.videoFrames) / p.video.dFrameRate;
                // Allows one frame plus 0.05 s. For 250 frames at 25 per second, want is 10 s and
                // the limit 0.09 s: 9.92 passes and 9.90 fails.
                if (std::fabs(got - want) > 1.0 / p.video.dFrameRate + 0.05)
                    Fail(Format("ffprobe reads %.3f s of video; %.3f s were written", got, want));
            }
        }
    } else if (vs) {
        Fail("ffprobe finds a video stream, though no video was written");
    }
    if (c.audioFrames > 0) {
        if (!as) {
            Fail("ffprobe finds no audio stream in " + path);
        } else {
            const long r = std::atol(as->Get("sample_rate").c_str()), ch = std::atol(as->Get("channels").c_str());
            if (r != p.audio.nSampleRate || ch != p.audio.nChannels)
                Fail(Format("ffprobe reads %ld Hz, %ld channels; %d Hz, %d channels were written", r, ch,
                            static_cast<int>(p.audio.nSampleRate), static_cast<int>(p.audio.nChannels)));
            const std::string d = as->Get("duration");
            if (!d.empty() && d != "N/A") {
                const double got = std::atof(d.c_str());
                // audioFrames counts sample frames, one for all channels together, so the channel
                // count does not enter the division.
                const double want = static_cast<double>(c.audioFrames) / p.audio.nSampleRate;
                // Looser than for video, and it grows with length: 441000 frames at 44100 Hz are
                // 10 s with a limit of 0.6 s, so 10.5 passes and 10.7 fails.
                if (std::fabs(got - want) > 0.1 + 0.05 * want)
                    Fail(Format("ffprobe reads %.3f s of audio; %.3f s were written", got, want));
            }
        }
    } else if (as) {
        Fail("ffprobe finds an audio stream, though no audio was written");
    }
}

}  // namespace qz
