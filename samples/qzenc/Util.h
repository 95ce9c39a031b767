// Util.h - qzenc's small helpers: text (UTF-8 / UTF-16, FourCCs, file
// extensions), error lines, and the few platform services it needs (its own
// folder, files, the environment).
#ifndef QZENC_UTIL_H
#define QZENC_UTIL_H

#include "VexaTypes.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace qz {

using WString = std::basic_string<VexaChar>;

WString Utf8ToWide(const std::string& s);
// A fixed wide field (terminated within width) to UTF-8.
std::string WideToUtf8(const VexaChar* s, size_t width);
std::string FourCCText(VexaFourCC f);
// "AVI" or "AVI " or "YV12": up to four characters, padded with spaces.
bool ParseFourCC(const std::string& s, VexaFourCC* out);
std::string Lower(std::string s);
// The lower-case extension of a path's last component ("" when it has none).
std::string Extension(const std::string& path);
// "qzenc: error: ..." on standard error.
void Fail(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

std::string ExeDir();
FILE* OpenRead(const std::string& path);
// True when path names an existing regular file (not a device such as
// /dev/null or NUL, nor a folder).
bool RegularFileExists(const std::string& path);
// The file's size in bytes, or -1 when it does not exist.
int64_t FileSize(const std::string& path);
// True when the file is ISO base media (MP4) with its index (a top-level
// 'moov' box), which a file written with the index at the end lacks when
// its writer could not finish it.
bool Mp4HasIndex(const std::string& path);
// True when both paths name one existing file (the same file identity, so
// links and other spellings of a path count too).
bool SameFile(const std::string& a, const std::string& b);
// The folder part of a path ("." when it has none); true when it exists.
bool FolderOfExists(const std::string& path);
bool StdoutIsTerminal();
bool StdinIsTerminal();
std::string GetEnv(const char* name);
void SetEnv(const char* name, const std::string& value);

}  // namespace qz

#endif
