// Catalogue.h - qzenc --list: the library's file formats and their encoders.
#ifndef QZENC_CATALOGUE_H
#define QZENC_CATALOGUE_H

#include "EncMgrBinding.h"

namespace qz {

// Prints the catalogue; 1 when it is empty.
int List(EncMgr& lib);

}  // namespace qz

#endif
