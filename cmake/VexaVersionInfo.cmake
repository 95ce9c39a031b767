# vexa_add_version_resource(target "File description"
#                           [PRODUCT name] [COMPANY name] [COPYRIGHT text]
#                           [COMMENTS text] [VERSION major.minor.patch[.build]])
#
# Gives a DLL or EXE of a Windows build its VERSIONINFO resource:
# FileDescription from the argument, OriginalFilename and InternalName from
# the target, and
#   ProductVersion, FileVersion  VERSION, else the calling project's own
#                                 version (project(... VERSION ...)), else 0.0.0
#   ProductName                  PRODUCT, else VEXA_PRODUCT_NAME, else the
#                                 project's name
#   CompanyName                  COMPANY, else VEXA_COMPANY, else the
#                                 project's name
#   LegalCopyright               COPYRIGHT, else VEXA_COPYRIGHT
#   Comments                     COMMENTS, else VEXA_COMMENTS_<target>, else
#                                 VEXA_COMMENTS
# Natively it does nothing, so a target calls it unconditionally:
#
#   vexa_add_version_resource(qzcheck "Vexa plug-in validator")
#
# A second call for the same target changes the description and whatever
# else it names (vexa_add_plugin gives every plug-in a plain description that
# the plug-in's own line may refine):
#
#   vexa_add_version_resource(kxfoo "Foo encoder plug-in" COMPANY "Foo Ltd")
#
# This file is shared by the project's own build (cmake/VexaProduct.cmake
# sets the VEXA_* defaults above to the product's) and by the installed
# CMake package, where outside plug-ins get a resource of their own project
# (its name and version) unless they say otherwise.
#
# The resource is compiled by windres on its own (not through the RC
# language), so the targets' C and C++ compile options never reach it.
set(_VEXA_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/VexaVersion.rc.in)

# Text as an RC string literal's contents: a double quote is written twice.
function(_vexa_rc_text out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A keyword the call left out (var) takes the project-wide variable setting
# where it is defined, else fallback.
macro(_vexa_rc_default var setting fallback)
  if(NOT DEFINED ${var})
    if(DEFINED ${setting})
      set(${var} "${${setting}}")
    else()
      set(${var} "${fallback}")
    endif()
  endif()
endmacro()

function(vexa_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PRODUCT;COMPANY;COPYRIGHT;COMMENTS;VERSION" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vexa_add_version_resource(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(done ${target} VEXA_VERSION_RESOURCE)

  # Every value lives in a target property that the resource reads at
  # generation time, so that a later call can refine it.
  _vexa_rc_text(value "${description}")
  set_property(TARGET ${target} PROPERTY VEXA_FILE_DESCRIPTION "${value}")
  if(NOT done)
    # First call: the defaults.
    if(NOT DEFINED arg_VERSION)
      set(arg_VERSION "${PROJECT_VERSION}")
    endif()
    _vexa_rc_default(arg_PRODUCT VEXA_PRODUCT_NAME "${PROJECT_NAME}")
    _vexa_rc_default(arg_COMPANY VEXA_COMPANY "${PROJECT_NAME}")
    _vexa_rc_default(arg_COPYRIGHT VEXA_COPYRIGHT "")
    _vexa_rc_default(arg_COMMENTS VEXA_COMMENTS_${target} "${VEXA_COMMENTS}")
  endif()
  if(DEFINED arg_VERSION)
    if(arg_VERSION STREQUAL "")
      set(arg_VERSION 0.0.0)
    endif()
    if(NOT arg_VERSION MATCHES "^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?(\\.([0-9]+))?$")
      message(FATAL_ERROR "vexa_add_version_resource(${target}): VERSION ${arg_VERSION} is not "
                          "major[.minor[.patch[.build]]]")
    endif()
    set(numbers ${CMAKE_MATCH_1})
    foreach(i 3 5 7)
      if("${CMAKE_MATCH_${i}}" STREQUAL "")
        string(APPEND numbers ",0")
      else()
        string(APPEND numbers ",${CMAKE_MATCH_${i}}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY VEXA_VERSION_STRING "${arg_VERSION}")
    set_property(TARGET ${target} PROPERTY VEXA_VERSION_NUMBERS "${numbers}")
  endif()
  foreach(field PRODUCT COMPANY COPYRIGHT COMMENTS)
    if(DEFINED arg_${field})
      _vexa_rc_text(value "${arg_${field}}")
      set_property(TARGET ${target} PROPERTY VEXA_VERSION_${field} "${value}")
    endif()
  endforeach()
  if(done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY VEXA_VERSION_RESOURCE ON)

  if(NOT CMAKE_RC_COMPILER)
    message(FATAL_ERROR "vexa_add_version_resource: no resource compiler (CMAKE_RC_COMPILER)")
  endif()
  # The preprocessor windres runs: the project's own compiler, not whichever
  # "<triplet>-gcc" happens to be installed (a C++-only project has no C one).
  set(cpp "${CMAKE_C_COMPILER}")
  if(NOT cpp)
    set(cpp "${CMAKE_CXX_COMPILER}")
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
  # File names and the values come from the target, known only at
  # generation time.
  file(GENERATE OUTPUT ${dir}/${target}.rc INPUT ${dir}/${target}.rc.in)
  add_custom_command(
    OUTPUT ${dir}/${target}.res.o
    COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
            --preprocessor=${cpp} --preprocessor-arg=-E
            --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
            -i ${dir}/${target}.rc -o ${dir}/${target}.res.o
    DEPENDS ${dir}/${target}.rc
    COMMENT "Version resource of ${target}"
    VERBATIM)
  set_source_files_properties(${dir}/${target}.res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${dir}/${target}.res.o)
endfunction()
