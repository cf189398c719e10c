# Helpers shared by every package.
#
#   nimbra_library(<name> SOURCES a.cpp b.cpp DEPS other_target ...)
#     a static library target named nimbra_<name>, with the repository root on
#     its include path, so headers are included as "common/pool/pool.h".
#   nimbra_test(<name> SOURCES x_test.cpp DEPS nimbra_<pkg> ... [TIMEOUT s] [LABELS l ...])
#     GoogleTest cases registered with CTest, linked into the executable
#     tests_<top-level folder> (build/<dir>/testbin/<folder>/).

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

# With NIMBRA_UNITY a library's C++ sources, and each folder's tests,
# compile in batches of NIMBRA_UNITY_BATCH, one translation unit per batch:
# the headers and the templates they instantiate (Asio, coroutines, fmt) are
# compiled once per batch instead of once per file. Each batch file includes
# its sources by their path from the repository root, so the compiler cache
# still hits across clones. Sources of a batch see each other's file-local
# names; scripts/check-unity.py (CTest tree_unity) fails on a pair that could
# clash. Rename one; else put the source on NIMBRA_UNITY_SKIP below or set
# SKIP_UNITY_BUILD_INCLUSION on it.
option(NIMBRA_UNITY "Compile sources in batches (the sanitizer build of scripts/test.sh turns it on)" OFF)
set(NIMBRA_UNITY_BATCH 16 CACHE STRING "Sources per batch when NIMBRA_UNITY is on")

# Sources whose file-local helpers share a name with a neighbour's (see
# scripts/check-unity.py); they compile on their own.
set(NIMBRA_UNITY_SKIP)

# Splits the sources (paths from the repository root) into batches named
# <prefix>_<k> and records each in unity_batches.txt of the build folder,
# which scripts/check-unity.py reads (so the check runs whether or not
# NIMBRA_UNITY is on). With NIMBRA_UNITY the batch files are written into
# <dir>/unity/ and `out` gets them; else `out` is empty.
function(_nimbra_write_batches out prefix dir)
  list(LENGTH ARGN n)
  # even batches: 9 sources make two of 5 and 4, not 8 and 1
  math(EXPR count "(${n} + ${NIMBRA_UNITY_BATCH} - 1) / ${NIMBRA_UNITY_BATCH}")
  math(EXPR per "(${n} + ${count} - 1) / ${count}")
  set(batches "")
  set(head "// One translation unit for the sources below (NIMBRA_UNITY, cmake/Nimbra.cmake):\n// scripts/check-unity.py keeps their file-local names apart.\n")
  set(text "${head}")
  set(members "")
  set(k 0)
  set(i 0)
  foreach(rel ${ARGN} "")
    if(NOT rel STREQUAL "")
      string(APPEND text "#include \"${rel}\"\n")
      list(APPEND members ${rel})
      math(EXPR i "${i} + 1")
    endif()
    if(i EQUAL per OR (rel STREQUAL "" AND i GREATER 0))
      list(JOIN members " " line)
      set_property(GLOBAL APPEND_STRING PROPERTY NIMBRA_UNITY_MANIFEST "${prefix}_${k}: ${line}\n")
      if(NIMBRA_UNITY)
        set(file ${dir}/unity/${prefix}_${k}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
        list(APPEND batches ${file})
      endif()
      set(text "${head}")
      set(members "")
      set(i 0)
      math(EXPR k "${k} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# Splits sources (relative to `srcdir`, or absolute) into those a batch may
# take (`out_rel`, paths from the repository root) and the rest (`out_rest`).
function(_nimbra_unity_split out_rel out_rest srcdir)
  set(batchable "")
  set(rest "")
  foreach(src ${ARGN})
    if(src MATCHES "^\\$<")
      list(APPEND rest ${src})
      continue()
    endif()
    set(path ${src})
    if(NOT IS_ABSOLUTE ${path})
      set(path ${srcdir}/${path})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
    get_source_file_property(skip ${path} DIRECTORY ${srcdir} SKIP_UNITY_BUILD_INCLUSION)
    if(rel MATCHES "^[^.].*\\.cpp$" AND NOT skip AND NOT rel IN_LIST NIMBRA_UNITY_SKIP)
      list(APPEND batchable ${rel})
    else()
      list(APPEND rest ${path})
    endif()
  endforeach()
  set(${out_rel} ${batchable} PARENT_SCOPE)
  set(${out_rest} ${rest} PARENT_SCOPE)
endfunction()

# Replaces each library's sources by its batches, once every package has
# added its sources (target_sources() included).
function(_nimbra_batch_libraries)
  get_property(libs GLOBAL PROPERTY NIMBRA_LIBRARIES)
  foreach(lib ${libs})
    get_target_property(srcs ${lib} SOURCES)
    get_target_property(srcdir ${lib} SOURCE_DIR)
    get_target_property(bindir ${lib} BINARY_DIR)
    _nimbra_unity_split(batchable rest ${srcdir} ${srcs})
    list(LENGTH batchable n)
    if(n LESS 2)
      continue()
    endif()
    string(REGEX REPLACE "^nimbra_" "" name ${lib})
    _nimbra_write_batches(batches ${name} ${bindir} ${batchable})
    if(NIMBRA_UNITY)
      set_property(TARGET ${lib} PROPERTY SOURCES ${batches} ${rest})
      # g++ counts an included source as a header and warns about each
      # coroutine frame that holds a type of the source's anonymous namespace.
      target_compile_options(${lib} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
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
    set_target_properties(nimbra_${name} PROPERTIES NIMBRA_SOURCES "${ARG_SOURCES}")
    set_property(GLOBAL APPEND PROPERTY NIMBRA_LIBRARIES nimbra_${name})
    target_include_directories(nimbra_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(nimbra_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# A test's sources compile as an object library named <name>_test (so a
# package may add definitions or a precompiled header to it); the objects of
# every test under one top-level folder link into one executable,
# tests_<folder>, made by nimbra_fold_tests() once every package is read. One
# link per folder instead of one per test keeps sanitizer builds short. CTest
# lists each GoogleTest suite as one test (every case with
# NIMBRA_TEST_PER_CASE), with the LABELS and working directory of the
# nimbra_test() that holds it and its TIMEOUT once per case.
function(nimbra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _nimbra_sources_present(present ${ARG_SOURCES})
  if(NOT present OR NOT ARG_SOURCES)
    message(WARNING "skipping ${name}_test: sources missing")
    add_custom_target(${name}_test)
    return()
  endif()
  if(NIMBRA_UNITY)
    # compiled in the folder's batches; this target carries the settings
    add_library(${name}_test OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(${name}_test OBJECT ${ARG_SOURCES})
  endif()
  target_link_libraries(${name}_test PUBLIC ${ARG_DEPS} GTest::gtest Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" fold "${rel}")
  if(fold STREQUAL "")
    set(fold root)
  endif()
  # The suites the sources define, so the case of each lands with its group.
  set(suites "")
  set(own_program FALSE)
  foreach(src ${ARG_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    # A global test environment sets up every case of its program, so its
    # group keeps a program of its own.
    file(STRINGS ${src} env REGEX "AddGlobalTestEnvironment")
    if(env)
      set(own_program TRUE)
    endif()
    file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_][A-Za-z0-9_]*")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  # cases written per suite (parameterised ones count once), for its timeout
  foreach(suite ${suites})
    get_property(n GLOBAL PROPERTY NIMBRA_TG_${name}_CASES_${suite})
    if(NOT n)
      set(n 0)
    endif()
    math(EXPR n "${n} + 1")
    set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_CASES_${suite} ${n})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(own_program AND name MATCHES "^${fold}_")
    set(fold ${name})
  elseif(own_program)
    set(fold ${fold}_${name})
  endif()
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_SOURCES "${ARG_SOURCES}")
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_SRCDIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY NIMBRA_TEST_FOLDS ${fold})
  set_property(GLOBAL APPEND PROPERTY NIMBRA_FOLD_${fold} ${name})
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_TIMEOUT ${ARG_TIMEOUT})
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_LABELS "${ARG_LABELS}")
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set_property(GLOBAL PROPERTY NIMBRA_TG_${name}_SUITES "${suites}")
endfunction()

function(_nimbra_suite_filter out)
  set(f "")
  foreach(s ${ARGN})
    # plain and fixture cases; parameterised (Prefix/Suite.Case/N); typed (Suite/N.Case)
    list(APPEND f "${s}.*" "*/${s}.*" "${s}/*")
  endforeach()
  list(JOIN f ":" f)
  set(${out} "${f}" PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt: batches the
# libraries' sources and makes the test programs.
function(nimbra_fold_tests)
  _nimbra_batch_libraries()
  get_property(folds GLOBAL PROPERTY NIMBRA_TEST_FOLDS)
  list(REMOVE_DUPLICATES folds)
  foreach(fold ${folds})
    add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/testfold ${CMAKE_BINARY_DIR}/testbin/${fold})
  endforeach()
  get_property(manifest GLOBAL PROPERTY NIMBRA_UNITY_MANIFEST)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/unity_batches.txt CONTENT "${manifest}")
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
