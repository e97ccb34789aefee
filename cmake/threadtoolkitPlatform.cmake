# What threadtoolkit needs of the compiler, checked before anything is built:
# C++20 or later, from g++ 12 or later or clang 14 or later (Apple's clang
# included), at a level the compiler offers. Each failure is one sentence
# saying what to change. The
# installed headers check the same at their first include (rtl/Version.h).

# The language level: 20 unless the user chose a later one. In a project
# that includes this one, its own choice stands; the targets ask for C++20
# through their compile features, which raise a lower level for them.
if(NOT DEFINED CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 20)
elseif(PROJECT_IS_TOP_LEVEL AND (CMAKE_CXX_STANDARD EQUAL 98 OR CMAKE_CXX_STANDARD LESS 20))
  message(FATAL_ERROR "threadtoolkit needs C++20 or later, and CMAKE_CXX_STANDARD is ${CMAKE_CXX_STANDARD}: "
                      "leave it unset (20) or set 20 or later.")
endif()

set(THREADTOOLKIT_COMPILER_OK FALSE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  set(THREADTOOLKIT_COMPILER_OK TRUE)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(Clang|AppleClang)$" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 14)
  set(THREADTOOLKIT_COMPILER_OK TRUE)
endif()
if(NOT THREADTOOLKIT_COMPILER_OK)
  message(FATAL_ERROR "threadtoolkit builds with g++ 12 or later or clang 14 or later, "
                      "not with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (set CMAKE_CXX_COMPILER).")
endif()

# A level the compiler does not offer (or CMake does not know) would fail
# later, inside CMake's own checks, with no word of what to change.
if(NOT "cxx_std_${CMAKE_CXX_STANDARD}" IN_LIST CMAKE_CXX_COMPILE_FEATURES)
  set(_threadtoolkit_levels "")
  foreach(_threadtoolkit_feature IN LISTS CMAKE_CXX_COMPILE_FEATURES)
    if(_threadtoolkit_feature MATCHES "^cxx_std_([0-9]+)$" AND CMAKE_MATCH_1 GREATER_EQUAL 20 AND NOT CMAKE_MATCH_1 EQUAL 98)
      list(APPEND _threadtoolkit_levels ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN _threadtoolkit_levels " or " _threadtoolkit_levels)
  message(FATAL_ERROR "threadtoolkit: CMAKE_CXX_STANDARD is ${CMAKE_CXX_STANDARD}, which "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} does not offer: set ${_threadtoolkit_levels} "
                      "(or leave it unset, 20), or take a compiler that has it (CMAKE_CXX_COMPILER).")
endif()
