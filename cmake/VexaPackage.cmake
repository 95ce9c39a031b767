# What a user takes away: the install tree (dist/win32, dist/linux) with the
# library, its headers, the sample plug-ins and host, the CMake package
# (lib/cmake/VexaEncMgr), natively pkg-config files, the SDK's page and an
# example project; and the archive that cpack makes of it.
include(CMakePackageConfigHelpers)

set(VEXA_INSTALL_RUNTIME_DIR .)
set(VEXA_INSTALL_PLUGIN_DIR PlugIns)
set(VEXA_INSTALL_CMAKE_DIR lib/cmake/VexaEncMgr)

install(TARGETS Vexa_EncMgr Vexa_Log vexa_plugin_api EXPORT VexaEncMgrTargets
        RUNTIME DESTINATION ${VEXA_INSTALL_RUNTIME_DIR}
        LIBRARY DESTINATION ${VEXA_INSTALL_RUNTIME_DIR}
        ARCHIVE DESTINATION lib)
install(FILES common/VexaTypes.h EncMgr/Vexa_EncMgr.h EncMgr/plugins/VexaPlugin.h EncMgr/plugins/VexaPluginLog.h
              VexaLog/Vexa_Log.h
        DESTINATION include)
if(WIN32)
  install(FILES EncMgr/Vexa_EncMgr.def DESTINATION lib)
endif()

# The CMake package.
install(EXPORT VexaEncMgrTargets NAMESPACE VexaEncMgr:: DESTINATION ${VEXA_INSTALL_CMAKE_DIR})
configure_package_config_file(cmake/VexaEncMgrConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/VexaEncMgrConfig.cmake
  INSTALL_DESTINATION ${VEXA_INSTALL_CMAKE_DIR}
  PATH_VARS VEXA_INSTALL_RUNTIME_DIR VEXA_INSTALL_PLUGIN_DIR)
# SameMajorVersion; the file also refuses a project of another pointer size.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/VexaEncMgrConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/VexaEncMgrConfig.cmake
              ${CMAKE_BINARY_DIR}/package/VexaEncMgrConfigVersion.cmake
              cmake/VexaAddPlugin.cmake cmake/VexaVersionInfo.cmake cmake/VexaVersion.rc.in
        DESTINATION ${VEXA_INSTALL_CMAKE_DIR})
if(WIN32)
  # The cross toolchain an outside project builds with (--toolchain).
  install(FILES cmake/mingw-i686-posix.cmake DESTINATION ${VEXA_INSTALL_CMAKE_DIR})
else()
  configure_file(cmake/vexa-encmgr.pc.in ${CMAKE_BINARY_DIR}/package/vexa-encmgr.pc @ONLY)
  configure_file(cmake/vexa-plugin.pc.in ${CMAKE_BINARY_DIR}/package/vexa-plugin.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/vexa-encmgr.pc ${CMAKE_BINARY_DIR}/package/vexa-plugin.pc
          DESTINATION lib/pkgconfig)
endif()

# The outside example (a host and a plug-in, built only against this
# package), as the plug-in author's page starts from it.
install(DIRECTORY tests/sdk/outside/ DESTINATION examples/pcm8)

# Pages made from the README's sections at configure time: the SDK's page
# (the sections for hosts, plug-in authors and the licences) and
# licenses/README.md (the licence table: which module carries what).
file(READ ${CMAKE_SOURCE_DIR}/README.md _vexa_readme)
function(_vexa_readme_page out title)
  set(page "${title}\n")
  foreach(section IN LISTS ARGN)
    string(FIND "${_vexa_readme}" "\n## ${section}\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "README.md has no section \"## ${section}\" for ${out}")
    endif()
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${_vexa_readme}" ${at} -1 rest)
    string(LENGTH "## ${section}" skip)
    string(SUBSTRING "${rest}" ${skip} -1 after)
    string(FIND "${after}" "\n## " end)
    if(end GREATER_EQUAL 0)
      math(EXPR end "${end} + ${skip} + 1")
      string(SUBSTRING "${rest}" 0 ${end} rest)
    endif()
    string(APPEND page "\n${rest}")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/package/${out}.new "${page}")
  configure_file(${CMAKE_BINARY_DIR}/package/${out}.new ${CMAKE_BINARY_DIR}/package/${out} COPYONLY)
endfunction()
_vexa_readme_page(README.md "# Vexa encoding manager ${PROJECT_VERSION}: host and plug-in SDK"
  "Using the library from a host"
  "The log"
  "Writing a plug-in"
  "A plug-in from an empty folder"
  "Licences")
_vexa_readme_page(licenses-README.md
  "# Vexa encoding manager ${PROJECT_VERSION}: what each module carries, and under which licences"
  "Licences")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md LICENSE DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/package/licenses-README.md DESTINATION licenses RENAME README.md)
# The pages the SDK's page points at: the tools' manuals, the plug-ins'
# formats and the SDK's own (building by hand stays with the source).
install(FILES docs/qzenc.md docs/qzcheck.md docs/formats.md docs/sdk.md DESTINATION docs)

# Licence texts: the project's licenses/ folder, when there is one.
if(EXISTS ${CMAKE_SOURCE_DIR}/licenses)
  install(DIRECTORY licenses/ DESTINATION licenses)
endif()
if(MINGW)
  # Every 32-bit module links the MinGW-w64 runtime statically (winpthreads
  # among it, whose licence asks for its notice): Debian's copyright file of
  # mingw-w64 holds the notices and licence texts.
  foreach(doc mingw-w64-common mingw-w64-i686-dev)
    if(EXISTS /usr/share/doc/${doc}/copyright)
      install(FILES /usr/share/doc/${doc}/copyright DESTINATION licenses/mingw-w64)
      break()
    endif()
  endforeach()
endif()

# cpack: Vexa_EncMgr-<version>-win32.zip (natively -linux.tar.gz) of the
# install tree. Licence texts placed straight into the dist tree's
# licenses/ folder (VEXA_DIST_LICENSES_DIR) are merged into the archive too.
if(WIN32)
  set(_vexa_platform win32)
  set(CPACK_GENERATOR ZIP)
else()
  set(_vexa_platform linux)
  set(CPACK_GENERATOR TGZ)
endif()
set(VEXA_DIST_LICENSES_DIR ${CMAKE_SOURCE_DIR}/dist/${_vexa_platform}/licenses CACHE PATH
    "Licence texts placed into the dist tree, merged into the cpack archive")
set(CPACK_PACKAGE_NAME Vexa_EncMgr)
set(CPACK_PACKAGE_VENDOR "${VEXA_COMPANY}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VEXA_PRODUCT_NAME}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Vexa_EncMgr-${PROJECT_VERSION}-${_vexa_platform})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The archive lands in the build tree, whatever folder cpack runs in.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_SOURCE_GENERATOR "")
configure_file(cmake/VexaPackageLicenses.cmake.in ${CMAKE_BINARY_DIR}/package/VexaPackageLicenses.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package/VexaPackageLicenses.cmake)
include(CPack)
