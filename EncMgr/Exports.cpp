// The seven exported functions. Each is a thin shell: discovery lives in
// plugins/PluginRegistry, per-file work in file/MediaFile. On the 32-bit
// build they are exported by ordinal only (Vexa_EncMgr.def); natively by
// name.
#include "Vexa_EncMgr.h"

#include "EncMgr/file/MediaFile.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "Vexa_Log.h"

namespace {

MediaFile* FromHandle(QZFILE h) { return reinterpret_cast<MediaFile*>(h); }

}  // namespace

extern "C" {

VEXA_ENCMGR_IMPORT QZFILE VEXA_CALL QZCreateFile(const VexaChar* pszPath, const EncParam* pEncParam,
                                                 const VidInfo* pVidInfo, const AudInfo* pAudInfo) {
    MediaFile* file = new MediaFile();
    if (!file->Create(pszPath, pEncParam, pVidInfo, pAudInfo)) {
        delete file;
        return nullptr;
    }
    return reinterpret_cast<QZFILE>(file);
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZCloseFile(QZFILE hFile, VexaParam dwParam1, VexaParam dwParam2) {
    if (!hFile) return 0;
    MediaFile* file = FromHandle(hFile);
    file->Close(dwParam1, dwParam2);
    delete file;
    // The handle's value, which the host only compares with 0. Where handles
    // are wider than the result, a value whose low half is 0 still reads as
    // success.
    const uintptr_t value = reinterpret_cast<uintptr_t>(hFile);
    const int32_t result = static_cast<int32_t>(static_cast<uint32_t>(value));
    return result != 0 ? result : 1;
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteAudio(QZFILE hFile, const void* pData, int32_t nBytes) {
    if (!hFile) return 0;
    return FromHandle(hFile)->WriteAudio(pData, nBytes);
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZWriteVideo(QZFILE hFile, const void* pFrame, int32_t nSize) {
    if (!hFile) return 0;
    return FromHandle(hFile)->WriteVideo(pFrame, nSize);
}

VEXA_ENCMGR_IMPORT int32_t VEXA_CALL QZInitPlugins(void) {
    LogMessage(VEXA_TEXT("QZInitPlugins"));
    return InitPlugins();
}

VEXA_ENCMGR_IMPORT void VEXA_CALL QZUninitPlugins(void) {
    UninitPlugins();
    LogMessage(VEXA_TEXT("QZUninitPlugins"));
}

VEXA_ENCMGR_IMPORT const FileFormatInfo* VEXA_CALL QZGetFormats(void) { return GetFileFormatCatalogue(); }

}  // extern "C"
