// The eight exported functions. Each is a thin shell: discovery lives in
// plugins/PluginRegistry, per-file work in file/MediaFile. On the 32-bit
// build they are exported by ordinal only (Vexa_EncMgr.def); natively by
// name.
//
// Nothing may unwind into the host: each function catches whatever the code
// below it throws (in practice an allocation failure), writes one log line
// naming itself and returns its failure value. The code below leaves a file
// usable when it throws: a write that runs out of memory has converted and
// written nothing, and a file whose creation ran out of memory is closed
// like any other failed creation.
#include "Vexa_EncMgr.h"

#include <memory>
#include <new>

#include "EncMgr/file/MediaFile.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "Vexa_Log.h"

namespace {

MediaFile* FromHandle(QZFILE h) { return reinterpret_cast<MediaFile*>(h); }

// The log line for an exception caught in the exported function pszName.
void LogCaught(const VexaChar* pszName, bool bOutOfMemory) {
    if (bOutOfMemory)
        LogPrintf(VEXA_TEXT("%ls ran out of memory."), pszName);
    else
        LogPrintf(VEXA_TEXT("%ls failed with an exception."), pszName);
}

// Runs fn(); when it throws, logs the line and gives failure instead.
template <typename Result, typename Fn>
Result Guarded(const VexaChar* pszName, Result failure, Fn fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        LogCaught(pszName, true);
    } catch (...) {
        LogCaught(pszName, false);
    }
    return failure;
}

}  // namespace


namespace {

// Both create functions: pszSettings null for QZCreateFile.
QZFILE CreateMediaFile(const VexaChar* pszName, const VexaChar* pszPath, const EncParam* pEncParam,
                  const VidInfo* pVidInfo, const AudInfo* pAudInfo, const char* pszSettings) {
    return Guarded<QZFILE>(pszName, nullptr, [&]() -> QZFILE {
        // Owned until it is handed out: a creation that fails, or throws after
        // the file format created its file, destroys the file object, which
        // closes whatever was opened.
        std::unique_ptr<MediaFile> file(new MediaFile());
        if (!file->Create(pszPath, pEncParam, pVidInfo, pAudInfo, pszSettings)) return nullptr;
        return reinterpret_cast<QZFILE>(file.release());
    });
}

}  // namespace

extern "C" {

VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFile(const VexaChar* pszPath, const EncParam* pEncParam,
                                                 const VidInfo* pVidInfo, const AudInfo* pAudInfo) {
    return CreateMediaFile(VEXA_TEXT("QZCreateFile"), pszPath, pEncParam, pVidInfo, pAudInfo, nullptr);
}

VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFileWithSettings(const VexaChar* pszPath, const EncParam* pEncParam,
                                                             const VidInfo* pVidInfo, const AudInfo* pAudInfo,
                                                             const char* pszSettings) {
    return CreateMediaFile(VEXA_TEXT("QZCreateFileWithSettings"), pszPath, pEncParam, pVidInfo, pAudInfo, pszSettings);
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZCloseFile(QZFILE hFile, VexaParam dwParam1, VexaParam dwParam2) {
    if (!hFile) return 0;
    // The object goes whatever happens: the handle is invalid after the call.
    std::unique_ptr<MediaFile> file(FromHandle(hFile));
    const bool bClosed = Guarded<bool>(VEXA_TEXT("QZCloseFile"), false, [&]() {
        file->Close(dwParam1, dwParam2);
        return true;
    });
    file.reset();
    if (!bClosed) return 0;
    // The handle's value, which the host only compares with 0. Where handles
    // are wider than the result, a value whose low half is 0 still reads as
    // success.
    const uintptr_t value = reinterpret_cast<uintptr_t>(hFile);
    const int32_t result = static_cast<int32_t>(static_cast<uint32_t>(value));
    return result != 0 ? result : 1;
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteAudio(QZFILE hFile, const void* pData, int32_t nBytes) {
    if (!hFile) return 0;
    return Guarded<int32_t>(VEXA_TEXT("QZWriteAudio"), 0,
                            [&]() { return FromHandle(hFile)->WriteAudio(pData, nBytes); });
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteVideo(QZFILE hFile, const void* pFrame, int32_t nSize) {
    if (!hFile) return 0;
    return Guarded<int32_t>(VEXA_TEXT("QZWriteVideo"), 0,
                            [&]() { return FromHandle(hFile)->WriteVideo(pFrame, nSize); });
}

// A scan that throws part way leaves nothing loaded: the registries and
// catalogues are emptied and the result is 0, so that the host sees the
// failure; a host that ignores it finds no file format, as before any scan.
VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZInitPlugins(void) {
    LogMessage(VEXA_TEXT("QZInitPlugins"));
    const int32_t result = Guarded<int32_t>(VEXA_TEXT("QZInitPlugins"), 0, []() { return InitPlugins(); });
    if (result == 0) UninitPlugins();
    return result;
}

VEXA_ENCMGR_IMPORT void VEXA_CALL QZUninitPlugins(void) {
    Guarded<bool>(VEXA_TEXT("QZUninitPlugins"), false, []() {
        UninitPlugins();
        return true;
    });
    LogMessage(VEXA_TEXT("QZUninitPlugins"));
}

VEXA_ENCMGR_IMPORT const FileFormatInfo* VEXA_CALL QZGetFormats(void) {
    return Guarded<const FileFormatInfo*>(VEXA_TEXT("QZGetFormats"), nullptr,
                                          []() { return GetFileFormatCatalogue(); });
}

}  // extern "C"
