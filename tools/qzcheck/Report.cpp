// The report channel: raw unbuffered writes in the child, parsing in the parent.
#include "Report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qz {
namespace {

#if defined(_WIN32)
HANDLE g_hReport = INVALID_HANDLE_VALUE;
#else
int g_nReportFd = -1;
#endif
// A plain bool that ReportRaw, ReportLine and Crumb read without the lock, so the mode has to be
// chosen before other threads start reporting.
bool g_bMemory = false;
std::mutex g_MemoryLock;
std::vector<std::string> g_MemoryLines;
std::atomic<bool> g_bFailed{false};

}  // namespace

bool ReportToFile(const std::string& path) {
#if defined(_WIN32)
    // Asking for FILE_APPEND_DATA alone makes each write land at the end of the file; OPEN_ALWAYS
    // keeps lines that are already there.
    g_hReport = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return g_hReport != INVALID_HANDLE_VALUE;
#else
    // O_APPEND moves each write to the current end, and O_CLOEXEC keeps the descriptor out of any
    // program started through exec.
    g_nReportFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return g_nReportFd >= 0;
#endif
}

void ReportToMemory() { g_bMemory = true; }

// Swapping under the lock hands over the lines and leaves the shared list empty, so a second call
// returns just what was reported in between.
std::vector<std::string> TakeMemoryReport() {
    std::lock_guard<std::mutex> lock(g_MemoryLock);
    std::vector<std::string> v;
    v.swap(g_MemoryLines);
    return v;
}

// One system call with no buffer and no lock, so the text has left the process when this returns
// and outlives a crash. The caller supplies the newline. Without an open report the text is
// dropped.
void ReportRaw(const char* text, size_t n) {
    if (g_bMemory) {
        // Only the crash handler calls this with a partial line; in memory
        // there is nobody left to read it after a crash, so print it too.
        std::fwrite(text, 1, n, stderr);
        return;
    }
#if defined(_WIN32)
    DWORD done = 0;
    if (g_hReport != INVALID_HANDLE_VALUE) WriteFile(g_hReport, text, static_cast<DWORD>(n), &done, nullptr);
#else
    if (g_nReportFd >= 0) {
        ssize_t r = write(g_nReportFd, text, n);
        (void)r;
    }
#endif
}

void ReportLine(const std::string& line) {
    std::string s = line;
    // A line break inside the text would be read back as a second report line, whose first word
    // could pass for a keyword: "a\nend" is stored as "a end".
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    if (g_bMemory) {
        std::lock_guard<std::mutex> lock(g_MemoryLock);
        // Kept without a newline, the form ReadLines also returns, so ParseReport can take lines
        // from either source.
        g_MemoryLines.push_back(s);
        return;
    }
    // The newline joins the same buffer so that text and line end go out in a single write.
    s.push_back('\n');
    ReportRaw(s.data(), s.size());
}

void Crumb(const char* verb, const char* slot) {
    if (g_bMemory) return;  // a debugger shows where it stopped
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf, "%s %s\n", verb, slot);
    // snprintf returns the length it needed, not what it stored: with 200 needed, buf holds 159
    // characters and a terminator, so 159 are written.
    if (n > 0) ReportRaw(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void Fail(const std::string& text) {
    g_bFailed = true;
    ReportLine("fail " + text);
}
void Warn(const std::string& text) { ReportLine("warn " + text); }
void Skip(const std::string& text) { ReportLine("skip " + text); }
void Data(const std::string& key, const std::string& value) { ReportLine("data " + key + " " + value); }
bool Failed() { return g_bFailed; }

const char* StatusName(Status s) {
    switch (s) {
        case Status::Pass: return "PASS";
        case Status::Warn: return "WARN";
        case Status::Fail: return "FAIL";
        case Status::Skip: return "SKIP";
    }
    return "?";
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
#if defined(_WIN32)
    std::ifstream in(Widen(path).c_str(), std::ios::binary);
#else
    std::ifstream in(path, std::ios::binary);
#endif
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode and getline strips just '\n', so a '\r' before it must
        // go here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Sorts the lines by keyword and ignores unknown ones. Crumbs, a fault or a missing end line are
// recorded but do not change the status, so the caller has to weigh them itself.
TestOutcome ParseReport(const std::vector<std::string>& lines) {
    TestOutcome o;
    std::string firstFail, firstWarn, firstSkip;
    for (const std::string& l : lines) {
        const size_t sp = l.find(' ');
        // Without a space sp is npos and substr takes the whole line, which is how a bare "end" is
        // recognised.
        const std::string key = l.substr(0, sp);
        const std::string rest = sp == std::string::npos ? std::string() : l.substr(sp + 1);
        if (key == "calling" || key == "returned") {
            o.lastCrumb = l;
        } else if (key == "fail") {
            if (firstFail.empty()) firstFail = rest;
            o.findings.push_back("FAIL " + rest);
        } else if (key == "warn") {
            if (firstWarn.empty()) firstWarn = rest;
            o.findings.push_back("WARN " + rest);
        } else if (key == "skip") {
            if (firstSkip.empty()) firstSkip = rest;
        } else if (key == "fault") {
            if (o.fault.empty()) o.fault = rest;
        } else if (key == "enc") {
            o.encoders.push_back(rest);
        } else if (key == "fmt") {
            o.formats.push_back(rest);
        } else if (key == "data") {
            // The value may contain spaces: "file a b" gives key "file" and value "a b". A
            // repeated key keeps its last value.
            const size_t s2 = rest.find(' ');
            o.data[rest.substr(0, s2)] = s2 == std::string::npos ? std::string() : rest.substr(s2 + 1);
        } else if (key == "end") {
            o.ended = true;
        }
    }
    // The same finding from many calls counts once, with how often it came.
    std::vector<std::string> unique;
    std::vector<int> times;
    // Order of first appearance is kept: A, B, A becomes "A (2 times)", B.
    for (const std::string& f : o.findings) {
        size_t i = 0;
        while (i < unique.size() && unique[i] != f) ++i;
        if (i == unique.size()) {
            unique.push_back(f);
            times.push_back(1);
        } else {
            ++times[i];
        }
    }
    o.findings.clear();
    for (size_t i = 0; i < unique.size(); ++i)
        o.findings.push_back(times[i] > 1 ? unique[i] + " (" + std::to_string(times[i]) + " times)" : unique[i]);
    // Severity decides, not position: a fail after three warnings still gives Fail, with the first
    // fail text as the cause.
    if (!firstFail.empty()) {
        o.status = Status::Fail;
        o.cause = firstFail;
    } else if (!firstWarn.empty()) {
        o.status = Status::Warn;
        o.cause = firstWarn;
    } else if (!firstSkip.empty()) {
        o.status = Status::Skip;
        o.cause = firstSkip;
    }
    return o;
}

}  // namespace qz
