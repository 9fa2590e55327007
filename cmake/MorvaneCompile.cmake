# Warnings, sanitizers and the helpers every component's CMakeLists.txt uses.

# With ccache installed, sources that another build directory or work tree has already
# compiled with the same flags come from its cache. Paths below the source tree are hashed
# relative to it, so work trees of one repository share their objects (their debug
# information may then name the other tree's directory).
option(MORVANE_CCACHE "Compile through ccache when it is installed" ON)
find_program(MORVANE_CCACHE_PROGRAM ccache)
if(MORVANE_CCACHE AND MORVANE_CCACHE_PROGRAM)
  set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${MORVANE_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

add_compile_options(-Wall -Wextra)
if(MORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(MORVANE_SANITIZE)
  # -O0 keeps sanitizer builds of the coroutine-heavy sources fast to compile.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0 -g)
  # Undefined behaviour stops the program at a trap instruction instead of calling the
  # diagnostics runtime. Those calls each carry a source location and type descriptor, and
  # AddressSanitizer pads every one of them as a global: some two million in a test
  # program, registered, poisoned and scanned for leaks at every start. A trap is reported
  # by AddressSanitizer's signal handler (handle_sigill=1) with its stack. In this mode g++
  # has no check of an object's dynamic type (vptr); the other checks all stay.
  add_compile_options(-fsanitize-undefined-trap-on-error)
  add_link_options(-fsanitize=address,undefined)
  # Every test case runs in a process of its own. As position-independent executables
  # the instrumented programs spend much of their start-up applying relocations; linked at
  # fixed addresses they have next to none. Release builds stay PIE.
  add_link_options(-no-pie)
endif()

# The libFuzzer build (fuzz/run.sh) is a clang build of its own: every library gets the
# fuzzer's coverage instrumentation beside AddressSanitizer and UndefinedBehaviorSanitizer,
# optimised a little, since the fuzzer's speed is what it finds things with.
if(MORVANE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR MORVANE_SANITIZE)
    message(FATAL_ERROR "MORVANE_BUILD_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-16) and MORVANE_SANITIZE=OFF")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined)
  # clang 16 announces an older concepts level than libstdc++ 12's <expected> asks for.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# Record test suites are compiled in batches of this many files (0: a whole suite in
# one file, which shows at once any two files of a suite that clash). A batch costs some
# 50 s of compiling (-O0, sanitizers) before its first file and 2 to 5 s a file after it,
# so a whole suite is one file: the transaction suite's 9 files take 83 s so, 126 s in
# batches of six; the data pipeline's 24 take 158 s (3.6 GB) in place of some 270 s.
option(MORVANE_UNITY_TESTS "Compile the record test suites as unity batches" ON)
set(MORVANE_UNITY_BATCH 0 CACHE STRING "Test files per unity batch")

# Component libraries are compiled in batches of this many files as well. A library's
# files include the same coroutine, Asio and record headers and emit the same inline
# functions, which a batch parses and emits once: in batches of 16 the daemon's 107 files
# take some 380 s of CPU (-O0, sanitizers) in place of 880 s file by file, the data
# pipeline's 46 files 150 s in place of 380 s. Names at namespace scope in a component's
# files must therefore be distinct across the component (the daemon's also compile as one
# unit).
option(MORVANE_UNITY_LIBRARIES "Compile the component libraries as unity batches" ON)
set(MORVANE_UNITY_LIBRARY_BATCH 16 CACHE STRING "Library files per unity batch (0: a whole component in one file)")

# Marks `target` for unity batches of `batch` files. Within a batch every source but the
# batch's own file is an included one, so types of an unnamed namespace held in a coroutine
# frame look to g++ like a header's types with no linkage; the warning says nothing here.
function(morvane_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(morvane_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${parent}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child})
    endif()
  endforeach()
endfunction()

# morvane_component(NAME <lib> [DEPS ...] [PRIVATE_DEPS ...] [INTERNAL_HEADERS ...])
# Builds every .cpp under the calling folder (recursively, except bin/) into one
# static library whose public headers sit beside the sources, included as
# "<component folder>/<header>". INTERNAL_HEADERS (paths relative to the folder) are
# headers only the record libraries' own sources include; an installed component
# (cmake/MorvaneInstall.cmake) leaves them out.
function(morvane_component)
  cmake_parse_arguments(C "" "NAME" "DEPS;PRIVATE_DEPS;INTERNAL_HEADERS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/bin/")
  add_library(${C_NAME} STATIC ${sources})
  target_include_directories(${C_NAME} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                              $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  set_target_properties(${C_NAME} PROPERTIES MORVANE_HEADER_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                                             MORVANE_INTERNAL_HEADERS "${C_INTERNAL_HEADERS}")
  set_property(GLOBAL APPEND PROPERTY MORVANE_COMPONENTS ${C_NAME})
  if(MORVANE_UNITY_LIBRARIES)
    morvane_unity(${C_NAME} ${MORVANE_UNITY_LIBRARY_BATCH})
  endif()
endfunction()

# morvane_component_tests(NAME <test exe> [UNITY [BATCH <files>]] [HOSTD] [COST <seconds>] DEPS ...)
# One test executable per component, built from every *_test.cpp in the folder.
# HOSTD: the tests start the daemon's executable, named to them in MORVANE_HOSTD_EXE;
# only such suites wait for it to be built.
# UNITY compiles the test files in batches (see MORVANE_UNITY_TESTS): the record test
# suites spend most of their compile time emitting the same special members of the
# same record types in every file, which a batch emits once. Names at namespace scope
# in such a folder's files must therefore be distinct across the folder. BATCH sets the
# files per batch of this suite in place of MORVANE_UNITY_BATCH. COST is about how long one
# of its tests takes: ctest starts the costliest tests first, so that a run without timings
# of its own (a fresh build) does not end on a long test started last.
# The flood tests, as a googletest filter (see morvane_component_tests), and the tests that
# need the packet-filter rules of a network to themselves: a daemon started by any other
# test removes the rules of killed daemons that they leave on purpose, and ends what
# listens behind them.
set(MORVANE_FLOOD_TESTS "*Flood*:*FillingTheAuthPort*:*KilledDaemon*:BuilderRun.ADaemonKilled*")

function(morvane_component_tests)
  cmake_parse_arguments(T "UNITY;HOSTD" "NAME;BATCH;COST" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  add_executable(${T_NAME} ${sources})
  if(T_UNITY AND MORVANE_UNITY_TESTS)
    if(NOT DEFINED T_BATCH)
      set(T_BATCH ${MORVANE_UNITY_BATCH})
    endif()
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${T_BATCH})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock morvane_test_main)
  target_compile_definitions(${T_NAME} PRIVATE
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Each test is labelled with its suite's executable (ctest -L <name>). The daemon's lock
  # files go to one directory of the build's, not to the home of the user running the tests.
  set(properties LABELS ${T_NAME} ENVIRONMENT_MODIFICATION "MORVANE_LOCK_DIR=set:${PROJECT_BINARY_DIR}/test-locks")
  if(DEFINED T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(T_HOSTD)
    list(APPEND properties ENVIRONMENT "MORVANE_HOSTD_EXE=$<TARGET_FILE:morvane-hostd>")
    add_dependencies(${T_NAME} morvane-hostd)
  endif()
  # Tests of suites named Podman* each start a podman engine of their own (tests/support/
  # podman.hpp), so they run side by side with every other test. A flood test measures
  # whether the daemon keeps up with another party's connections: it runs alone, so that
  # what it judges is the daemon and not the tests beside it, and in a network of its own,
  # so that its connections fill no table of the machine's (tests/support/test_main.cpp).
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${MORVANE_FLOOD_TESTS}"
                       PROPERTIES ${properties})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${MORVANE_FLOOD_TESTS}"
                       TEST_LIST ${T_NAME}_FLOOD_TESTS EXTRA_ARGS --private-network
                       PROPERTIES ${properties} RUN_SERIAL TRUE)
endfunction()
