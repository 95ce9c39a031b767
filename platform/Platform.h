// The platform services the manager needs, with one implementation for
// Windows (the real kernel calls) and one for POSIX (dladdr, dlopen, opendir
// with fnmatch). Everything above this layer is the same code on both.
#ifndef VEXA_PLATFORM_H
#define VEXA_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VexaTypes.h"

namespace platform {

// The path separator of the platform's file names: '\\' on Windows, '/' elsewhere.
#if defined(_WIN32)
constexpr VexaChar kPathSeparator = u'\\';
#else
constexpr VexaChar kPathSeparator = u'/';
#endif

// A loaded library; null for none.
using LibraryHandle = void*;

// The full file name of a module, written to buf, which holds cap
// characters; at most cap - 1 are written, so a buffer filled with zeros
// beforehand stays terminated. Returns the length written, 0 on failure.
// Windows: the module whose handle is given (null: the program's file).
// POSIX: the handle is not used; the name is that of the shared object (or
// program) that this code is linked into.
size_t GetModulePath(void* hModule, VexaChar* buf, size_t cap);

// Enumerates the entries of one folder that match a wildcard mask such as
// "C:\\dir\\kx*.dll" (the mask's last component is the wildcard).
class DirSearch {
public:
    DirSearch();
    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;

    // Starts the search; false when it cannot start (no folder, no match).
    // On success Name() is the first matching entry.
    bool Start(const VexaChar* mask);
    // Moves to the next matching entry; false when there are no more.
    bool Next();
    // The current entry's name (no folder part), valid until Next or Close.
    const VexaChar* Name() const;
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Loads a library by its full path; null on failure. Libraries it depends on
// are looked up beside it first, and a broken file raises no system dialog.
LibraryHandle LoadLibraryByPath(const VexaChar* path);
// Unloads a library; the result is not looked at.
void FreeLibraryHandle(LibraryHandle lib);
// Finds an export by its exact name; null when absent.
void* FindExport(LibraryHandle lib, const char* name);

}  // namespace platform

#endif
