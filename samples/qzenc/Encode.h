// Encode.h - writes one output file: opens the inputs, creates the file
// through the library, interleaves video frames and audio blocks by time,
// closes the file and prints the summary.
#ifndef QZENC_ENCODE_H
#define QZENC_ENCODE_H

#include "EncMgrBinding.h"
#include "LibraryLog.h"
#include "Options.h"

#include <string>

namespace qz {

// qzenc's exit code: 0 done, 1 the file could not be created, written or
// closed, 2 bad options or inputs, or an existing output kept (nothing
// written), 3 an input turned out damaged (the file holds what came before
// the damage). log is where the library's log goes (main sets it up).
int Encode(EncMgr& lib, Options& o, LibraryLog& log);

}  // namespace qz

#endif
