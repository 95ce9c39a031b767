# vexa_add_version_resource(target "File description")
#
# Gives a shipped DLL or EXE of the 32-bit build its VERSIONINFO resource:
# ProductName, ProductVersion and FileVersion from the project's one version
# number (project(VexaEncMgr VERSION ...) in the top CMakeLists.txt),
# FileDescription from the argument, OriginalFilename and InternalName from
# the target. Natively it does nothing, so a target calls it unconditionally:
#
#   vexa_add_version_resource(qzcheck "Vexa plug-in validator")
#
# Plug-ins made with vexa_add_plugin in this project get one already
# ("kxfoo plug-in"); a second call gives a better description:
#
#   vexa_add_version_resource(kxfoo "Foo encoder plug-in")
#
# The resource is compiled by windres on its own (not through the RC
# language), so the targets' C and C++ compile options never reach it.
set(VEXA_PRODUCT_NAME "Vexa encoding manager")
set(VEXA_COMPANY "Vexa")
set(VEXA_COPYRIGHT "Copyright (C) Vexa")
set(_VEXA_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/VexaVersion.rc.in)

function(vexa_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  # A second call only changes the description (vexa_add_plugin gives every
  # plug-in a plain one that the plug-in's own line may refine).
  set_property(TARGET ${target} PROPERTY VEXA_FILE_DESCRIPTION "${description}")
  get_target_property(done ${target} VEXA_VERSION_RESOURCE)
  if(done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY VEXA_VERSION_RESOURCE ON)
  if(NOT CMAKE_RC_COMPILER)
    message(FATAL_ERROR "vexa_add_version_resource: no resource compiler (CMAKE_RC_COMPILER)")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(VEXA_RC_FILETYPE 1)   # VFT_APP
  else()
    set(VEXA_RC_FILETYPE 2)   # VFT_DLL
  endif()
  set(VEXA_RC_TARGET ${target})
  set(dir ${CMAKE_BINARY_DIR}/versioninfo)
  configure_file(${_VEXA_RC_TEMPLATE} ${dir}/${target}.rc.in @ONLY)
  # File names and the description come from the target, known only at
  # generation time.
  file(GENERATE OUTPUT ${dir}/${target}.rc INPUT ${dir}/${target}.rc.in)
  add_custom_command(
    OUTPUT ${dir}/${target}.res.o
    COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
            # the project's own C compiler as the preprocessor, not whichever
            # "<triplet>-gcc" happens to be installed
            --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E
            --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
            -i ${dir}/${target}.rc -o ${dir}/${target}.res.o
    DEPENDS ${dir}/${target}.rc
    COMMENT "Version resource of ${target}"
    VERBATIM)
  set_source_files_properties(${dir}/${target}.res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${dir}/${target}.res.o)
endfunction()
