# Installation and export of the libraries other programs use: the headers
# (under their rtl/ and toolkit/ prefixes), the rtl and toolkit archives, a
# CMake package (threadtoolkit::rtl, threadtoolkit::toolkit) and a
# pkg-config file. Included from the top-level CMakeLists.txt once both
# targets exist.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What a consumer needs to compile against the headers travels with the
# targets: the language level (the headers use concepts) and, through rtl,
# the thread library.
target_compile_features(rtl PUBLIC cxx_std_20)
target_compile_features(toolkit PUBLIC cxx_std_20)

# Installed archives get names that cannot clash with other libraries in a
# shared prefix; the targets keep their short names.
set_target_properties(rtl PROPERTIES OUTPUT_NAME threadtoolkit-rtl EXPORT_NAME rtl)
set_target_properties(toolkit PROPERTIES OUTPUT_NAME threadtoolkit-toolkit EXPORT_NAME toolkit)

if(NOT THREADTOOLKIT_INSTALL)
  return()
endif()

set(THREADTOOLKIT_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/threadtoolkit"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

install(TARGETS rtl toolkit
  EXPORT threadtoolkitTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/platform/rtl/include/rtl" "${PROJECT_SOURCE_DIR}/toolkit/include/toolkit"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h")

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

# pkg-config, for builds that do not use CMake. The archives are static, so
# the thread library belongs in Libs, not Libs.private. The prefix is taken
# from where the file lies, so that `cmake --install --prefix DIR` works too.
file(RELATIVE_PATH THREADTOOLKIT_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" THREADTOOLKIT_PC_UP "${THREADTOOLKIT_PC_UP}")
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(THREADTOOLKIT_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(THREADTOOLKIT_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/threadtoolkit.pc.in" "${PROJECT_BINARY_DIR}/threadtoolkit.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/threadtoolkit.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
