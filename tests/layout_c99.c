/* The public headers compile as plain C99, each on its own. */
#include "VexaPlugin.h"
#include "Vexa_EncMgr.h"
#include "Vexa_Log.h"

int vexa_c99_sizeof_encparam(void) { return (int)sizeof(EncParam); }

/* The settings entry points' pointer types, as a C host and a C plug-in use them. */
PFN_QZCreateFileWithSettings vexa_c99_create_with_settings = 0;
VexaPrepareSettingsFn vexa_c99_prepare_settings = 0;
