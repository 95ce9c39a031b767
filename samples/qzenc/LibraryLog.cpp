// LibraryLog.cpp - the library's log file: choosing it, reading it back.
#include "LibraryLog.h"
#include "Util.h"
#include "VexaLogRecord.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qz {

// Deletes the log only when Open() made the file itself; a user's log stays on disk. When Open()
// failed or was not called, m_bTemporary is still false and nothing is removed.
LibraryLog::~LibraryLog() {
    if (!m_bTemporary) return;
#if defined(_WIN32)
    DeleteFileW(Utf8ToWide(m_Path).c_str());
#else
    ::unlink(m_Path.c_str());
#endif
}

namespace {

// True when the file can be opened for appending (it is created if need be).
bool Appendable(const std::string& path) {
#if defined(_WIN32)
    FILE* f = _wfopen(Utf8ToWide(path).c_str(), L"ab");
#else
    // Append mode does not truncate, so probing a log that already has lines in it leaves them as
    // they were.
    FILE* f = std::fopen(path.c_str(), "ab");
#endif
    if (!f) return false;
    std::fclose(f);
    return true;
}

}  // namespace

bool LibraryLog::Open(const std::string& logFile) {
    // The user's file, when it can be written; else the reasons would be
    // lost with the lines, so qzenc keeps the log itself.
    const std::string user = logFile.empty() ? GetEnv("VEXA_LOG_FILE") : logFile;
    if (!user.empty()) {
        if (Appendable(user)) {
            m_Path = user;
            SetEnv("VEXA_LOG_FILE", m_Path);
            return true;
        }
        std::fprintf(stderr, "qzenc: warning: cannot write the library's log to %s; it goes to a temporary file\n",
                     user.c_str());
    }
#if defined(_WIN32)
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // GetTempPathW returns the length it would need when the buffer is too small, so a result
    // above MAX_PATH is a failure just like 0. With 0 as its number, GetTempFileNameW picks an
    // unused name and creates the file.
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"qzl", 0, name) == 0) {
        Fail("cannot make a temporary file for the library's log (error %lu); give --log FILE",
             static_cast<unsigned long>(GetLastError()));
        return false;
    }
    m_Path = WideToUtf8(name, MAX_PATH + 1);
#else
    std::string dir = GetEnv("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    std::string name = dir + "/qzenc-log-XXXXXX";
    // mkstemp overwrites the six X's in place, so it needs the string's own writable buffer. It
    // also creates the file; the descriptor is closed again because only the path is used.
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        Fail("cannot make a temporary file for the library's log in %s; give --log FILE", dir.c_str());
        return false;
    }
    ::close(fd);
    m_Path = name;
#endif
    // Set only once the file exists, since the destructor deletes m_Path on the strength of it and
    // UserPath() then returns "".
    m_bTemporary = true;
    SetEnv("VEXA_LOG_FILE", m_Path);
    return true;
}

void LibraryLog::Mark() {
    const int64_t size = FileSize(m_Path);
    // A size that is zero or negative puts the mark at the start, and Since() then reads from the
    // first line.
    m_nMark = size > 0 ? size : 0;
}

namespace {

// "kxNAME: ...": a plug-in's line (the manager loads only kx* modules).
bool IsPluginLine(const std::string& line) {
    if (line.compare(0, 2, "kx") != 0) return false;
    size_t i = 2;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    // For "kxfoo: bad" i stops at 5, on the colon, and the blank must follow it. "kxfoo:" with
    // nothing after it is not a plug-in's line.
    return i + 1 < line.size() && line[i] == ':' && line[i + 1] == ' ';
}

}  // namespace

bool DecodeLogRecord(const std::string& record, std::string* text) {
    // The shortest record is the kind and a blank, "M ", which decodes to an empty text. On false
    // *text is left untouched.
    if (record.size() < 2 || (record[0] != 'M' && record[0] != 'P') || record[1] != ' ') return false;
    *text = vexa::UnescapeLogText(record.substr(2));
    return true;
}

std::vector<std::string> LibraryLog::Since() const {
    std::vector<std::string> lines;
    FILE* f = OpenRead(m_Path);
    if (!f) return lines;
    std::string data;
    // fseek takes a long, which has 32 bits on Windows, so a mark beyond 0x7FFFFFFF is not sought
    // and the result is empty.
    if (m_nMark <= 0x7FFFFFFF && std::fseek(f, static_cast<long>(m_nMark), SEEK_SET) == 0) {
        char buf[4096];
        // Reading stops once 1 MiB is held: later lines are left out, as is a line cut at that
        // point, because it has no line end.
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20)) data.append(buf, n);
    }
    std::fclose(f);
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) break;  // a record still being written
        std::string text;
        if (DecodeLogRecord(data.substr(at, end - at), &text)) lines.push_back(text);
        at = end + 1;
    }
    return lines;
}

std::string LibraryLog::Reasons(bool refusalsOnly) const {
    std::string out;
    // Each line is taken by value because its line ends are stripped in place.
    for (std::string line : Since()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // What the manager writes around every failed create says nothing
        // that qzenc's own message does not.
        auto starts = [&line](const char* s) { return line.compare(0, std::strlen(s), s) == 0; };
        if (line.empty() || starts("PluginMgr::Create File[") || starts("Fail to create the file [") ||
            starts("MediaFile::Create Fail to m_PluginMgr.Create [") || line == "QZInitPlugins" ||
            line == "QZUninitPlugins")
            continue;
        if (refusalsOnly && !IsPluginLine(line) && line.find(" disabled.") == std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

}  // namespace qz
