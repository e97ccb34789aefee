# Installation and export of the libraries other programs use: the headers
# (under include/threadtoolkit/, with their rtl/ and toolkit/ prefixes), the
# rtl and toolkit libraries (static, or shared with BUILD_SHARED_LIBS), a
# CMake package with the components rtl and toolkit (threadtoolkit::rtl,
# threadtoolkit::toolkit) and a pkg-config file. Included from the
# top-level CMakeLists.txt once both targets exist. The test variants of the
# libraries, rtl's engine (platform/rtl/engine) and its test hooks
# (platform/rtl/testing) are never installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed libraries get names that cannot clash with other libraries in a
# shared prefix; the targets keep their short names. A shared library's
# SONAME carries the part of the version that keeps its interface: the
# major version, and while that is 0 the minor one too.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(THREADTOOLKIT_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
else()
  set(THREADTOOLKIT_SOVERSION "${PROJECT_VERSION_MAJOR}")
endif()
foreach(target rtl toolkit)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME threadtoolkit-${target}
    EXPORT_NAME ${target}
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${THREADTOOLKIT_SOVERSION}")
endforeach()
# The toolkit finds its rtl beside it wherever the prefix is moved.
if(APPLE)
  set_target_properties(toolkit PROPERTIES INSTALL_RPATH "@loader_path")
elseif(UNIX)
  set_target_properties(toolkit PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

if(NOT THREADTOOLKIT_INSTALL)
  return()
endif()

set(THREADTOOLKIT_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/threadtoolkit"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

# One include root for the package, so that its generic folder names (rtl/,
# toolkit/) never land at the root of a shared prefix: consumers still write
# #include "toolkit/uSimpleThread.h", as the targets point there.
set(THREADTOOLKIT_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/threadtoolkit")

install(TARGETS rtl toolkit
  EXPORT threadtoolkitTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  INCLUDES DESTINATION "${THREADTOOLKIT_INCLUDE_DIR}")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/platform/rtl/include/rtl" "${PROJECT_SOURCE_DIR}/toolkit/include/toolkit"
  DESTINATION "${THREADTOOLKIT_INCLUDE_DIR}"
  FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/generated/rtl/include/rtl/Version.h" DESTINATION "${THREADTOOLKIT_INCLUDE_DIR}/rtl")

install(EXPORT threadtoolkitTargets
  NAMESPACE threadtoolkit::
  DESTINATION "${THREADTOOLKIT_CMAKE_DIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/threadtoolkitConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/threadtoolkitConfig.cmake"
  INSTALL_DESTINATION "${THREADTOOLKIT_CMAKE_DIR}")
# 0.x: only the same minor version is compatible.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/threadtoolkitConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/threadtoolkitConfig.cmake" "${PROJECT_BINARY_DIR}/threadtoolkitConfigVersion.cmake"
  DESTINATION "${THREADTOOLKIT_CMAKE_DIR}")

# pkg-config, for builds that do not use CMake. The libraries may be static,
# so the thread library belongs in Libs, not Libs.private. The prefix is
# taken from where the file lies, so that `cmake --install --prefix DIR`
# works too.
file(RELATIVE_PATH THREADTOOLKIT_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" THREADTOOLKIT_PC_UP "${THREADTOOLKIT_PC_UP}")
foreach(kind INCLUDE LIB)
  if(kind STREQUAL "INCLUDE")
    set(dir "${THREADTOOLKIT_INCLUDE_DIR}")
  else()
    set(dir "${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${dir}")
    set(THREADTOOLKIT_PC_${kind}DIR "${dir}")
  else()
    set(THREADTOOLKIT_PC_${kind}DIR "\${prefix}/${dir}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/threadtoolkit.pc.in" "${PROJECT_BINARY_DIR}/threadtoolkit.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/threadtoolkit.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
