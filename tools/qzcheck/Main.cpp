// qzcheck - validates encoder and file-format plug-ins of the encoding
// manager. Every test runs in a child process of its own (this program,
// started again with the hidden --child option), so that a plug-in that
// crashes or hangs fails that test and the run goes on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Checks.h"
#include "CrashHandler.h"
#include "Report.h"
#include "Text.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
// POSIX leaves this declaration to the program. RunChild passes the pointer to posix_spawn so that
// the child inherits the environment.
extern char** environ;
#endif

// In the sanitizer build, freed blocks go back to the allocator at once
// (no quarantine), so that the leak test measures the plug-in and not the
// sanitizer's delay; and a plug-in's leaks are this checker's findings, not
// a report at exit.
#if defined(__SANITIZE_ADDRESS__)
#define QZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test stands in an inner #if because a preprocessor without __has_feature could not parse its
// use in the same condition as the defined() check.
#define QZ_ASAN 1
#endif
#endif
#if defined(QZ_ASAN)
// The sanitizer runtime calls this by name during its own start-up. Nothing in the program refers
// to it, so the attributes keep the symbol present and visible.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0";
}
#endif

namespace qz {
namespace {

// Plain text that nothing ties to the code: the number ranges repeat the limits in ParseOptions
// and must be changed together with them. --child and --tmp are left out because RunIsolated
// supplies them.
const char kHelp[] =
    "usage: qzcheck [options] PLUGIN...\n"
    "\n"
    "Checks encoder and file-format plug-ins (kx*.dll; natively kx*.so) of the\n"
    "encoding manager. Every test runs in a child process of its own with a time\n"
    "limit: a crash, an abort or a hang fails that test, naming the cause and the\n"
    "callback being called, and the run goes on.\n"
    "\n"
    "options:\n"
    "  --plugins DIR     the PlugIns folder the plug-in goes with: codec lists are\n"
    "                    resolved and shadowing is judged against its modules\n"
    "  --strictness N    1...10 (5): how many cases and how long; 7 and up add two\n"
    "                    files on two threads at once and random sequences\n"
    "  --seed N          seed of the random sequences (1)\n"
    "  --timeout S       time limit per test in seconds (60)\n"
    "  --test NAME       run only the tests matching NAME (* and ? wildcards; repeatable)\n"
    "  --list            list the tests that would run, and run none\n"
    "  --only-failed     print only the tests that did not pass\n"
    "  --json FILE       write every result to FILE as JSON\n"
    "  --probe           read written files back with ffprobe (from the PATH)\n"
    "  --keep DIR        write the files of the write tests into DIR and keep them\n"
    "  --in-process      run the one test named by --test in this process (for a\n"
    "                    debugger); nothing is isolated then\n"
    "\n"
    "tests (per module; FOURCC is an encoder's or a file format's code):\n"
    "  load         loads with the manager's loader and flags, and unloads\n"
    "  exports      GetEncoders / GetFileFormats by plain name\n"
    "  encoders     descriptor array ends within 256; nType 0 or 1; required slots;\n"
    "               printable FourCCs\n"
    "  formats      the same for file formats, and codec lists end within 256\n"
    "  texts        names end inside their fields (WARN: the manager cuts them)\n"
    "  codec-lists  codec lists name encoders of the right kind (this plug-in or\n"
    "               --plugins DIR)\n"
    "  shadowing    entries an earlier plug-in of the folder already offers\n"
    "  enc.FOURCC.revise    typical and edge parameters; accepted values must lie in\n"
    "                       the ranges below\n"
    "  enc.FOURCC.encode    create / encode / extra values / destroy on generated\n"
    "                       pictures and tones; output buffer followed by a guard page,\n"
    "                       input in read-only pages, count at most the capacity\n"
    "                       (below 0, an error, only for a small capacity, an empty\n"
    "                       or an oversized buffer)\n"
    "  enc.FOURCC.leak      repeated cycles must not grow memory (4 MiB) or handles (4)\n"
    "  enc.FOURCC.callconv  every slot called through a stack-pointer check (32-bit\n"
    "                       x86; not applicable on x86-64)\n"
    "  fmt.FOURCC.write     a clip written in the manager's call order; the file exists\n"
    "                       (and, with --probe, reads back: streams, frames, duration)\n"
    "  fmt.FOURCC.unwritable  create at unwritable paths returns 0, leaves nothing\n"
    "  fmt.FOURCC.callconv  as for encoders\n"
    "  enc.FOURCC.random, fmt.FOURCC.threads, fmt.FOURCC.random  (strictness >= 7)\n"
    "\n"
    "accepted ranges after a revision: picture sides 1...16384; frame rate positive\n"
    "and finite; sample rate 1000...768000 Hz; 1...8 channels; 16 bits per sample.\n"
    "A value the plug-in leaves as it was given is the manager's to refuse (from\n"
    "strictness 8 on, such an acceptance is a warning).\n"
    "\n"
    "output: one line per test, STATUS  MODULE  TEST  cause, with STATUS PASS, FAIL,\n"
    "WARN or SKIP. Exit status 0 when nothing failed, 1 when a test failed, 2 for\n"
    "bad options.\n";

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> a;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    // main's argv is in the ANSI code page on Windows and loses characters outside it, so the
    // arguments are rebuilt from the wide command line. Index 0 is the program itself, and the
    // returned array is one block that the caller frees with LocalFree.
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; i < n; ++i) a.push_back(Narrow(w[i]));
    LocalFree(w);
#else
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
#endif
    return a;
}

// Returns 0 to go on, or 2 as the exit status after printing the first error. Options and plug-in
// names may be mixed in any order; a repeated option overwrites its earlier value, except --test,
// which collects patterns.
int ParseOptions(const std::vector<std::string>& a, Options& o) {
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& s = a[i];
        // Takes the next argument and moves the loop index past it, so the loop does not see it as
        // an option. A leading dash is not checked: "--test --list" makes "--list" the pattern.
        // The reference s was bound before the move and goes on naming the option in messages.
        auto value = [&](std::string& out) {
            if (i + 1 >= a.size()) {
                std::fprintf(stderr, "qzcheck: %s needs a value\n", s.c_str());
                return false;
            }
            out = a[++i];
            return true;
        };
        auto number = [&](long lo, long hi, long& out) {
            std::string v;
            if (!value(v)) return false;
            char* end = nullptr;
            out = std::strtol(v.c_str(), &end, 10);
            // The whole text must be a number: "12x" stops at x and is refused. The empty string
            // needs its own test, since strtol gives 0 with *end already zero, and 0 lies in the
            // range of --seed.
            if (v.empty() || *end || out < lo || out > hi) {
                std::fprintf(stderr, "qzcheck: %s takes a number %ld...%ld\n", s.c_str(), lo, hi);
                return false;
            }
            return true;
        };
        long n = 0;
        std::string v;
        if (s == "--help" || s == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (s == "--plugins") {
            if (!value(o.pluginsDir)) return 2;
        } else if (s == "--strictness") {
            if (!number(1, 10, n)) return 2;
            o.strictness = static_cast<int>(n);
        } else if (s == "--seed") {
            if (!number(0, 2147483647L, n)) return 2;
            o.seed = static_cast<uint32_t>(n);
        } else if (s == "--timeout") {
            if (!number(1, 86400, n)) return 2;
            o.timeoutSeconds = static_cast<int>(n);
        } else if (s == "--test") {
            if (!value(v)) return 2;
            o.testPatterns.push_back(v);
        } else if (s == "--list") {
            o.list = true;
        } else if (s == "--only-failed") {
            o.onlyFailed = true;
        } else if (s == "--json") {
            if (!value(o.jsonPath)) return 2;
        } else if (s == "--probe") {
            o.probe = true;
        } else if (s == "--keep") {
            if (!value(o.keepDir)) return 2;
        } else if (s == "--in-process") {
            o.inProcess = true;
        } else if (s == "--child") {
            // A non-empty report path is what makes Main take the ChildMain branch.
            if (!value(o.childReport)) return 2;
        } else if (s == "--tmp") {
            if (!value(o.tmpDir)) return 2;
        } else if (s.size() > 1 && s[0] == '-') {
            // A lone "-" does not get here: its length of 1 fails the condition, and it is taken
            // as a plug-in name below.
            std::fprintf(stderr, "qzcheck: unknown option %s (see --help)\n", s.c_str());
            return 2;
        } else {
            o.plugins.push_back(s);
        }
    }
    if (o.plugins.empty()) {
        std::fputs("qzcheck: no plug-in named (see --help)\n", stderr);
        return 2;
    }
    // ChildMain and the in-process branch of Main read testPatterns[0], and the latter plugins[0]
    // too, without looking at the sizes. This check is what makes those indexes valid.
    if ((o.inProcess || !o.childReport.empty()) && (o.testPatterns.size() != 1 || o.plugins.size() != 1)) {
        std::fputs("qzcheck: --in-process needs exactly one plug-in and one --test NAME\n", stderr);
        return 2;
    }
    return 0;
}

// ---- Child processes ---------------------------------------------------------

struct ChildEnd {
    // When started is false the other members keep their defaults. timedOut and noStart exclude
    // each other. signaled and signal are set in the POSIX branch of RunChild; on Windows a crash
    // shows in exitCode, which then holds the exception code.
    bool started = false, timedOut = false, signaled = false;
    bool noStart = false;  // ended before it opened its report: it never began the test
    int signal = 0;
    uint32_t exitCode = 0;
};

// A child that has not created its report within this time never got
// going (wine, under load, now and then leaves a new process hanging in its
// start-up); it is ended and started once more.
constexpr int kStartSeconds = 20;

// The error_code overload does not throw; a path that cannot be examined counts as missing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

std::string SelfPath() {
#if defined(_WIN32)
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32767);
    return Narrow(std::wstring(buf, n));
#else
    std::vector<char> buf(4096);
    // readlink adds no terminating zero, so the string is built from the returned length. On
    // failure that is -1 and the result is empty; the spawn then fails and the child counts as not
    // started.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
#endif
}

#if defined(_WIN32)
// The quotes are added even where no space calls for them, so an empty argument still arrives as
// an argument of its own.
std::wstring QuoteArg(const std::wstring& a) {
    // The quoting CommandLineToArgvW undoes: backslashes before a quote doubled.
    std::wstring q = L"\"";
    size_t bs = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++bs;
        } else if (c == L'"') {
            q.append(2 * bs + 1, L'\\');
            q.push_back(c);
            bs = 0;
            continue;
        } else {
            bs = 0;
        }
        q.push_back(c);
    }
    q.append(bs, L'\\');
    q.push_back(L'"');
    return q;
}
#endif

// Starts this program again with args and polls until it ends or is killed. The report path is not
// passed on from here, as args already holds it; the polling loop looks for that file as the sign
// that the child got going.
ChildEnd RunChild(const std::vector<std::string>& args, int timeoutSeconds, const std::string& report) {
    ChildEnd e;
    const std::string self = SelfPath();
#if defined(_WIN32)
    std::wstring cmd = QuoteArg(Widen(self));
    for (const std::string& a : args) cmd += L" " + QuoteArg(Widen(a));
    // CreateProcessW may write into its command-line buffer, so it gets a modifiable,
    // zero-terminated copy. The first quoted item is the program path, which Arguments skips in
    // the child.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(Widen(self).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return e;
    e.started = true;
    // Both handles from CreateProcessW belong to the caller. The thread's is not needed; the
    // process's is kept for waiting and for the exit code.
    CloseHandle(pi.hThread);
    const ULONGLONG t0 = GetTickCount64();
    for (;;) {
        // A wait in slices of 100 ms returns as soon as the child ends, yet lets the two limits
        // below be checked about ten times a second.
        if (WaitForSingleObject(pi.hProcess, 100) != WAIT_TIMEOUT) break;
        const ULONGLONG ms = GetTickCount64() - t0;
        // With --timeout 60, a child without a report is ended at 20 s as noStart, and one with a
        // report at 60 s as timedOut. With --timeout 5 the time limit comes first, because noStart
        // cannot be true before 20 s.
        const bool noStart = ms >= kStartSeconds * 1000ull && !FileExists(report);
        if (noStart || ms >= static_cast<ULONGLONG>(timeoutSeconds) * 1000ull) {
            (noStart ? e.noStart : e.timedOut) = true;
            TerminateProcess(pi.hProcess, 1);
            // TerminateProcess just requests the end. The wait lets the process go away, and with
            // it its hold on the report file, before RunIsolated reads and removes that file.
            WaitForSingleObject(pi.hProcess, 10000);
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    e.exitCode = code;
    CloseHandle(pi.hProcess);
#else
    std::vector<char*> argv;
    // posix_spawn wants char* but does not change the strings. The pointers refer to self and
    // args, which outlive the call, and the array must end in a null pointer.
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return e;
    e.started = true;
    int status = 0;
    timespec t0;
    // The monotonic clock is not moved by changes to the system time, which could otherwise end a
    // child early or keep a hung one alive.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        // WNOHANG makes this a poll: 0 means still running. When it returns the pid the child has
        // been reaped and status is filled in, so there must be no second waitpid.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        const bool noStart = t.tv_sec - t0.tv_sec >= kStartSeconds && !FileExists(report);
        if (noStart || t.tv_sec - t0.tv_sec >= timeoutSeconds) {
            (noStart ? e.noStart : e.timedOut) = true;
            kill(pid, SIGKILL);
            // A blocking wait is right here: SIGKILL cannot be caught, and without it the killed
            // child would stay behind as a zombie.
            waitpid(pid, &status, 0);
            break;
        }
        timespec nap = {0, 5 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    // After a time-out the status shows the SIGKILL sent above, which says nothing about the
    // plug-in, so it is not recorded.
    if (!e.timedOut) {
        if (WIFSIGNALED(status)) {
            e.signaled = true;
            e.signal = WTERMSIG(status);
        } else if (WIFEXITED(status)) {
            e.exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
        }
    }
#endif
    return e;
}

// ---- Running tests --------------------------------------------------------------

struct Result {
    std::string module, test;
    TestOutcome outcome;
};

// Turns the last crumb into the end of a cause, and returns nothing for other crumbs. "calling
// GetEncoders" loses its first 8 characters and gives " while calling GetEncoders"; "returned
// GetEncoders" loses 9 and gives " after GetEncoders returned".
std::string Where(const TestOutcome& o) {
    if (o.lastCrumb.compare(0, 8, "calling ") == 0) return " while calling " + o.lastCrumb.substr(8);
    if (o.lastCrumb.compare(0, 9, "returned ") == 0) return " after " + o.lastCrumb.substr(9) + " returned";
    return "";
}

// Runs one test in a child and makes its outcome from two sources: what the child wrote to its
// report and how the process ended. Where the end was bad, status and cause from the report are
// replaced, while its findings and data stay.
TestOutcome RunIsolated(const Options& opt, const std::string& plugin, const std::string& test, int serial) {
    const std::string report = opt.tmpDir + PathSeparator() + Format("report-%d.txt", serial);
    // These are options a test itself may depend on. The time limit, --json, --list and
    // --only-failed are handled by the parent and not passed on. An option added for the tests has
    // to be added here too, or the child runs with its default.
    std::vector<std::string> args = {"--child", report, "--test", test, "--tmp", opt.tmpDir,
                                     "--strictness", Format("%d", opt.strictness), "--seed",
                                     Format("%u", static_cast<unsigned>(opt.seed))};
    if (!opt.pluginsDir.empty()) {
        args.push_back("--plugins");
        args.push_back(opt.pluginsDir);
    }
    if (opt.probe) args.push_back("--probe");
    if (!opt.keepDir.empty()) {
        args.push_back("--keep");
        args.push_back(opt.keepDir);
    }
    args.push_back(plugin);
    ChildEnd end;
    // Up to three attempts, repeated just for a child that did not get going. A crash or a
    // time-out is a result of the test and is not tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        end = RunChild(args, opt.timeoutSeconds, report);
        if (!end.noStart) break;
    }
    // Read even after a crash or a kill, since the crumbs and the fault written up to then tell
    // where it happened.
    TestOutcome o = ParseReport(ReadLines(report));
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(report), ec);
    // The order decides the cause. A killed child has no end mark either, so noStart and timedOut
    // must be asked before ended, or a hang would be called a crash.
    if (!end.started || end.noStart) {
        o.status = Status::Fail;
        o.cause = "the checker could not start its child process";
    } else if (end.timedOut) {
        o.status = Status::Fail;
        o.cause = Format("timed out after %d s", opt.timeoutSeconds) + Where(o) + " (a hang)";
    } else if (!o.ended) {
        // The later sources win: first the signal or exit code, then the fault noted in the
        // report, which is preferred where there is one. A plug-in that calls exit(0) in the
        // middle of a test leaves none of these and gets the plain sentence below.
        std::string how = end.signaled ? DescribeSignal(end.signal) : DescribeExceptionCode(end.exitCode);
        if (!o.fault.empty()) how = o.fault;
        if (end.exitCode == 0 && !end.signaled && o.fault.empty()) how = "the process ended without finishing the test";
        o.status = Status::Fail;
        o.cause = "crashed: " + how + Where(o);
#if !defined(_WIN32)
        if (!end.signaled && end.exitCode != 0 && o.fault.empty())
            o.cause += " (a sanitizer report, if any, is on standard error)";
#endif
    }
    return o;
}

// Needs ReportToMemory to have been called, as the lines are taken back from memory. Writing the
// same "end" line as ChildMain lets ParseReport judge both kinds of run alike.
TestOutcome RunHere(Context& ctx, const std::string& test) {
    if (!RunTest(ctx, test)) Fail("no such test: " + test);
    ReportLine("end");
    return ParseReport(TakeMemoryReport());
}

std::string JsonText(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            o += Format("\\u%04x", c);
        } else {
            o.push_back(static_cast<char>(c));
        }
    }
    return o + "\"";
}

// The whole text is built in memory before the file is opened. Separators are written before each
// element but the first, so no list ends in a comma, which JSON forbids.
bool WriteJson(const Options& opt, const std::vector<Result>& results, int failed) {
    std::string j = "{\n  \"strictness\": " + Format("%d", opt.strictness) + ",\n  \"seed\": " +
                    Format("%u", static_cast<unsigned>(opt.seed)) + ",\n  \"failed\": " + Format("%d", failed) +
                    ",\n  \"tests\": [";
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        j += std::string(i ? "," : "") + "\n    {\"module\": " + JsonText(r.module) + ", \"test\": " + JsonText(r.test) +
             ", \"status\": " + JsonText(StatusName(r.outcome.status)) + ", \"cause\": " + JsonText(r.outcome.cause) +
             ", \"findings\": [";
        for (size_t k = 0; k < r.outcome.findings.size(); ++k)
            j += std::string(k ? ", " : "") + JsonText(r.outcome.findings[k]);
        j += "], \"data\": {";
        size_t k = 0;
        for (const auto& kv : r.outcome.data) j += std::string(k++ ? ", " : "") + JsonText(kv.first) + ": " + JsonText(kv.second);
        j += "}}";
    }
    j += "\n  ]\n}\n";
    FILE* f = nullptr;
#if defined(_WIN32)
    f = _wfopen(Widen(opt.jsonPath).c_str(), L"wb");
#else
    f = std::fopen(opt.jsonPath.c_str(), "wb");
#endif
    if (!f) return false;
    const bool ok = std::fwrite(j.data(), 1, j.size(), f) == j.size();
    // Buffered data may reach the disk only in fclose, so its result counts too. It stands on the
    // left of && so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

// Runs the one test named by --test and ends the process itself; it returns just when the report
// cannot be opened. That status 3 is outside the 0 to 2 of a normal run.
int ChildMain(Options& opt) {
    InstallCrashHandler();
    // What a plug-in prints goes to standard error, apart from the result lines.
    std::fflush(stdout);
#if defined(_WIN32)
    // The first call redirects the C runtime's descriptor, the second the system's handle, which
    // code with a runtime of its own would ask for.
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
    dup2(2, 1);
#endif
    // Creating this file tells RunChild that the child has started. It has to come before RunTest,
    // or a plug-in that is slow to load would be taken for a process that did not get going.
    if (!ReportToFile(opt.childReport)) return 3;
    Context ctx;
    ctx.opt = &opt;
    if (!RunTest(ctx, opt.testPatterns[0])) Fail("no such test: " + opt.testPatterns[0]);
    ReportLine("end");
    // Leave without unloading anything or running exit handlers: the
    // load test covers unloading, and a plug-in's exit code is not this test's.
    std::fflush(nullptr);
#if defined(_WIN32)
    // _exit alone would still have Windows notify the loaded DLLs of the process's end, and so run
    // plug-in code after the test. TerminateProcess skips that.
    TerminateProcess(GetCurrentProcess(), 0);
#endif
    _exit(0);
}

}  // namespace

// Runs in one of three ways: as a child for a single test, in this process for a debugger, or as
// the parent that starts a child for each test. The parent first runs "load" for a plug-in, plans
// the other tests from the encoders and formats it reports, and returns 1 if anything failed.
int Main(int argc, char** argv) {
    Options opt;
    if (const int r = ParseOptions(Arguments(argc, argv), opt)) return r;
    if (!opt.childReport.empty()) return ChildMain(opt);

    std::vector<Result> results;
    int failed = 0, warned = 0, passed = 0, skipped = 0;
    auto print = [&](const std::string& module, const std::string& test, const TestOutcome& o) {
        switch (o.status) {
            case Status::Fail: ++failed; break;
            case Status::Warn: ++warned; break;
            case Status::Pass: ++passed; break;
            case Status::Skip: ++skipped; break;
        }
        // Counting and storing come before the --only-failed filter, so hidden tests still appear
        // in the totals and in the JSON file.
        results.push_back(Result{module, test, o});
        if (opt.onlyFailed && (o.status == Status::Pass || o.status == Status::Skip)) return;
        std::printf("%s  %s  %s%s%s\n", StatusName(o.status), module.c_str(), test.c_str(), o.cause.empty() ? "" : "  ",
                    o.cause.c_str());
        // The first finding is the cause on the line itself.
        const std::string onLine = std::string(StatusName(o.status)) + " " + o.cause;
        // With status WARN and cause x, a first finding "WARN x" is not printed again. Where
        // RunIsolated has put in a cause of its own, such as a time-out, the first finding differs
        // from it and is printed as well.
        for (size_t i = 0; i < o.findings.size(); ++i)
            if (i > 0 || o.findings[i] != onLine) std::printf("      %s\n", o.findings[i].c_str());
        std::fflush(stdout);
    };

    if (opt.inProcess) {
        // Must come before RunHere, which collects the report from memory.
        ReportToMemory();
        Context ctx;
        ctx.opt = &opt;
        const TestOutcome o = RunHere(ctx, opt.testPatterns[0]);
        print(BaseName(opt.plugins[0]), opt.testPatterns[0], o);
        if (!opt.jsonPath.empty() && !WriteJson(opt, results, failed)) {
            std::fprintf(stderr, "qzcheck: cannot write %s\n", opt.jsonPath.c_str());
            return 1;
        }
        return failed ? 1 : 0;
    }

    // The run's scratch folder: reports and the files of tests that keep none.
    std::error_code ec;
#if defined(_WIN32)
    // The process id in the folder name keeps runs that go on at the same time out of each other's
    // reports.
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    // The system's temporary path may end in a separator, and one is added below. The size check
    // keeps a bare "/" from becoming empty.
    std::string tmpBase = AbsolutePath(std::filesystem::temp_directory_path(ec).u8string());
    while (tmpBase.size() > 1 && (tmpBase.back() == '\\' || tmpBase.back() == '/')) tmpBase.pop_back();
    const std::string tmp = tmpBase + PathSeparator() + Format("qzcheck-%lu", pid);
    std::filesystem::create_directories(std::filesystem::u8path(tmp), ec);
    opt.tmpDir = tmp;
    if (!opt.keepDir.empty()) {
        opt.keepDir = AbsolutePath(opt.keepDir);
        std::filesystem::create_directories(std::filesystem::u8path(opt.keepDir), ec);
    }
    if (!opt.pluginsDir.empty()) opt.pluginsDir = AbsolutePath(opt.pluginsDir);

    // Counts on across the plug-ins, so each test of the run gets a report name of its own.
    int serial = 0;
    for (const std::string& plugin : opt.plugins) {
        const std::string module = BaseName(plugin);
        const std::string path = AbsolutePath(plugin);
        // The load test also lists what the module offers.
        const TestOutcome load = RunIsolated(opt, path, "load", serial++);
        std::vector<std::string> tests = PlanTests(opt, load.encoders, load.formats);
        if (opt.list) {
            // Listing does not go through print, so the counters and the results stay empty.
            for (const std::string& t : tests) std::printf("%s  %s\n", module.c_str(), t.c_str());
            if (load.status == Status::Fail) std::printf("FAIL  %s  load  %s\n", module.c_str(), load.cause.c_str());
            continue;
        }
        bool loadChosen = false;
        for (const std::string& t : tests) loadChosen |= t == "load";
        // A load that was not asked for is shown when it failed, since otherwise nothing would
        // explain why the module's other tests are missing.
        if (loadChosen || load.status == Status::Fail) print(module, "load", load);
        if (load.status == Status::Fail) continue;  // the rest would fail the same way
        for (const std::string& t : tests) {
            if (t == "load") continue;
            print(module, t, RunIsolated(opt, path, t, serial++));
        }
    }
    // Done after the last child has ended, as their reports lie in this folder. Errors go to ec
    // and do not change the result of the run.
    std::filesystem::remove_all(std::filesystem::u8path(tmp), ec);
    if (!opt.list)
        std::printf("qzcheck: %d tests, %d passed, %d failed, %d warnings, %d skipped (strictness %d, seed %u)\n",
                    passed + failed + warned + skipped, passed, failed, warned, skipped, opt.strictness,
                    static_cast<unsigned>(opt.seed));
    // A JSON file that cannot be written gives exit status 1 even if no test failed, so that a
    // script does not rely on a missing file.
    if (!opt.jsonPath.empty() && !WriteJson(opt, results, failed)) {
        std::fprintf(stderr, "qzcheck: cannot write %s\n", opt.jsonPath.c_str());
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace qz

int main(int argc, char** argv) { return qz::Main(argc, argv); }
