// Plug-in discovery and the catalogues.
//
// InitPlugins scans the "PlugIns" folder beside this module, loads every
// library that matches the mask, copies the descriptors that its
// GetEncoders/GetFileFormats exports return into the registries, keeps the
// libraries that offered anything loaded, and builds the two catalogues that
// the host reads. The registries do not change between InitPlugins and the
// next UninitPlugins: open files hold pointers into them.
#include "EncMgr/plugins/PluginRegistry.h"

#include <cstring>
#include <memory>
#include <vector>

#include "EncMgr/plugins/FourCC.h"
#include "Vexa_Log.h"
#include "platform/Platform.h"

void* g_hThisModule = nullptr;

namespace {

#if defined(_WIN32)
const VexaChar kPluginFolderName[] = L"PlugIns\\";
const VexaChar kPluginMask[] = L"kx*.dll";
#else
const VexaChar kPluginFolderName[] = u"PlugIns/";
const VexaChar kPluginMask[] = u"kx*.so";
#endif

// Working path buffers, terminator included.
constexpr size_t kPathChars = 512;

std::vector<platform::LibraryHandle> PluginModules;
std::vector<EncoderDesc> EncoderRegistry;
std::vector<FileFormatDesc> FileFormatRegistry;
// The settings entry point of each registered descriptor's library, index
// for index with the registries.
std::vector<VexaPrepareSettingsFn> EncoderPrepare;
std::vector<VexaPrepareSettingsFn> FileFormatPrepare;
EncoderInfo* EncoderCatalogue = nullptr;
FileFormatInfo* FileFormatCatalogue = nullptr;

size_t TextLength(const VexaChar* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Appends src to the text in dst (a buffer of kPathChars). Returns false,
// leaving dst unchanged, when the result would not fit.
bool AppendText(VexaChar* dst, const VexaChar* src) {
    size_t a = TextLength(dst), b = TextLength(src);
    if (a + b + 1 > kPathChars) return false;
    std::memcpy(dst + a, src, (b + 1) * sizeof(VexaChar));
    return true;
}

// Copies a fixed-width text field up to and including its terminator; a
// field without terminator is cut at the field's end. dst is zero-filled.
template <size_t N>
void CopyTextField(VexaChar (&dst)[N], const VexaChar (&src)[N]) {
    for (size_t i = 0; i + 1 < N && src[i]; ++i) dst[i] = src[i];
}

// Entries of a codec list before its terminator; 0 for a null list.
int32_t CountCodecs(const CodecMapEntry* p) {
    int32_t n = 0;
    if (p)
        while (p[n].dwFourCC != 0) ++n;
    return n;
}

const VexaChar* FileNamePart(const VexaChar* path) {
    const VexaChar* name = path;
    for (const VexaChar* p = path; *p; ++p)
        if (*p == platform::kPathSeparator) name = p + 1;
    return name;
}

// A loaded plug-in library, unloaded at the end of the scope unless kept.
class LoadedLibrary {
public:
    explicit LoadedLibrary(platform::LibraryHandle h) : m_h(h) {}
    ~LoadedLibrary() {
        if (m_h) platform::FreeLibraryHandle(m_h);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    void Keep() { m_h = nullptr; }

private:
    platform::LibraryHandle m_h;
};

EncoderInfo* FindInEncoderCatalogue(VexaFourCC dwFourCC) {
    if (!EncoderCatalogue) return nullptr;
    for (EncoderInfo* e = EncoderCatalogue; e->dwFourCC != 0; ++e)
        if (e->dwFourCC == dwFourCC) return e;
    return nullptr;
}

void BuildEncoderCatalogue() {
    const size_t n = EncoderRegistry.size();
    if (n == 0) return;
    EncoderCatalogue = new EncoderInfo[n + 1];
    std::memset(EncoderCatalogue, 0, (n + 1) * sizeof(EncoderInfo));
    for (size_t i = 0; i < n; ++i) {
        EncoderCatalogue[i].dwFourCC = EncoderRegistry[i].dwFourCC;
        CopyTextField(EncoderCatalogue[i].szName, EncoderRegistry[i].szName);
        CopyTextField(EncoderCatalogue[i].szDescription, EncoderRegistry[i].szDescription);
    }
}

// Fills one encoder pointer array from a codec list, in list order; list
// entries that name no catalogued encoder are passed over.
EncoderInfo** ResolveCodecs(const CodecMapEntry* pCodecs, int32_t nCodecs, int32_t* pnFound) {
    *pnFound = 0;
    if (nCodecs <= 0) return nullptr;
    EncoderInfo** arr = new EncoderInfo*[static_cast<size_t>(nCodecs)]();
    for (int32_t i = 0; i < nCodecs; ++i) {
        if (EncoderInfo* e = FindInEncoderCatalogue(pCodecs[i].dwFourCC)) arr[(*pnFound)++] = e;
    }
    return arr;
}

void BuildFileFormatCatalogue() {
    const size_t n = FileFormatRegistry.size();
    if (n == 0) return;
    FileFormatCatalogue = new FileFormatInfo[n + 1];
    std::memset(FileFormatCatalogue, 0, (n + 1) * sizeof(FileFormatInfo));
    size_t k = 0;
    for (const FileFormatDesc& d : FileFormatRegistry) {
        FileFormatInfo& rec = FileFormatCatalogue[k];
        // Held here until the record is complete, so that an allocation that
        // fails part way leaves only finished records behind.
        int32_t nAudio = 0, nVideo = 0;
        std::unique_ptr<EncoderInfo*[]> audio(ResolveCodecs(d.pAudioCodecs, CountCodecs(d.pAudioCodecs), &nAudio));
        std::unique_ptr<EncoderInfo*[]> video(ResolveCodecs(d.pVideoCodecs, CountCodecs(d.pVideoCodecs), &nVideo));
        // A format that can take no registered encoder gets no record.
        if (nAudio + nVideo >= 1) {
            rec.ppAudioEncoders = audio.release();
            rec.ppVideoEncoders = video.release();
            rec.nAudioEncoders = nAudio;
            rec.nVideoEncoders = nVideo;
            rec.dwFourCC = d.dwFourCC;
            CopyTextField(rec.szShortName, d.szShortName);
            CopyTextField(rec.szName, d.szName);
            CopyTextField(rec.szDescription, d.szDescription);
            ++k;
        }
    }
}

}  // namespace

bool RegisterEncoders(const EncoderDesc* pDescs, const VexaChar* fileName, VexaPrepareSettingsFn pfnPrepare) {
    if (!pDescs || pDescs[0].dwFourCC == 0) return false;
    for (const EncoderDesc* d = pDescs; d->dwFourCC != 0; ++d) {
        EncoderPrepare.reserve(EncoderRegistry.size() + 1);
        EncoderRegistry.push_back(*d);
        EncoderPrepare.push_back(pfnPrepare);
        LogPrintf(VEXA_TEXT("Found Encoder Plugin[%s][%s]."), FourCCText(d->dwFourCC).c_str(), fileName);
    }
    return true;
}

bool RegisterFileFormats(const FileFormatDesc* pDescs, const VexaChar* fileName,
                         VexaPrepareSettingsFn pfnPrepare) {
    if (!pDescs || pDescs[0].dwFourCC == 0) return false;
    for (const FileFormatDesc* d = pDescs; d->dwFourCC != 0; ++d) {
        FileFormatPrepare.reserve(FileFormatRegistry.size() + 1);
        FileFormatRegistry.push_back(*d);
        FileFormatPrepare.push_back(pfnPrepare);
        LogPrintf(VEXA_TEXT("Found File Format Plugin[%s][%s]."), FourCCText(d->dwFourCC).c_str(), fileName);
    }
    return true;
}

void BuildCatalogues() {
    BuildEncoderCatalogue();
    BuildFileFormatCatalogue();
}

int32_t InitPlugins() {
    UninitPlugins();

    // The plug-in folder: this module's file name cut after its last
    // separator, with "PlugIns" appended.
    VexaChar folder[kPathChars];
    VexaChar mask[kPathChars];
    VexaChar path[kPathChars];
    std::memset(folder, 0, sizeof folder);
    std::memset(mask, 0, sizeof mask);
    std::memset(path, 0, sizeof path);
    // A module name that fills the whole buffer may have been cut short; the
    // folder derived from it would be the wrong one, so nothing is scanned.
    const size_t nameLength = platform::GetModulePath(g_hThisModule, folder, kPathChars);
    bool pathsFit = nameLength > 0 && nameLength < kPathChars - 1;
    VexaChar* lastSep = nullptr;
    for (VexaChar* p = folder; *p; ++p)
        if (*p == platform::kPathSeparator) lastSep = p;
    if (lastSep) {
        lastSep[1] = 0;
        pathsFit = pathsFit && AppendText(folder, kPluginFolderName);
    }
    pathsFit = pathsFit && AppendText(mask, folder) && AppendText(mask, kPluginMask);

    platform::DirSearch search;
    if (pathsFit && search.Start(mask)) {
        do {
            const VexaChar* name = search.Name();
            if (!name || name[0] == 0 || name[0] == '.') continue;
            path[0] = 0;
            AppendText(path, folder);
            platform::LibraryHandle lib = nullptr;
            if (AppendText(path, name)) lib = platform::LoadLibraryByPath(path);
            if (!lib) {
                // A path that does not fit its buffer holds the folder alone.
                LogPrintf(VEXA_TEXT("Failed to Load Plugin[%s]."), path);
                continue;
            }
            // Unloaded again unless it is kept, also when registering it
            // runs out of memory (the caller then empties the registries).
            LoadedLibrary loaded(lib);
            const VexaChar* fileName = FileNamePart(path);
            bool offered = false;
            auto prepare = reinterpret_cast<VexaPrepareSettingsFn>(platform::FindExport(lib, "VexaPrepareSettings"));
            if (auto getEncoders = reinterpret_cast<VexaGetEncodersFn>(platform::FindExport(lib, "GetEncoders")))
                offered = RegisterEncoders(getEncoders(), fileName, prepare);
            if (auto getFormats = reinterpret_cast<VexaGetFileFormatsFn>(platform::FindExport(lib, "GetFileFormats")))
                offered = RegisterFileFormats(getFormats(), fileName, prepare) || offered;
            if (offered) {
                PluginModules.push_back(lib);
                loaded.Keep();
            }
        } while (search.Next());
        search.Close();
        BuildCatalogues();
    }

    LogPrintf(VEXA_TEXT("End of InitPlugins()"));
    return 1;
}

void UninitPlugins() {
    for (platform::LibraryHandle lib : PluginModules) platform::FreeLibraryHandle(lib);
    PluginModules.clear();
    EncoderRegistry.clear();
    FileFormatRegistry.clear();
    EncoderPrepare.clear();
    FileFormatPrepare.clear();
    if (FileFormatCatalogue) {
        for (FileFormatInfo* f = FileFormatCatalogue; f->dwFourCC != 0; ++f) {
            delete[] f->ppAudioEncoders;
            delete[] f->ppVideoEncoders;
        }
        delete[] FileFormatCatalogue;
        FileFormatCatalogue = nullptr;
    }
    if (EncoderCatalogue) {
        delete[] EncoderCatalogue;
        EncoderCatalogue = nullptr;
    }
}

const EncoderDesc* FindEncoder(VexaFourCC dwFourCC) {
    for (const EncoderDesc& d : EncoderRegistry)
        if (d.dwFourCC == dwFourCC) return &d;
    return nullptr;
}

const FileFormatDesc* FindFileFormat(VexaFourCC dwFourCC) {
    for (const FileFormatDesc& d : FileFormatRegistry)
        if (d.dwFourCC == dwFourCC) return &d;
    return nullptr;
}

VexaPrepareSettingsFn FindEncoderPrepare(const EncoderDesc* pDesc) {
    for (size_t i = 0; i < EncoderRegistry.size(); ++i)
        if (&EncoderRegistry[i] == pDesc) return EncoderPrepare[i];
    return nullptr;
}

VexaPrepareSettingsFn FindFileFormatPrepare(const FileFormatDesc* pDesc) {
    for (size_t i = 0; i < FileFormatRegistry.size(); ++i)
        if (&FileFormatRegistry[i] == pDesc) return FileFormatPrepare[i];
    return nullptr;
}

EncoderInfo* GetEncoderCatalogue() { return EncoderCatalogue; }
FileFormatInfo* GetFileFormatCatalogue() { return FileFormatCatalogue; }
size_t GetEncoderCount() { return EncoderRegistry.size(); }
size_t GetFileFormatCount() { return FileFormatRegistry.size(); }
size_t GetPluginModuleCount() { return PluginModules.size(); }
