// PluginModule.h - one plug-in module as the checker sees it: loaded with
// the manager's own loader (platform::LoadLibraryByPath), its two exports
// found by plain name, and copies of its descriptors read through SafeRead,
// so that an array without its terminator or a pointer into nowhere is a
// finding instead of a crash.
#ifndef QZCHECK_PLUGIN_MODULE_H
#define QZCHECK_PLUGIN_MODULE_H

#include <cstddef>
#include <string>
#include <vector>

#include "VexaPlugin.h"

namespace qz {

// Bounds within which descriptor arrays and codec lists must end.
constexpr size_t kMaxDescriptors = 256;
constexpr size_t kMaxCodecEntries = 256;

// How an array read ended.
enum class ArrayEnd { Terminated, Null, Unreadable, NoTerminator };

struct CodecList {
    bool present = false;              // the pointer was not null
    ArrayEnd end = ArrayEnd::Null;
    std::vector<CodecMapEntry> entries;  // before the terminator
};

struct FormatEntry {
    FileFormatDesc desc;
    CodecList audio, video;
};

class PluginModule {
public:
    PluginModule() = default;
    ~PluginModule();  // leaves the module loaded: unloading is a test of its own
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Loads the module; false (with why) when it does not load.
    bool Load(const std::string& path, std::string& why);
    // Calls the exports (through Call) and copies what they return.
    void ReadDescriptors();
    // Unloads it (FreeLibrary / dlclose).
    void Unload();

    std::string path, name;  // name: file name without folder
    void* handle = nullptr;
    VexaGetEncodersFn getEncoders = nullptr;
    VexaGetFileFormatsFn getFileFormats = nullptr;
    VexaPrepareSettingsFn prepareSettings = nullptr;  // optional

    ArrayEnd encodersEnd = ArrayEnd::Null, formatsEnd = ArrayEnd::Null;
    std::vector<EncoderDesc> encoders;
    std::vector<FormatEntry> formats;
};

// Test-name labels for each descriptor: the FourCC, with "#n" after the
// second and later entries that share one.
std::vector<std::string> EncoderLabels(const PluginModule& m);
std::vector<std::string> FormatLabels(const PluginModule& m);

// The kx* modules of a folder in the order in which the manager finds them.
std::vector<std::string> FolderPlugins(const std::string& dir);
// The file-name mask the manager scans for, and the path separator.
const char* PluginMask();
char PathSeparator();
// True when the two paths name the same file.
bool SameFile(const std::string& a, const std::string& b);
std::string AbsolutePath(const std::string& p);

}  // namespace qz

#endif
