// The seven exported functions. Each is a thin shell: discovery lives in
// plugins/PluginRegistry, per-file work in file/MediaFile. On the 32-bit
// build they are exported by ordinal only (Vexa_EncMgr.def).
#include "Vexa_EncMgr.h"

#include "EncMgr/plugins/PluginRegistry.h"
#include "Vexa_Log.h"

extern "C" {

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
