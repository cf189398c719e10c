# Helpers shared by every package.
#
#   nimbra_library(<name> SOURCES a.cpp b.cpp DEPS other_target ...)
#     a static library target named nimbra_<name>, with the repository root on
#     its include path, so headers are included as "common/pool/pool.h".
#   nimbra_test(<name> SOURCES x_test.cpp DEPS nimbra_<pkg> ...)
#     a GoogleTest executable registered with CTest.

option(NIMBRA_STRICT "Fail on a package whose sources are missing (CI)" OFF)

# While several people edit the tree at once, a package may name a file that
# is not written yet; outside strict mode such a target is skipped.
function(_nimbra_sources_present out)
  set(ok TRUE)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      set(ok FALSE)
    endif()
  endforeach()
  if(NOT ok AND NIMBRA_STRICT)
    message(FATAL_ERROR "missing sources in ${CMAKE_CURRENT_SOURCE_DIR}: ${ARGN}")
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(nimbra_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _nimbra_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    message(WARNING "skipping nimbra_${name}: sources missing")
    add_library(nimbra_${name} INTERFACE)
    return()
  endif()
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(nimbra_${name} INTERFACE)
    target_include_directories(nimbra_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(nimbra_${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(nimbra_${name} STATIC ${ARG_SOURCES})
    target_include_directories(nimbra_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(nimbra_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

function(nimbra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _nimbra_sources_present(present ${ARG_SOURCES})
  if(NOT present OR NOT ARG_SOURCES)
    message(WARNING "skipping ${name}_test: sources missing")
    add_custom_target(${name}_test)
    return()
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR})
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# Coroutine-heavy targets reuse one precompiled Asio header; all targets share
# the global compile flags, which REUSE_FROM requires.
function(nimbra_use_asio_pch target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM nimbra_asio_pch_anchor)
endfunction()
