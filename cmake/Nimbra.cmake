# Helpers shared by every package.
#
#   nimbra_library(<name> SOURCES a.cpp b.cpp DEPS other_target ...)
#     a static library target named nimbra_<name>, with the repository root on
#     its include path, so headers are included as "common/pool/pool.h".
#   nimbra_test(<name> SOURCES x_test.cpp DEPS nimbra_<pkg> ...)
#     a GoogleTest executable registered with CTest.

function(nimbra_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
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
  target_precompile_headers(${target} REUSE_FROM nimbra_asio_pch_anchor)
endfunction()
