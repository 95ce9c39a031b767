// Loads a sample plug-in module from the PlugIns folder beside the running
// program, as the encoding manager would, and finds its two exports.
#ifndef KX_PLUGIN_LOADER_H
#define KX_PLUGIN_LOADER_H

#include "KxSample.h"
#include "VexaPlugin.h"

#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kxtest {

// Cuts the executable's full path at its last separator, so the result has no trailing one and
// Load adds its own. The folder therefore doesn't depend on the current working directory.
inline std::string ProgramDir() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/"));
#else
    std::vector<char> buf(4096);
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure (-1) gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string p(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.find_last_of('/'));
#endif
}

// Load must succeed before Format or Encoder can find anything; until then both pointers are null
// and each lookup returns null. Nothing here unloads the module, so it stays mapped after a Plugin
// goes away.
struct Plugin {
    void* module = nullptr;
    VexaGetEncodersFn getEncoders = nullptr;
    VexaGetFileFormatsFn getFileFormats = nullptr;

    // name without extension, e.g. "kxavi".
    bool Load(const std::string& name) {
#if defined(_WIN32)
        const std::string path = ProgramDir() + "\\PlugIns\\" + name + ".dll";
        HMODULE h = LoadLibraryA(path.c_str());
        if (!h) return false;
        module = h;
        getEncoders = reinterpret_cast<VexaGetEncodersFn>(reinterpret_cast<void*>(GetProcAddress(h, "GetEncoders")));
        getFileFormats =
            reinterpret_cast<VexaGetFileFormatsFn>(reinterpret_cast<void*>(GetProcAddress(h, "GetFileFormats")));
#else
        const std::string path = ProgramDir() + "/PlugIns/" + name + ".so";
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL
        // keeps the module's names out of later symbol resolution, which matters as plug-ins share
        // the same export names.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) return false;
        getEncoders = reinterpret_cast<VexaGetEncodersFn>(dlsym(module, "GetEncoders"));
        getFileFormats = reinterpret_cast<VexaGetFileFormatsFn>(dlsym(module, "GetFileFormats"));
#endif
        // True means only that the module loaded: a missing export leaves its pointer null, which
        // the lookups treat as an empty table.
        return true;
    }
    // Walks the table up to the entry whose code is 0, so asking for code 0 returns null.
    const FileFormatDesc* Format(VexaFourCC f) const {
        for (const FileFormatDesc* d = getFileFormats ? getFileFormats() : nullptr; d && d->dwFourCC; ++d)
            if (d->dwFourCC == f) return d;
        return nullptr;
    }
    const EncoderDesc* Encoder(VexaFourCC f) const {
        for (const EncoderDesc* d = getEncoders ? getEncoders() : nullptr; d && d->dwFourCC; ++d)
            if (d->dwFourCC == f) return d;
        return nullptr;
    }
};

// UTF-8 (ASCII paths, or what the test gives) to the plug-ins' wide text.
inline std::basic_string<VexaChar> Widen(const std::string& s) {
    std::basic_string<VexaChar> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t len = 1;
        // Longest form first, because a lead byte of 0xF0 or more would also pass the tests below.
        // E2 82 AC takes the three-byte branch and gives 0x20AC.
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 15u) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 31u) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        i += len;
        // Codes above 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<VexaChar>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<VexaChar>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<VexaChar>(cp));
        }
    }
    return out;
}

// A record for driving a sample format directly: the raw encoders' codes,
// the given targets, 16-bit audio, both streams on.
inline EncParam SampleParams(VexaFourCC file, int32_t w, int32_t h, double fps, int32_t rate, int32_t ch) {
    EncParam p;
    // Every field not assigned below stays zero.
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = file;
    p.video.dwFourCC = kx::kFourCCYv12;
    p.video.nWidth = w;
    p.video.nHeight = h;
    p.video.dFrameRate = fps;
    p.audio.dwFourCC = kx::kFourCCPcm;
    p.audio.nSampleRate = rate;
    p.audio.nChannels = ch;
    p.audio.nBitsPerSample = 16;
    return p;
}

}  // namespace kxtest

#endif
