// File-format tests: a clip written in the manager's call order and read
// back, unwritable paths, the calling convention and (strict) two files on
// two threads and a random sequence.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CheckedCall.h"
#include "Checks.h"
#include "Drive.h"
#include "Report.h"
#include "Text.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Builds a file extension from the first 10 characters of the short name at most, so a name
// without a terminator does not run on. ASCII letters are lowered, digits kept and the rest
// dropped: "MP4 (x)" gives "mp4x". A name with nothing usable gives "out", so a path does not end
// in a bare dot.
std::string Extension(const FormatEntry& f) {
    std::string e;
    for (size_t i = 0; i < 10 && f.desc.szShortName[i]; ++i) {
        const uint32_t c = static_cast<uint16_t>(f.desc.szShortName[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) e.push_back(static_cast<char>(c));
        else if (c >= 'A' && c <= 'Z') e.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return e.empty() ? "out" : e;
}

// What one test feeds to a format. WriteFile takes it as const and works on a copy of param, so
// one plan can serve several files and both threads of TestThreads.
struct Plan {
    StreamChoice video, audio;
    EncParam param;
};

// Returns false only when neither stream can be fed. The skip is then already recorded, so callers
// just return.
bool MakePlan(Context& ctx, const FormatEntry& f, int32_t w, int32_t h, Plan& plan) {
    plan.video = ChooseStream(ctx, f.video, true);
    plan.audio = ChooseStream(ctx, f.audio, false);
    plan.param = BaseParams();
    plan.param.dwFileFourCC = f.desc.dwFourCC;
    plan.param.video.nWidth = w;
    plan.param.video.nHeight = h;
    // The warning is for a format that lists codecs of which none could be chosen. A stream whose
    // list is empty is left out without one.
    if (f.video.present && !f.video.entries.empty() && !plan.video.on)
        Warn("no listed video codec can be fed (no encoder of it at hand; try --plugins DIR): video left out");
    if (f.audio.present && !f.audio.entries.empty() && !plan.audio.on)
        Warn("no listed audio codec can be fed (no encoder of it at hand; try --plugins DIR): audio left out");
    if (!plan.video.on && !plan.audio.on) {
        Skip("no stream that this checker can feed");
        return false;
    }
    return true;
}

// Gives 0 both for a missing file and for a failed size query; isFile tells a missing file from an
// empty one. The error_code overloads keep a file system error from throwing.
uint64_t FileSize(const std::string& path, bool& isFile) {
    std::error_code ec;
    isFile = fs::is_regular_file(fs::u8path(path), ec);
    if (!isFile) return 0;
    const uintmax_t n = fs::file_size(fs::u8path(path), ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// Writes one clip to path; true when the file was created and closed.
bool WriteFile(const FormatEntry& f, const Plan& plan, const std::string& path, int frames, uint32_t* rng,
               VexaParam c1, VexaParam c2, ClipCounts& counts, EncParam& used) {
    FileSession s(f);
    // Create works on a copy, so whatever it does to the parameters stays out of the plan that the
    // next file starts from.
    EncParam p = plan.param;
    if (!s.Create(path, p, plan.video, plan.audio)) {
        // If Create has already recorded a failure, that one stands and no vaguer one is added.
        if (!Failed()) Fail("pfnCreate returned 0 for the writable path " + path);
        return false;
    }
    // Read back after Create, so that the expectations and the probe are based on the session's
    // parameters and not on those first asked for.
    used = s.Params();
    counts = WriteClip(s, frames, rng ? 0 : 1024, rng);
    // The session is closed before returning, because callers examine the file on disk as soon as
    // they see true.
    s.Close(c1, c2);
    return true;
}

// Records what a reader of the file should find. Both frame counts are recorded even at 0, but the
// properties of a stream only when frames of it were written.
void Expectations(const std::string& path, const EncParam& p, const ClipCounts& c) {
    Data("file", path);
    Data("video_frames", Format("%lld", static_cast<long long>(c.videoFrames)));
    Data("audio_frames", Format("%lld", static_cast<long long>(c.audioFrames)));
    if (c.videoFrames) {
        Data("width", Format("%d", static_cast<int>(p.video.nWidth)));
        Data("height", Format("%d", static_cast<int>(p.video.nHeight)));
        Data("fps", Format("%.6f", p.video.dFrameRate));
    }
    if (c.audioFrames) {
        Data("sample_rate", Format("%d", static_cast<int>(p.audio.nSampleRate)));
        Data("channels", Format("%d", static_cast<int>(p.audio.nChannels)));
    }
}

// Meant for use after WriteFile returned true: the slots reported success, so a missing or empty
// file is a failure of its own.
void CheckWritten(const std::string& path) {
    bool isFile = false;
    const uint64_t n = FileSize(path, isFile);
    if (!isFile) Fail("no file at " + path + " after pfnClose");
    else if (n == 0) Fail("the file " + path + " is empty after pfnClose");
}

// Picture sides grow in three steps: 64x48 up to strictness 3, 160x120 for 4 to 6 and 352x288 from
// 7 on.
int32_t SideFor(const Options& opt, bool width) {
    if (opt.strictness <= 3) return width ? 64 : 48;
    if (opt.strictness <= 6) return width ? 160 : 120;
    return width ? 352 : 288;
}

void TestWrite(Context& ctx, const FormatEntry& f, const std::string& name) {
    Plan plan;
    if (!MakePlan(ctx, f, SideFor(*ctx.opt, true), SideFor(*ctx.opt, false), plan)) return;
    const std::string dir = ctx.WorkFolder(name, true);
    const std::string path = dir + PathSeparator() + "clip." + Extension(f);
    ClipCounts c;
    EncParam used;
    if (!WriteFile(f, plan, path, ByStrictness(*ctx.opt, 5, 50), nullptr, 0, 0, c, used)) return;
    CheckWritten(path);
    Expectations(path, used, c);
    // The file is probed only if the test has no failure so far; the expectations are recorded
    // before that in either case.
    if (!Failed()) ProbeFile(*ctx.opt, path, used, c);
}

void TestUnwritable(Context& ctx, const FormatEntry& f, const std::string& name) {
    Plan plan;
    if (!MakePlan(ctx, f, 64, 48, plan)) return;
    const std::string dir = ctx.WorkFolder(name, false);
    const std::string ext = Extension(f);
    // A folder that bears a clip's name: the path exists, but it cannot be opened as a file for
    // writing.
    const std::string folderAsFile = dir + PathSeparator() + "a-folder." + ext;
    std::error_code ec;
    fs::create_directory(fs::u8path(folderAsFile), ec);
    // The first path lies below two folders that are never made, so it fails for want of a parent;
    // the second is the folder itself.
    const std::string cases[] = {dir + PathSeparator() + "missing" + PathSeparator() + "sub" + PathSeparator() + "clip." + ext,
                                 folderAsFile};
    for (const std::string& path : cases) {
        FileSession s(f);
        EncParam p = plan.param;
        if (s.Create(path, p, plan.video, plan.audio)) {
            Fail("pfnCreate returned an instance for the unwritable path " + path + " (it must return 0)");
            // An instance returned against the rule is still closed, so the search for leftovers
            // below runs after the plug-in has finished with the path.
            s.Close(0, 0);
        }
    }
    // Nothing may be left behind: the folder holds only the folder we made, still empty.
    for (fs::directory_iterator it(fs::u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        const std::string p = e.path().u8string();
        if (SameFile(p, folderAsFile)) {
            // A second error code, because ec steers the loop: a failed query about this entry
            // must not end the search early.
            std::error_code ec2;
            if (!fs::is_directory(e.path(), ec2)) Fail("the folder " + p + " was replaced by a file");
            else if (!fs::is_empty(e.path(), ec2)) Fail("pfnCreate left something inside " + p);
            continue;
        }
        Fail("pfnCreate left " + p + " behind for an unwritable path");
    }
}

void TestCallConv(Context& ctx, const FormatEntry& f, const std::string& name) {
#if QZ_STACK_CHECK
    Plan plan;
    if (!MakePlan(ctx, f, 64, 48, plan)) return;
    const std::string path = ctx.WorkFolder(name, false) + PathSeparator() + "clip." + Extension(f);
    ClipCounts c;
    EncParam used;
    // The result is not examined: the calls themselves are the test, and three frames are enough
    // to go through create, write and close. The close values are nonzero and differ from each
    // other.
    WriteFile(f, plan, path, 3, nullptr, 7, 9, c, used);
#else
    (void)ctx;
    (void)f;
    (void)name;
    Skip("not applicable here: x86-64 has a single calling convention");
#endif
}

// Reads in binary mode so that no line ending is translated; the callers compare bytes and sizes.
// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two files of the same material at once on two threads. When the format
// writes the same bytes for the same material (two files written one after
// the other agree), the two written at once must agree with them; a format
// whose files differ anyway (random stream serials, time stamps) is held to
// equal sizes.
void TestThreads(Context& ctx, const FormatEntry& f, const std::string& name) {
    Plan plan;
    if (!MakePlan(ctx, f, 160, 120, plan)) return;
    const std::string dir = ctx.WorkFolder(name, false);
    const std::string ext = "." + Extension(f);
    const std::string ref1 = dir + PathSeparator() + "alone1" + ext, ref2 = dir + PathSeparator() + "alone2" + ext;
    const std::string a = dir + PathSeparator() + "one" + ext, b = dir + PathSeparator() + "two" + ext;
    const int frames = ByStrictness(*ctx.opt, 10, 60);
    ClipCounts c0, ca, cb;
    EncParam u0, ua, ub;
    if (!WriteFile(f, plan, ref1, frames, nullptr, 0, 0, c0, u0)) return;
    bool oka = false, okb = false;
    // Counts the threads that have arrived. Each waits for 2, so the first one started does not
    // finish its file before the second begins.
    std::atomic<int> ready{0};
    auto run = [&](const std::string& path, ClipCounts& c, EncParam& u, bool& ok) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();  // start together
        ok = WriteFile(f, plan, path, frames, nullptr, 0, 0, c, u);
    };
    // std::thread copies its arguments, so std::ref is needed for the results to reach the
    // variables out here. Each thread has its own set of them, and they are read only after both
    // joins.
    std::thread t1(run, std::cref(a), std::ref(ca), std::ref(ua), std::ref(oka));
    std::thread t2(run, std::cref(b), std::ref(cb), std::ref(ub), std::ref(okb));
    t1.join();
    t2.join();
    // WriteFile has recorded the reason, so there is nothing to add.
    if (!oka || !okb) return;
    CheckWritten(a);
    CheckWritten(b);
    if (Failed()) return;
    const std::string r1 = ReadAll(ref1), fa = ReadAll(a), fb = ReadAll(b);
    if (fa == r1 && fb == r1) return;
    // The second reference is written only after a mismatch. It decides whether the format repeats
    // its bytes at all, and so whether bytes or only sizes may be compared.
    if (!WriteFile(f, plan, ref2, frames, nullptr, 0, 0, c0, u0)) return;
    if (ReadAll(ref2) == r1)
        Warn("two files written at the same time on two threads differ from the same file written alone: "
             "instances share state (or the plug-in does not allow two files at once)");
    else if (fa.size() != r1.size() || fb.size() != r1.size())
        Warn(Format("files written at the same time on two threads have %u and %u bytes, the same file written alone "
                    "%u: instances share state",
                    static_cast<unsigned>(fa.size()), static_cast<unsigned>(fb.size()),
                    static_cast<unsigned>(r1.size())));
}

void TestRandom(Context& ctx, const FormatEntry& f, const std::string& name) {
    Plan plan;
    if (!MakePlan(ctx, f, 64, 48, plan)) return;
    // The state mixes the seed with the test's name, so a seed repeats a run exactly while tests
    // of different names get different sequences. The arithmetic wraps at 32 bits. Seed 0 and a
    // name "a" would give 0 * 31 + 97 = 97.
    uint32_t rng = ctx.opt->seed * 2654435761u;
    for (char c : name) rng = rng * 31u + static_cast<unsigned char>(c);
    // The sequence does not start from a state of zero.
    if (!rng) rng = 1;
    Data("seed", Format("%u", static_cast<unsigned>(ctx.opt->seed)));
    const std::string path = ctx.WorkFolder(name, true) + PathSeparator() + "clip." + Extension(f);
    ClipCounts c;
    EncParam used;
    // Both close values lie in 0...999 and are taken before the clip advances the state; a state
    // of 97 gives 97 and 0.
    const VexaParam c1 = rng % 1000, c2 = (rng >> 10) % 1000;
    if (!WriteFile(f, plan, path, ByStrictness(*ctx.opt, 40, 300), &rng, c1, c2, c, used)) return;
    CheckWritten(path);
    Expectations(path, used, c);
    if (!Failed()) ProbeFile(*ctx.opt, path, used, c);
}

}  // namespace

// Picks the test by what, its kind; name is the full test name, used for the work folder and
// messages. Slots are checked first because the tests call them unasked, and a write slot is
// required only for a stream the format has.
void RunFormatTest(Context& ctx, const FormatEntry& f, const std::string& what, const std::string& name) {
    const FileFormatDesc& d = f.desc;
    if (!d.pfnCreate || !d.pfnClose || (f.audio.present && !d.pfnWriteAudio) || (f.video.present && !d.pfnWriteVideo)) {
        Fail("a required slot is null; nothing can be called");
        return;
    }
    if (what == "write") TestWrite(ctx, f, name);
    else if (what == "unwritable") TestUnwritable(ctx, f, name);
    else if (what == "callconv") TestCallConv(ctx, f, name);
    else if (what == "threads") TestThreads(ctx, f, name);
    else if (what == "random") TestRandom(ctx, f, name);
    else Fail("no such test: " + name);
}

}  // namespace qz
