// EncMgrBinding.h - the encoding manager's exported functions, bound
// at run time: on Windows from Vexa_EncMgr.dll in qzenc's own folder by
// ordinal; natively from libVexa_EncMgr.so in its own folder by name.
#ifndef QZENC_ENCMGRBINDING_H
#define QZENC_ENCMGRBINDING_H

#include "Vexa_EncMgr.h"

#include <string>

namespace qz {

struct EncMgr {
    PFN_QZCreateFile QZCreateFile = nullptr;
    PFN_QZCloseFile QZCloseFile = nullptr;
    PFN_QZWriteAudio QZWriteAudio = nullptr;
    PFN_QZWriteVideo QZWriteVideo = nullptr;
    PFN_QZInitPlugins QZInitPlugins = nullptr;
    PFN_QZUninitPlugins QZUninitPlugins = nullptr;
    PFN_QZGetFormats QZGetFormats = nullptr;
    // Ordinal 8; null with a library that predates it (then only files
    // without settings can be made).
    PFN_QZCreateFileWithSettings QZCreateFileWithSettings = nullptr;
    std::string path;  // the library's file

    // Loads the library and binds the seven (and ordinal 8 when it is there);
    // false (said on stderr) when it cannot.
    bool Load();
};

}  // namespace qz

#endif
