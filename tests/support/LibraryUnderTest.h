// Test support: a private copy of the manager library in a temporary folder,
// with a PlugIns folder beside it that the test fills, loaded through the
// platform's loader and bound through its exports (by ordinal on Windows,
// by name elsewhere).
#ifndef VEXA_TEST_LIBRARY_UNDER_TEST_H
#define VEXA_TEST_LIBRARY_UNDER_TEST_H

#include <filesystem>
#include <fstream>
#include <string>

#include "Vexa_EncMgr.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace vexa_test {

namespace fs = std::filesystem;

#if defined(_WIN32)
inline const char* kLibSuffix = ".dll";
inline const char* kManagerFile = "Vexa_EncMgr.dll";
inline const char* kLogFile = "Vexa_Log.dll";
#else
inline const char* kLibSuffix = ".so";
inline const char* kManagerFile = "libVexa_EncMgr.so";
inline const char* kLogFile = "libVexa_Log.so";
#endif

// The folder of the running test program (the build's bin folder).
inline fs::path ProgramDir() {
#if defined(_WIN32)
    wchar_t buf[1024] = {0};
    GetModuleFileNameW(nullptr, buf, 1023);
    return fs::path(buf).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

inline fs::path TestPluginDir() { return ProgramDir() / "testplugins"; }
inline fs::path SamplePluginDir() { return ProgramDir() / "PlugIns"; }
// Test builds of the manager library.
inline fs::path TestLibraryDir() { return ProgramDir() / "testlibs"; }

// A fresh, empty temporary folder, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        static int serial = 0;
#if defined(_WIN32)
        long pid = static_cast<long>(GetCurrentProcessId());
#else
        long pid = static_cast<long>(getpid());
#endif
        m_path = fs::temp_directory_path() / ("vexa_" + tag + "_" + std::to_string(pid) + "_" + std::to_string(++serial));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Is a library with this full path loaded in the process now?
inline bool IsLoaded(const fs::path& p) {
#if defined(_WIN32)
    return GetModuleHandleW(p.wstring().c_str()) != nullptr;
#else
    void* h = dlopen(p.string().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
#endif
}

// A plug-in's state export, found in the copy the library loaded.
template <typename T>
T* PluginState(const fs::path& plugin, const char* exportName) {
#if defined(_WIN32)
    HMODULE h = GetModuleHandleW(plugin.wstring().c_str());
    if (!h) return nullptr;
    auto fn = reinterpret_cast<T* (*)()>(reinterpret_cast<void*>(GetProcAddress(h, exportName)));
    return fn ? fn() : nullptr;
#else
    // RTLD_NOLOAD takes a reference; dropped at once, the library still holds one.
    void* h = dlopen(plugin.string().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<T* (*)()>(dlsym(h, exportName));
    T* state = fn ? fn() : nullptr;
    dlclose(h);
    return state;
#endif
}

class LibraryUnderTest {
public:
    // A copy of the manager library as built, or of another build of it
    // (managerFrom), always under the manager's own file name.
    explicit LibraryUnderTest(const std::string& tag, const fs::path& managerFrom = fs::path()) : m_dir(tag) {
        // The log library goes beside it, as in an installation.
        fs::copy_file(managerFrom.empty() ? ProgramDir() / kManagerFile : managerFrom, m_dir.path() / kManagerFile);
        fs::copy_file(ProgramDir() / kLogFile, m_dir.path() / kLogFile);
        fs::create_directories(PluginDir());
    }
    ~LibraryUnderTest() { Unload(); }

    fs::path PluginDir() const { return m_dir.path() / "PlugIns"; }
    fs::path LibraryPath() const { return m_dir.path() / kManagerFile; }

    // Copies a built plug-in (a path to the file) into PlugIns, under its own
    // name or another.
    fs::path AddPlugin(const fs::path& from, const std::string& asName = "") {
        fs::path to = PluginDir() / (asName.empty() ? from.filename().string() : asName);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    fs::path AddFile(const std::string& name, const std::string& content) {
        fs::path to = PluginDir() / name;
        std::ofstream(to, std::ios::binary) << content;
        return to;
    }

    // Loads the copy and binds the eight functions (those present).
    bool Load() {
#if defined(_WIN32)
        m_h = LoadLibraryExW(LibraryPath().wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m_h) return false;
        auto ord = [this](int n) { return reinterpret_cast<void*>(GetProcAddress(m_h, MAKEINTRESOURCEA(n))); };
        pCreateFile = reinterpret_cast<PFN_QZCreateFile>(ord(QZORD_CreateFile));
        pCloseFile = reinterpret_cast<PFN_QZCloseFile>(ord(QZORD_CloseFile));
        pWriteAudio = reinterpret_cast<PFN_QZWriteAudio>(ord(QZORD_WriteAudio));
        pWriteVideo = reinterpret_cast<PFN_QZWriteVideo>(ord(QZORD_WriteVideo));
        pInitPlugins = reinterpret_cast<PFN_QZInitPlugins>(ord(QZORD_InitPlugins));
        pUninitPlugins = reinterpret_cast<PFN_QZUninitPlugins>(ord(QZORD_UninitPlugins));
        pGetFormats = reinterpret_cast<PFN_QZGetFormats>(ord(QZORD_GetFormats));
        pCreateFileWithSettings = reinterpret_cast<PFN_QZCreateFileWithSettings>(ord(QZORD_CreateFileWithSettings));
#else
        m_h = dlopen(LibraryPath().string().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_h) return false;
        pCreateFile = reinterpret_cast<PFN_QZCreateFile>(dlsym(m_h, "QZCreateFile"));
        pCloseFile = reinterpret_cast<PFN_QZCloseFile>(dlsym(m_h, "QZCloseFile"));
        pWriteAudio = reinterpret_cast<PFN_QZWriteAudio>(dlsym(m_h, "QZWriteAudio"));
        pWriteVideo = reinterpret_cast<PFN_QZWriteVideo>(dlsym(m_h, "QZWriteVideo"));
        pInitPlugins = reinterpret_cast<PFN_QZInitPlugins>(dlsym(m_h, "QZInitPlugins"));
        pUninitPlugins = reinterpret_cast<PFN_QZUninitPlugins>(dlsym(m_h, "QZUninitPlugins"));
        pGetFormats = reinterpret_cast<PFN_QZGetFormats>(dlsym(m_h, "QZGetFormats"));
        pCreateFileWithSettings =
            reinterpret_cast<PFN_QZCreateFileWithSettings>(dlsym(m_h, "QZCreateFileWithSettings"));
#endif
        return true;
    }

    // The library's own idea of its file name (the folder discovery uses).
    fs::path ModuleFileName() const {
#if defined(_WIN32)
        wchar_t buf[1024] = {0};
        GetModuleFileNameW(m_h, buf, 1023);
        return fs::path(buf);
#else
        return LibraryPath();
#endif
    }

    // Another export of the loaded library, by name (null when absent).
    void* Symbol(const char* name) const {
        if (!m_h) return nullptr;
#if defined(_WIN32)
        return reinterpret_cast<void*>(GetProcAddress(m_h, name));
#else
        return dlsym(m_h, name);
#endif
    }

    void Unload() {
        if (!m_h) return;
#if defined(_WIN32)
        FreeLibrary(m_h);
#else
        dlclose(m_h);
#endif
        m_h = nullptr;
    }

    PFN_QZCreateFile pCreateFile = nullptr;
    PFN_QZCloseFile pCloseFile = nullptr;
    PFN_QZWriteAudio pWriteAudio = nullptr;
    PFN_QZWriteVideo pWriteVideo = nullptr;
    PFN_QZInitPlugins pInitPlugins = nullptr;
    PFN_QZUninitPlugins pUninitPlugins = nullptr;
    PFN_QZGetFormats pGetFormats = nullptr;
    PFN_QZCreateFileWithSettings pCreateFileWithSettings = nullptr;

private:
    TempDir m_dir;
#if defined(_WIN32)
    HMODULE m_h = nullptr;
#else
    void* m_h = nullptr;
#endif
};

}  // namespace vexa_test

#endif
