// EncMgrBinding.cpp - loads the encoding manager and binds its functions.
#include "EncMgrBinding.h"
#include "Util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qz {

// Opens the library beside the executable and fills the function pointers through QZ_BIND, which
// each platform defines its own way so that one list of bindings serves both. A failed lookup
// leaves null in its field, and the check at the end decides which nulls are fatal. The handle is
// not kept: the library stays loaded, so the pointers remain valid after the return.
bool EncMgr::Load() {
#if defined(_WIN32)
    path = ExeDir() + "\\Vexa_EncMgr.dll";
    HMODULE h = LoadLibraryW(Utf8ToWide(path).c_str());
    if (!h) {
        Fail("cannot load %s (error %lu)", path.c_str(), static_cast<unsigned long>(GetLastError()));
        return false;
    }
    auto bind = [h](int ord) { return GetProcAddress(h, MAKEINTRESOURCEA(ord)); };
#define QZ_BIND(field, type, ord) field = reinterpret_cast<type>(reinterpret_cast<void*>(bind(ord)))
#else
    path = ExeDir() + "/libVexa_EncMgr.so";
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a
    // later call.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        Fail("cannot load %s: %s", path.c_str(), ::dlerror());
        return false;
    }
// The field's own name is the symbol looked up, so renaming a field breaks its binding; ord is
// ignored here.
#define QZ_BIND(field, type, ord) field = reinterpret_cast<type>(::dlsym(h, #field))
#endif
    QZ_BIND(QZCreateFile, PFN_QZCreateFile, QZORD_CreateFile);
    QZ_BIND(QZCloseFile, PFN_QZCloseFile, QZORD_CloseFile);
    QZ_BIND(QZWriteAudio, PFN_QZWriteAudio, QZORD_WriteAudio);
    QZ_BIND(QZWriteVideo, PFN_QZWriteVideo, QZORD_WriteVideo);
    QZ_BIND(QZInitPlugins, PFN_QZInitPlugins, QZORD_InitPlugins);
    QZ_BIND(QZUninitPlugins, PFN_QZUninitPlugins, QZORD_UninitPlugins);
    QZ_BIND(QZGetFormats, PFN_QZGetFormats, QZORD_GetFormats);
    QZ_BIND(QZCreateFileWithSettings, PFN_QZCreateFileWithSettings, QZORD_CreateFileWithSettings);
#undef QZ_BIND
    // QZCreateFileWithSettings is not tested, so callers must check it for null.
    if (!QZCreateFile || !QZCloseFile || !QZWriteAudio || !QZWriteVideo || !QZInitPlugins || !QZUninitPlugins ||
        !QZGetFormats) {
        Fail("%s lacks one of its seven exported functions", path.c_str());
        return false;
    }
    return true;
}

}  // namespace qz
