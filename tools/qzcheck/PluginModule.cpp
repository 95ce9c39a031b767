// Loading a plug-in module and copying its descriptors without trusting them.
#include "PluginModule.h"

#include <cstring>
#include <filesystem>
#include <map>

#include "CheckedCall.h"
#include "Memory.h"
#include "Text.h"
#include "platform/Platform.h"
#include "platform/TextConvert.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qz {
namespace {

std::basic_string<VexaChar> ToVexa(const std::string& s) { return textconv::FromUtf8(s.c_str()); }

std::filesystem::path FsPath(const std::string& s) { return std::filesystem::u8path(s); }

// Copies entries up to the one whose dwFourCC is 0, which is not stored. The terminator must lie
// within bound: with bound 4, three entries and a terminator are Terminated, while four entries
// give NoTerminator and are kept. The copies are shallow; pointers in them still lead into the
// plug-in.
template <class T>
ArrayEnd ReadArray(const T* p, size_t bound, std::vector<T>& out) {
    if (!p) return ArrayEnd::Null;
    for (size_t i = 0; i < bound; ++i) {
        T item;
        // The whole item must be readable, the terminator included. Entries copied before an
        // unreadable one stay in out.
        if (!SafeRead(p + i, &item, sizeof item)) return ArrayEnd::Unreadable;
        if (item.dwFourCC == 0) return ArrayEnd::Terminated;
        out.push_back(item);
    }
    return ArrayEnd::NoTerminator;
}

// A null pointer gives present = false and end = Null, which keeps a missing list apart from one
// that holds just its terminator.
CodecList ReadCodecList(const CodecMapEntry* p) {
    CodecList l;
    l.present = p != nullptr;
    l.end = ReadArray(p, kMaxCodecEntries, l.entries);
    return l;
}

// Numbers repeated codes in array order so that labels stay distinct: codes A, B, A give "A", "B"
// and "A#2".
template <class D>
std::vector<std::string> Labels(const std::vector<D>& v, VexaFourCC (*code)(const D&)) {
    std::vector<std::string> out;
    std::map<VexaFourCC, int> seen;
    for (const D& d : v) {
        const int n = ++seen[code(d)];
        std::string l = FourCCLabel(code(d));
        if (n > 1) l += Format("#%d", n);
        out.push_back(l);
    }
    return out;
}

}  // namespace

// Does not call Unload: a module stays loaded unless that is done explicitly.
PluginModule::~PluginModule() = default;

// On false, why holds the reason. On true the module is loaded but its descriptors are not yet
// read; that is ReadDescriptors' work.
bool PluginModule::Load(const std::string& p, std::string& why) {
    path = AbsolutePath(p);
    name = BaseName(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FsPath(path), ec)) {
        why = "no such file: " + path;
        return false;
    }
    const std::basic_string<VexaChar> wide = ToVexa(path);
    // Named, since a test may load the other modules of --plugins DIR too.
    const std::string slot = "LoadLibrary " + name + " (module initialisation)";
    // Loading runs the module's initialisers, which may crash. The crumb before the call then
    // stays the last one, and the parent names this step in the cause.
    Crumb("calling", slot.c_str());
    handle = platform::LoadLibraryByPath(reinterpret_cast<const VexaChar*>(wide.c_str()));
    Crumb("returned", slot.c_str());
    if (!handle) {
#if defined(_WIN32)
        why = Format("the loader refused it (error %lu: a missing dependency, or not a 32-bit DLL?)",
                     static_cast<unsigned long>(GetLastError()));
#else
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* e = dlerror();
        why = std::string("the loader refused it: ") + (e ? e : "?");
#endif
        return false;
    }
    // Load succeeds whatever these lookups give; ReadDescriptors tests each of its two pointers
    // before calling it.
    getEncoders = reinterpret_cast<VexaGetEncodersFn>(platform::FindExport(handle, "GetEncoders"));
    getFileFormats = reinterpret_cast<VexaGetFileFormatsFn>(platform::FindExport(handle, "GetFileFormats"));
    prepareSettings = reinterpret_cast<VexaPrepareSettingsFn>(platform::FindExport(handle, "VexaPrepareSettings"));
    return true;
}

// Can be called again, as both lists are emptied first. Without the export, the matching end value
// is left as it was.
void PluginModule::ReadDescriptors() {
    encoders.clear();
    formats.clear();
    if (getEncoders) {
        const EncoderDesc* p = Call("GetEncoders", getEncoders);
        encodersEnd = ReadArray(p, kMaxDescriptors, encoders);
    }
    if (getFileFormats) {
        const FileFormatDesc* p = Call("GetFileFormats", getFileFormats);
        std::vector<FileFormatDesc> descs;
        formatsEnd = ReadArray(p, kMaxDescriptors, descs);
        for (const FileFormatDesc& d : descs) {
            FormatEntry e;
            e.desc = d;
            // Follows the pointers of the copied descriptor, while the module is still loaded.
            // Each list ends separately, so one bad list does not stop the reading of the others.
            e.audio = ReadCodecList(d.pAudioCodecs);
            e.video = ReadCodecList(d.pVideoCodecs);
            formats.push_back(e);
        }
    }
}

// Does nothing when no module is loaded, so a second call is harmless. The export pointers and the
// pointers inside the copied descriptors lead into the module and must not be used afterwards.
void PluginModule::Unload() {
    if (!handle) return;
    const std::string slot = "FreeLibrary " + name + " (module clean-up)";
    Crumb("calling", slot.c_str());
    platform::FreeLibraryHandle(handle);
    Crumb("returned", slot.c_str());
    handle = nullptr;
}

std::vector<std::string> EncoderLabels(const PluginModule& m) {
    // The type is named because a lambda does not convert to a function pointer during template
    // deduction.
    return Labels<EncoderDesc>(m.encoders, [](const EncoderDesc& d) { return d.dwFourCC; });
}

std::vector<std::string> FormatLabels(const PluginModule& m) {
    std::vector<FileFormatDesc> v;
    for (const FormatEntry& e : m.formats) v.push_back(e.desc);
    return Labels<FileFormatDesc>(v, [](const FileFormatDesc& d) { return d.dwFourCC; });
}

const char* PluginMask() {
#if defined(_WIN32)
    return "kx*.dll";
#else
    return "kx*.so";
#endif
}

char PathSeparator() {
#if defined(_WIN32)
    return '\\';
#else
    return '/';
#endif
}

std::vector<std::string> FolderPlugins(const std::string& dir) {
    std::vector<std::string> out;
    std::string folder = AbsolutePath(dir);
    // A forward slash at the end is accepted on Windows too, so no second separator is added.
    if (!folder.empty() && folder.back() != PathSeparator() && folder.back() != '/') folder.push_back(PathSeparator());
    const std::basic_string<VexaChar> mask = ToVexa(folder + PluginMask());
    platform::DirSearch search;
    if (!search.Start(reinterpret_cast<const VexaChar*>(mask.c_str()))) return out;
    do {
        const std::string entry = textconv::ToUtf8(search.Name());
        if (entry.empty() || entry[0] == '.') continue;
        out.push_back(folder + entry);
    } while (search.Next());
    return out;
}

// Compares the files themselves and not their spelling, so a link and its target count as the
// same. An error, as when neither file exists, gives false.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(FsPath(a), FsPath(b), ec);
    return !ec && same;
}

std::string AbsolutePath(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(FsPath(p), ec);
    if (ec) return p;
    // Normalising works on the text alone: /a/b/../kx1.so becomes /a/kx1.so without a look at the
    // disk, so the file need not exist.
    return abs.lexically_normal().u8string();
}

}  // namespace qz
