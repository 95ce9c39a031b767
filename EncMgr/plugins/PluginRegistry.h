// Plug-in discovery: the process-wide registries of encoders and file
// formats, the libraries that offered them, and the catalogues handed to the
// host.
#ifndef VEXA_PLUGIN_REGISTRY_H
#define VEXA_PLUGIN_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "VexaPlugin.h"

// The manager's own module handle, recorded by the module entry point; null
// until then (and in programs that link the core statically).
extern void* g_hThisModule;

// Unloads whatever was loaded, scans "PlugIns" beside this module for
// "kx*.dll", registers what each library offers and builds the catalogues.
// Always returns 1.
int32_t InitPlugins();

// Unloads every plug-in library and empties the registries and catalogues.
void UninitPlugins();

// First registered descriptor with this FourCC, in registration order, or null.
const EncoderDesc* FindEncoder(VexaFourCC dwFourCC);
const FileFormatDesc* FindFileFormat(VexaFourCC dwFourCC);

// The VexaPrepareSettings export of the library that registered a
// descriptor FindEncoder/FindFileFormat returned; null when the library has
// none (or for a descriptor that is not the registry's).
VexaPrepareSettingsFn FindEncoderPrepare(const EncoderDesc* pDesc);
VexaPrepareSettingsFn FindFileFormatPrepare(const FileFormatDesc* pDesc);

// The catalogues, null while empty.
EncoderInfo* GetEncoderCatalogue();
FileFormatInfo* GetFileFormatCatalogue();

// Registration seam: what InitPlugins does with one loaded library's two
// exports, usable with in-process descriptor arrays. Each copies every
// descriptor before the terminator into its registry, writes one log line per
// descriptor (fileName names the library) and returns true when at least one
// descriptor was registered.
// pfnPrepare is the library's VexaPrepareSettings export, or null; it goes
// with every descriptor registered from the library.
bool RegisterEncoders(const EncoderDesc* pDescs, const VexaChar* fileName,
                      VexaPrepareSettingsFn pfnPrepare = nullptr);
bool RegisterFileFormats(const FileFormatDesc* pDescs, const VexaChar* fileName,
                         VexaPrepareSettingsFn pfnPrepare = nullptr);
// Builds the encoder catalogue, then the file-format catalogue, from the
// registries (replacing neither: call after UninitPlugins and registration).
void BuildCatalogues();

// Sizes of the registries and of the list of loaded plug-in libraries.
size_t GetEncoderCount();
size_t GetFileFormatCount();
size_t GetPluginModuleCount();

#endif
