// Util.cpp - qzenc's text and platform helpers.
#include "Util.h"
#include "KxText.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qz {

// Converts text between UTF-8 and wide characters, handles four-character codes and file
// extensions, prints errors, and hides the differences between Windows and POSIX for files,
// terminals and the environment. Paths are UTF-8 throughout: on Windows they pass through
// Utf8ToWide before a wide system call, elsewhere their bytes are used as they are. Mp4HasIndex
// builds on OpenRead, FileSize and FseekTo to walk a file's boxes. The functions keep no state of
// their own between calls.
WString Utf8ToWide(const std::string& s) {
    WString out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        // The defaults stand for a stray byte or a sequence cut off by the end of the string: one
        // replacement character, and the scan moves on by one byte, so it always advances.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            // Lead byte 110xxxxx: five bits from it and six from the next. C3 A9 gives 0x03 << 6 |
            // 0x29 = 0xE9.
            cp = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000 && cp < 0x110000) {
            // Above 0xFFFF a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper bits
            // (0x3D) give D83D and lower ten (0x200) give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<VexaChar>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<VexaChar>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<VexaChar>(cp < 0x10000 ? cp : 0xFFFD));
        }
    }
    return out;
}

// A fixed wide field (terminated within width) to UTF-8.
std::string WideToUtf8(const VexaChar* s, size_t width) { return kx::Utf16ToUtf8(s, width); }

// Takes the lowest byte first; bytes outside printable ASCII show as '?', so the result is always
// four characters.
std::string FourCCText(VexaFourCC f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

// "AVI" or "AVI " or "YV12": up to four characters, padded with spaces.
bool ParseFourCC(const std::string& s, VexaFourCC* out) {
    if (s.empty() || s.size() > 4) return false;
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < s.size(); ++i) c[i] = s[i];
    *out = VEXA_FOURCC(c[0], c[1], c[2], c[3]);
    return true;
}

// Changes ASCII letters only, independent of the locale, so the bytes of UTF-8 characters stay
// intact.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Extension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/clip" has no extension, while
    // "a.b/clip.MP4" gives "mp4".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(path.substr(dot + 1));
}

// Takes printf arguments, so a std::string must be passed as c_str(). The newline is added here,
// not by the caller.
void Fail(const char* fmt, ...) {
    std::fflush(stdout);  // what was said before comes before the error
    std::fputs("qzenc: error: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// ---- Platform -------------------------------------------------------------

std::string ExeDir() {
#if defined(_WIN32)
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    std::wstring p(buf.data(), n);
    const size_t slash = p.find_last_of(L"\\/");
    p = slash == std::wstring::npos ? L"." : p.substr(0, slash);
    // The extra 1 takes in the terminator, which WideToUtf8 expects within the width.
    return WideToUtf8(p.c_str(), p.size() + 1);
#else
    std::vector<char> buf(4096);
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return ".";
    std::string p(buf.data(), static_cast<size_t>(n));
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
#endif
}

FILE* OpenRead(const std::string& path) {
#if defined(_WIN32)
    const WString w = Utf8ToWide(path);
    return _wfopen(w.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

bool RegularFileExists(const std::string& path) {
#if defined(_WIN32)
    const DWORD attr = GetFileAttributesW(Utf8ToWide(path).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

int64_t FileSize(const std::string& path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
    return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
#endif
}

namespace {
int FseekTo(FILE* f, int64_t at) {
#if defined(_WIN32)
    return _fseeki64(f, at, SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(at), SEEK_SET);
#endif
}
}  // namespace

// Reads only the box headers and seeks over the contents, so the cost depends on the number of
// top-level boxes, not on the file's size. False also when the file can't be opened or measured.
bool Mp4HasIndex(const std::string& path) {
    FILE* f = OpenRead(path);
    if (!f) return false;
    const int64_t size = FileSize(path);
    int64_t at = 0;
    bool found = false;
    // The top-level boxes: a 32-bit size (1: a 64-bit size follows, 0: to
    // the end of the file) and a four-character type.
    while (!found && at + 8 <= size) {
        // Eight bytes of size and type, then room for the 64-bit size that some boxes add.
        uint8_t h[16];
        if (FseekTo(f, at) != 0 || std::fread(h, 1, 8, f) != 8) break;
        uint64_t box = (static_cast<uint64_t>(h[0]) << 24) | (static_cast<uint64_t>(h[1]) << 16) |
                       (static_cast<uint64_t>(h[2]) << 8) | h[3];
        if (box == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            box = 0;
            for (int k = 8; k < 16; ++k) box = (box << 8) | h[k];
        } else if (box == 0) {
            box = static_cast<uint64_t>(size - at);
        }
        // A moov box counts only when it lies wholly within the file, so one cut short by an
        // unfinished write is not taken for an index.
        found = std::memcmp(h + 4, "moov", 4) == 0 && box >= 8 && box <= static_cast<uint64_t>(size - at);
        // A size under 8 can't even cover the header and could leave at in place for good; one
        // beyond the end leaves nothing further to walk.
        if (box < 8 || box > static_cast<uint64_t>(size - at)) break;
        at += static_cast<int64_t>(box);
    }
    std::fclose(f);
    return found;
}

// Compares the identity the file system gives, not the text of the paths, so different spellings
// and links to one file match. A path that can't be looked up, such as an output not yet created,
// gives false.
bool SameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    struct Id {
        bool ok = false;
        BY_HANDLE_FILE_INFORMATION info;
    };
    auto identify = [](const std::string& p) {
        Id id;
        // Access 0 asks for the file's information only, and the backup flag lets folders be
        // opened as well.
        HANDLE h = CreateFileW(Utf8ToWide(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return id;
        id.ok = GetFileInformationByHandle(h, &id.info) != 0;
        CloseHandle(h);
        return id;
    };
    const Id x = identify(a), y = identify(b);
    return x.ok && y.ok && x.info.dwVolumeSerialNumber == y.info.dwVolumeSerialNumber &&
           x.info.nFileIndexHigh == y.info.nFileIndexHigh && x.info.nFileIndexLow == y.info.nFileIndexLow;
#else
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
#endif
}

bool FolderOfExists(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // "/a.mp4" leaves an empty folder, which has to become "/". "C:\a.mp4" leaves "C:", which
    // alone would mean the drive's current folder, not its root.
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir += "/";
#if defined(_WIN32)
    const DWORD attr = GetFileAttributesW(Utf8ToWide(dir).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(1) != 0;
#endif
}

bool StdinIsTerminal() {
#if defined(_WIN32)
    // A console only: _isatty also says yes for the NUL device.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return ::isatty(0) != 0;
#endif
}

std::string GetEnv(const char* name) {
#if defined(_WIN32)
    wchar_t buf[4096];
    const WString wname = Utf8ToWide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 4096);
    // n is 0 for an unset or empty variable. When the buffer is too small, n is the size needed,
    // so a value that doesn't fit gives "" too, not a cut-off text.
    if (n == 0 || n >= 4096) return "";
    return WideToUtf8(buf, n + 1);
#else
    const char* v = std::getenv(name);
    // Unset and empty look the same to the caller.
    return v ? v : "";
#endif
}

void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    // Sets the process environment that GetEnv reads above through the matching call.
    SetEnvironmentVariableW(Utf8ToWide(name).c_str(), Utf8ToWide(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}
}  // namespace qz
