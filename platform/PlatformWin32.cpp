// Platform services on Windows: the kernel's own calls.
#if defined(_WIN32)
#include "platform/Platform.h"

#include <windows.h>

namespace platform {

size_t GetModulePath(void* hModule, VexaChar* buf, size_t cap) {
    if (!buf || cap < 2) return 0;
    // Passing cap - 1 keeps the last element of buf out of the call's reach, so a zero placed
    // there beforehand survives.
    DWORD n = GetModuleFileNameW(static_cast<HMODULE>(hModule), buf, static_cast<DWORD>(cap - 1));
    return n;
}

// INVALID_HANDLE_VALUE, not null, marks a closed search, because that is what FindFirstFileW
// returns on failure.
struct DirSearch::Impl {
    HANDLE hFind = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
};

DirSearch::DirSearch() : m_pImpl(new Impl) {}
DirSearch::~DirSearch() {
    Close();
}

bool DirSearch::Start(const VexaChar* mask) {
    Close();
    // This call opens the search and also fetches the first entry, so read Name() before calling
    // Next(), or that entry is skipped.
    m_pImpl->hFind = FindFirstFileW(mask, &m_pImpl->data);
    return m_pImpl->hFind != INVALID_HANDLE_VALUE;
}

bool DirSearch::Next() {
    if (m_pImpl->hFind == INVALID_HANDLE_VALUE) return false;
    return FindNextFileW(m_pImpl->hFind, &m_pImpl->data) != 0;
}

const VexaChar* DirSearch::Name() const { return m_pImpl->data.cFileName; }

void DirSearch::Close() {
    if (m_pImpl->hFind != INVALID_HANDLE_VALUE) {
        FindClose(m_pImpl->hFind);
        // The reset lets Close run again from Start or the destructor without closing the handle
        // twice.
        m_pImpl->hFind = INVALID_HANDLE_VALUE;
    }
}

LibraryHandle LoadLibraryByPath(const VexaChar* path) {
    // No "cannot load" dialog inside the host for a broken file, and the
    // plug-in's own dependencies are looked up in its folder first.
    DWORD oldMode = 0;
    // Changes the mode for this thread only; oldMode is restored only if this call succeeded in
    // filling it.
    BOOL haveThreadMode = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    // The altered search path flag needs an absolute path.
    HMODULE h = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (haveThreadMode) SetThreadErrorMode(oldMode, nullptr);
    return h;
}

void FreeLibraryHandle(LibraryHandle lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

void* FindExport(LibraryHandle lib, const char* name) {
    if (!lib) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

}  // namespace platform
#endif
