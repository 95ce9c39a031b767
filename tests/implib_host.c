/* A plain C host linked with the import library: it binds the eight
 * functions at load time (by ordinal on the 32-bit build) and runs the
 * plug-in cycle once with whatever plug-ins the build has. */
#include <stdio.h>

#include "Vexa_EncMgr.h"

int main(void) {
    static const VexaChar path[] = {'x', '.', 'a', 'v', 'i', 0};
    EncParam p = {0};
    if (QZInitPlugins() != 1) return 1;
    QZGetFormats();
    if (QZCreateFile(path, &p, NULL, NULL) != NULL) return 3;
    if (QZCreateFileWithSettings(path, &p, NULL, NULL, "video.crf=20") != NULL) return 6;
    if (QZWriteAudio(NULL, &p, 4) != 0 || QZWriteVideo(NULL, &p, 4) != 0) return 4;
    if (QZCloseFile(NULL, 1, 2) != 0) return 5;
    QZUninitPlugins();
    if (QZGetFormats() != NULL) return 2;
    printf("import library host: ok\n");
    return 0;
}
