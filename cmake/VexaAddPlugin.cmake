# vexa_add_plugin(name source...): one Vexa_EncMgr plug-in module.
#
# Shared by this project's own build and by the installed CMake package, so
# that the sample plug-ins and an outside author's plug-in are built alike:
#   - a MODULE library named exactly <name>.dll (natively <name>.so), without
#     a "lib" prefix; the manager loads only modules whose names start with
#     "kx", so another name draws a warning;
#   - built against VexaPlugin.h and VexaTypes.h alone (VexaEncMgr::Plugin);
#   - only the plug-in's own exports visible;
#   - on MinGW: the C and C++ runtimes linked statically, so the module
#     imports nothing but system DLLs, and stdcall functions exported by
#     their plain names (no "@N" decoration), as GetProcAddress looks them up.
#
# In this project's tree every plug-in also gets a version resource, and
# VEXA_PLUGIN_DIR names the PlugIns folder the module is written to; an
# outside project installs it into a PlugIns folder of its own (see the
# README's plug-in author's page).
function(vexa_add_plugin name)
  if(NOT name MATCHES "^kx")
    message(WARNING "vexa_add_plugin(${name}): the manager loads only modules named kx*; "
                    "${name} will not be found in a PlugIns folder")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE VexaEncMgr::Plugin)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  if(DEFINED VEXA_PLUGIN_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VEXA_PLUGIN_DIR})
  endif()
  if(MINGW)
    target_link_options(${name} PRIVATE -static -Wl,--kill-at)
  endif()
  # This project's own plug-ins carry a version resource (a plain
  # description; vexa_add_version_resource(name "...") refines it).
  if(COMMAND vexa_add_version_resource)
    vexa_add_version_resource(${name} "${name} plug-in")
  endif()
endfunction()
