# vexa_add_plugin(name source...
#                 [DESCRIPTION text] [PRODUCT name] [COMPANY name]
#                 [COPYRIGHT text] [COMMENTS text] [VERSION x.y.z])
# One Vexa_EncMgr plug-in module.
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
#     their plain names (no "@N" decoration), as GetProcAddress looks them up;
#   - on Windows a version resource (vexa_add_version_resource, in
#     VexaVersionInfo.cmake beside this file): the calling project's own
#     version and name, unless the keywords above (or the variables
#     VEXA_PRODUCT_NAME, VEXA_COMPANY, VEXA_COPYRIGHT) say otherwise; the
#     description is "<name> plug-in" unless DESCRIPTION gives one.
#
# In this project's tree VEXA_PLUGIN_DIR names the PlugIns folder the module
# is written to; an outside project installs it into a PlugIns folder of its
# own (see docs/sdk.md).
include(${CMAKE_CURRENT_LIST_DIR}/VexaVersionInfo.cmake)

function(vexa_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;PRODUCT;COMPANY;COPYRIGHT;COMMENTS;VERSION" "")
  if(NOT name MATCHES "^kx")
    message(WARNING "vexa_add_plugin(${name}): the manager loads only modules named kx*; "
                    "${name} will not be found in a PlugIns folder")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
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
  if(NOT DEFINED arg_DESCRIPTION)
    set(arg_DESCRIPTION "${name} plug-in")
  endif()
  set(fields "")
  foreach(field PRODUCT COMPANY COPYRIGHT COMMENTS VERSION)
    if(DEFINED arg_${field})
      list(APPEND fields ${field} "${arg_${field}}")
    endif()
  endforeach()
  vexa_add_version_resource(${name} "${arg_DESCRIPTION}" ${fields})
endfunction()
