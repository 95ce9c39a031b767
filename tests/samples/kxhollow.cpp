// kxhollow - a file format for qzenc's own tests: "HOLW" takes YV12 video
// directly, creates its file, accepts every write and never stores a byte,
// as a format that loses what it buffered at the close would. The library's
// close gives the host no result of the format's, so only the empty file
// tells qzenc that nothing came of the run. Built into a folder of its own,
// never into bin/PlugIns.
#include <cstring>

#include "KxSample.h"

namespace {

VexaHandle VEXA_CALL HollowCreate(const VexaChar* path, EncParam*) {
    kx::OutFile* f = new kx::OutFile;
    if (!f->Create(path)) {
        delete f;
        return 0;
    }
    return reinterpret_cast<VexaHandle>(f);
}

int32_t VEXA_CALL HollowWrite(VexaHandle h, const void*, int32_t, uint32_t) { return h ? 1 : 0; }

int32_t VEXA_CALL HollowClose(VexaHandle h, VexaParam, VexaParam) {
    kx::OutFile* f = reinterpret_cast<kx::OutFile*>(h);
    if (!f) return 0;
    f->Close();
    delete f;
    return 1;
}

const CodecMapEntry g_VideoCodecs[] = {{kx::kFourCCYv12, 1}, {0, 0}};

struct Table {
    FileFormatDesc d[2];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = VEXA_FOURCC('H', 'O', 'L', 'W');
        kx::SetText(d[0].szShortName, 10, "hollow");
        kx::SetText(d[0].szName, 64, "Hollow");
        kx::SetText(d[0].szDescription, 128, "creates its file and stores nothing");
        d[0].pVideoCodecs = g_VideoCodecs;
        d[0].pfnCreate = HollowCreate;
        d[0].pfnWriteAudio = HollowWrite;
        d[0].pfnWriteVideo = HollowWrite;
        d[0].pfnClose = HollowClose;
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Table.d; }
