// Catalogue.cpp - prints the library's catalogue.
#include "Catalogue.h"
#include "Settings.h"
#include "Util.h"

#include <cstdio>

namespace qz {

// Walks the array from QZGetFormats up to the entry whose dwFourCC is zero and prints each format
// with its encoders, then the settings table. The walk reads the library's own entries in place,
// so it sits between QZInitPlugins and QZUninitPlugins, and both returns pass through the latter.
int List(EncMgr& lib) {
    lib.QZInitPlugins();
    const FileFormatInfo* f = lib.QZGetFormats();
    // A null array and one that starts with the terminator both count as empty.
    if (!f || !f->dwFourCC) {
        std::printf("No file formats: no plug-ins in the PlugIns folder beside %s.\n", lib.path.c_str());
        lib.QZUninitPlugins();
        return 1;
    }
    std::printf("File formats and their encoders:\n");
    for (; f->dwFourCC; ++f) {
        std::printf("\n  %-4s  %-9s  %s\n", FourCCText(f->dwFourCC).c_str(),
                    WideToUtf8(f->szShortName, 10).c_str(), WideToUtf8(f->szName, 64).c_str());
        std::printf("                   %s\n", WideToUtf8(f->szDescription, 128).c_str());
        const struct {
            const char* kind;
            int32_t n;
            EncoderInfo** list;
        } streams[2] = {{"video", f->nVideoEncoders, f->ppVideoEncoders},
                        {"audio", f->nAudioEncoders, f->ppAudioEncoders}};
        for (const auto& s : streams) {
            // Checking the list as well as the count keeps the loop below from indexing a null
            // pointer.
            if (s.n <= 0 || !s.list) {
                std::printf("        %s: none\n", s.kind);
                continue;
            }
            for (int32_t i = 0; i < s.n; ++i) {
                const EncoderInfo* e = s.list[i];
                std::printf("        %s: %-4s  %s - %s\n", s.kind, FourCCText(e->dwFourCC).c_str(),
                            WideToUtf8(e->szName, 64).c_str(), WideToUtf8(e->szDescription, 128).c_str());
            }
        }
    }
    PrintSettingsTable(stdout);
    lib.QZUninitPlugins();
    return 0;
}

}  // namespace qz
