// Platform services on POSIX systems: dladdr, dlopen/dlsym and opendir with
// fnmatch. Wide texts are UTF-16 above this layer and UTF-8 in file names.
#if !defined(_WIN32)
#include "platform/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>

#include <string>

#include "platform/TextConvert.h"

namespace platform {
namespace {
using textconv::FromUtf8;
using textconv::ToUtf8;
}  // namespace

// Asks dladdr about this function's own address, which yields the object this code is linked into.
// No terminator is written: with cap 260, at most 259 characters are copied.
size_t GetModulePath(void*, VexaChar* buf, size_t cap) {
    if (!buf || cap < 2) return 0;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&GetModulePath), &info) || !info.dli_fname) return 0;
    std::u16string name = FromUtf8(info.dli_fname);
    size_t n = name.size() < cap - 1 ? name.size() : cap - 1;
    for (size_t i = 0; i < n; ++i) buf[i] = name[i];
    return n;
}

// A null dir means no search is open. The name is a converted copy, so it does not depend on
// readdir's buffer.
struct DirSearch::Impl {
    DIR* dir = nullptr;
    std::string pattern;
    std::u16string name;
};

DirSearch::DirSearch() : m_pImpl(new Impl) {}
DirSearch::~DirSearch() {
    Close();
}

bool DirSearch::Start(const VexaChar* mask) {
    Close();
    std::string m = ToUtf8(mask);
    size_t slash = m.rfind('/');
    // The slash stays with the folder, so "/kx*.so" opens "/" rather than an empty path;
    // "/opt/kx*.so" splits into "/opt/" and "kx*.so".
    std::string folder = slash == std::string::npos ? "." : m.substr(0, slash + 1);
    m_pImpl->pattern = slash == std::string::npos ? m : m.substr(slash + 1);
    m_pImpl->dir = opendir(folder.c_str());
    if (!m_pImpl->dir) return false;
    // An opened folder may still hold no match, so the first one is fetched here.
    if (!Next()) {
        Close();
        return false;
    }
    return true;
}

bool DirSearch::Next() {
    if (!m_pImpl->dir) return false;
    while (dirent* e = readdir(m_pImpl->dir)) {
        if (fnmatch(m_pImpl->pattern.c_str(), e->d_name, 0) == 0) {
            m_pImpl->name = FromUtf8(e->d_name);
            return true;
        }
    }
    return false;
}

const VexaChar* DirSearch::Name() const { return m_pImpl->name.c_str(); }

void DirSearch::Close() {
    if (m_pImpl->dir) {
        closedir(m_pImpl->dir);
        m_pImpl->dir = nullptr;
    }
}

LibraryHandle LoadLibraryByPath(const VexaChar* path) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    return dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeLibraryHandle(LibraryHandle lib) {
    if (lib) dlclose(lib);
}

void* FindExport(LibraryHandle lib, const char* name) {
    // On common systems a null handle equals RTLD_DEFAULT, and dlsym would then search the whole
    // program.
    if (!lib) return nullptr;
    return dlsym(lib, name);
}

}  // namespace platform
#endif
