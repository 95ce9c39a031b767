// Platform services on POSIX systems: dladdr, dlopen/dlsym and opendir with
// fnmatch. Wide texts are UTF-16 above this layer and UTF-8 in file names.
#if !defined(_WIN32)
#include "platform/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>

#include <string>

namespace platform {
namespace {

std::string ToUtf8(const VexaChar* s) {
    std::string out;
    for (; s && *s; ++s) {
        uint32_t c = static_cast<uint16_t>(*s);
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(s[1]) - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string FromUtf8(const char* s) {
    std::u16string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        uint32_t c = *p++;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= (0x3F >> extra);
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

size_t GetModulePath(void*, VexaChar* buf, size_t cap) {
    if (!buf || cap < 2) return 0;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&GetModulePath), &info) || !info.dli_fname) return 0;
    std::u16string name = FromUtf8(info.dli_fname);
    size_t n = name.size() < cap - 1 ? name.size() : cap - 1;
    for (size_t i = 0; i < n; ++i) buf[i] = name[i];
    return n;
}

struct DirSearch::Impl {
    DIR* dir = nullptr;
    std::string pattern;
    std::u16string name;
};

DirSearch::DirSearch() : m_pImpl(new Impl) {}
DirSearch::~DirSearch() {
    Close();
    delete m_pImpl;
}

bool DirSearch::Start(const VexaChar* mask) {
    Close();
    std::string m = ToUtf8(mask);
    size_t slash = m.rfind('/');
    std::string folder = slash == std::string::npos ? "." : m.substr(0, slash + 1);
    m_pImpl->pattern = slash == std::string::npos ? m : m.substr(slash + 1);
    m_pImpl->dir = opendir(folder.c_str());
    if (!m_pImpl->dir) return false;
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
    return dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeLibraryHandle(LibraryHandle lib) {
    if (lib) dlclose(lib);
}

void* FindExport(LibraryHandle lib, const char* name) {
    if (!lib) return nullptr;
    return dlsym(lib, name);
}

}  // namespace platform
#endif
