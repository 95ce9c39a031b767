/* The public headers compile as plain C99, each on its own. */
#include "VexaPlugin.h"
#include "Vexa_EncMgr.h"
#include "Vexa_Log.h"

int vexa_c99_sizeof_encparam(void) { return (int)sizeof(EncParam); }
