# The file suffix of the other system's leaves: a folder's thing_linux.cc and thing_windows.cc
# are the two halves of one seam, and each build takes its own.
if(WIN32)
  set(PELMOR_OTHER_SYSTEM linux)
else()
  set(PELMOR_OTHER_SYSTEM windows)
endif()

# One library per folder: every .cc in the folder except tests, fuzz targets, programs and the
# other system's leaves.
# pelmor_library(<name> [DEPS <targets>...])
function(pelmor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
  list(FILTER sources EXCLUDE REGEX "_${PELMOR_OTHER_SYSTEM}\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder of headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The folder's unit tests: every *_test.cc in the folder, one binary, each test its own CTest case.
# pelmor_tests(<name> [DEPS <targets>...] [LABELS <labels>...] [PEER <gtest patterns>...]
#              [PEER_LOCK <name>] [LOCK <name>] [TIMEOUT <s>] [GUEST] [COST <s>]
#              [WINDOWS_ONLY <gtest patterns>...] [WINDOWS_DEPS <targets>...])
# PEER names the tests that talk to real peers (see pelmor_discover_tests). The label `threaded`
# marks the folders whose code runs threads: CI runs their tests under ThreadSanitizer.
# WINDOWS_ONLY names the tests of the Windows build that Wine cannot run (AF_UNIX sockets, ICU,
# symbolic links): they are built, left out of the Wine run, and listed by name in the README's
# Windows section as checked on Windows 10/11.
# WINDOWS_DEPS are the targets the Windows test binary links instead of DEPS: those of a
# Windows-untested folder's own Windows tests (below), or a folder's DEPS less the Linux-only
# test libraries (the guest agent's fakes), whose cases are in its *_linux_test.cc files.
# LOCK names a machine-wide thing that every test of the binary holds, as PEER_LOCK does for the
# peer tests (a named mutex of the session, one desktop): no two of them run at once.
# GUEST and COST: see pelmor_discover_tests.
function(pelmor_tests name)
  cmake_parse_arguments(ARG "GUEST" "PEER_LOCK;LOCK;TIMEOUT;COST"
                        "DEPS;LABELS;PEER;WINDOWS_ONLY;WINDOWS_DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER tests EXCLUDE REGEX "_${PELMOR_OTHER_SYSTEM}_test\\.cc$")
  # A Windows folder whose test binary needs what the Windows build lacks (the guest agent's
  # fakes, Linux fixtures) builds its library and the tests of its Win32 leaves
  # (*_windows_test.cc, linked with WINDOWS_DEPS) only; its other tests run in the Linux suite.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(WIN32 AND folder IN_LIST pelmor_windows_untested_folders)
    list(FILTER tests INCLUDE REGEX "_windows_test\\.cc$")
    set(ARG_DEPS ${ARG_WINDOWS_DEPS})
  elseif(WIN32 AND ARG_WINDOWS_DEPS)
    set(ARG_DEPS ${ARG_WINDOWS_DEPS})
  endif()
  if(NOT tests)
    return()
  endif()
  pelmor_refuse_testless_test_files(${tests})
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # A product symbol defined only in a test file fails the build (scripts/check-test-objects).
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E env PELMOR_NM=${CMAKE_NM}
                             ${PROJECT_SOURCE_DIR}/scripts/check-test-objects
                             "$<TARGET_OBJECTS:${name}>"
                     COMMAND_EXPAND_LISTS VERBATIM)
  set(skipped "")
  if(WIN32)
    set(skipped ${ARG_WINDOWS_ONLY})
  endif()
  set(guest "")
  if(ARG_GUEST)
    set(guest GUEST)
  endif()
  pelmor_discover_tests(${name} LABELS ${ARG_LABELS} PEER ${ARG_PEER} SKIP ${skipped}
                        PEER_LOCK "${ARG_PEER_LOCK}" LOCK "${ARG_LOCK}" TIMEOUT "${ARG_TIMEOUT}"
                        COST "${ARG_COST}" ${guest})
  # pelmor_tests_<label> builds the test binaries of a label (CI builds pelmor_tests_threaded
  # under ThreadSanitizer and nothing else).
  foreach(label ${ARG_LABELS})
    if(NOT TARGET pelmor_tests_${label})
      add_custom_target(pelmor_tests_${label})
    endif()
    add_dependencies(pelmor_tests_${label} ${name})
  endforeach()
endfunction()

# Each test of a GoogleTest binary becomes its own CTest case, listed when CTest runs.
# pelmor_discover_tests(<target> [LABELS <labels>...] [PEER <gtest patterns>...] [TIMEOUT <s>]
#                       [PEER_LOCK <name>] [LOCK <name>] [GUEST] [COST <s>]
#                       [SHARED <gtest patterns>...])
# Tests matching a PEER pattern (GoogleTest filter syntax, `*` for all) run against real peers
# (programs, root, QEMU, namespaces) and get the label `peer` beside LABELS, so that
# `ctest -L peer` runs exactly them and `ctest -LE peer` the hermetic rest.
# SKIP names tests that this build does not run at all. PEER_LOCK names a machine-wide thing the
# peer tests share (CTest's RESOURCE_LOCK): no two tests holding the same name run at once; LOCK
# one that every test shares (the peer tests too, unless PEER_LOCK names theirs).
# GUEST says that each test boots a guest under TCG, itself or through the agent it runs: its two
# virtual CPUs are two busy host threads while it boots (a booting guest was measured at about
# 1.4 cores), so the test counts as two of `ctest -j`'s slots. A full run then boots at most one
# guest per two cores, and the hermetic tests fill the slots the guests leave.
# COST is the seconds one test of the binary takes on a loaded machine. CTest starts the costliest
# tests first, by the times it recorded in its last run; a fresh clone has none, and without COST
# it would start the longest guests last and end the run on them alone. Peer tests without COST
# still start before the hermetic rest.
# SHARED names peer tests that run together in one process, as one CTest case named
# `<suite>/shared` (the suite of the first pattern), so that they share what their fixture sets
# up once per process: the image tests' guest, booted once for the cases that leave it as the
# others would find it fresh. TIMEOUT and COST then apply to that one case.
function(pelmor_discover_tests target)
  cmake_parse_arguments(ARG "GUEST" "TIMEOUT;PEER_LOCK;LOCK;COST" "LABELS;PEER;SKIP;SHARED"
                        ${ARGN})
  if(NOT ARG_PEER_LOCK)
    set(ARG_PEER_LOCK "${ARG_LOCK}")
  endif()
  set(slots 1)
  if(ARG_GUEST)
    set(slots 2)
  endif()
  list(JOIN ARG_PEER ":" peer_filter)
  list(JOIN ARG_SHARED ":" shared_filter)
  set(excluded ${ARG_PEER} ${ARG_SKIP} ${ARG_SHARED})
  list(JOIN excluded ":" excluded)
  if(NOT peer_filter STREQUAL "*")
    set(filter "")
    if(excluded)
      set(filter "-${excluded}")
    endif()
    pelmor_discover_some_tests(${target} ${target}_tests "${filter}" "${ARG_TIMEOUT}"
                               "${ARG_LOCK}" "${slots}" "${ARG_COST}" ${ARG_LABELS})
  endif()
  # The peers (programs, root, namespaces, the zone files) are the build machine's, which a
  # Windows program under Wine does not reach: the Linux suite runs these tests.
  if(peer_filter AND NOT WIN32)
    set(cost "${ARG_COST}")
    if(NOT cost)
      set(cost 1)
    endif()
    if(shared_filter)
      string(APPEND peer_filter "-${shared_filter}")
    endif()
    pelmor_discover_some_tests(${target} ${target}_peer_tests "${peer_filter}" "${ARG_TIMEOUT}"
                               "${ARG_PEER_LOCK}" "${slots}" "${cost}" ${ARG_LABELS} peer)
  endif()
  if(shared_filter AND NOT WIN32)
    list(GET ARG_SHARED 0 first)
    string(REGEX REPLACE "\\..*" "" suite "${first}")
    set(shared "${suite}/shared")
    add_test(NAME ${shared} COMMAND ${target} --gtest_filter=${shared_filter})
    set_tests_properties(${shared} PROPERTIES LABELS "${ARG_LABELS};peer"
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(ARG_TIMEOUT)
      set_tests_properties(${shared} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_PEER_LOCK)
      set_tests_properties(${shared} PROPERTIES RESOURCE_LOCK ${ARG_PEER_LOCK})
    endif()
    if(NOT slots EQUAL 1)
      set_tests_properties(${shared} PROPERTIES PROCESSORS ${slots})
    endif()
    if(ARG_COST)
      set_tests_properties(${shared} PROPERTIES COST ${ARG_COST})
    endif()
  endif()
endfunction()

# The tests of `target` that `filter` selects (all when empty), listed in the variable `list` when
# CTest reads the tests, then given `timeout`, the resource `lock` (none when empty), the number
# of `ctest -j` slots each takes, their `cost` (none when empty) and the labels.
# gtest_discover_tests splits every property value on ";", so a list of labels cannot pass
# through it: a test include file that CTest reads after the discovered tests sets them.
function(pelmor_discover_some_tests target list filter timeout lock slots cost)
  set(options DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${list})
  if(filter)
    list(APPEND options TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target} ${options})
  set(props "")
  # On Windows every test runs under Wine on the build machine.
  if(WIN32)
    list(APPEND ARGN wine)
  endif()
  if(timeout)
    string(APPEND props " TIMEOUT ${timeout}")
  endif()
  if(lock)
    string(APPEND props " RESOURCE_LOCK ${lock}")
  endif()
  if(ARGN)
    string(APPEND props " LABELS \"${ARGN}\"")
  endif()
  if(NOT slots EQUAL 1)
    string(APPEND props " PROCESSORS ${slots}")
  endif()
  if(cost)
    string(APPEND props " COST ${cost}")
  endif()
  if(props)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake")
    file(WRITE "${file}" "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endif()
endfunction()

# A *_test.cc holds tests and nothing the product needs: the library glob leaves such files out,
# so production code put in one would link only into the test binary. A file without a single
# test fails the configure step; one that defines a symbol of ours outside an anonymous namespace
# fails the build of its test binary (the POST_BUILD step above).
function(pelmor_refuse_testless_test_files)
  foreach(file ${ARGN})
    file(STRINGS ${file} cases REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    if(NOT cases)
      message(FATAL_ERROR "${file} defines no test: production code belongs in a file without "
                          "the _test suffix")
    endif()
  endforeach()
endfunction()

# A fuzz target (LLVMFuzzerTestOneInput in <source>). With PELMOR_FUZZ and clang it is a libFuzzer
# binary; otherwise the target runs in CTest through testing/fuzz/driver_main.cc over the seed
# files and a fixed number of their mutations, under whatever sanitizers the build has.
# pelmor_fuzz(<name> SOURCE <file> DEPS <targets>... SEEDS <files>... [ITERATIONS <n>])
function(pelmor_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;ITERATIONS" "DEPS;SEEDS" ${ARGN})
  if(NOT ARG_ITERATIONS)
    set(ARG_ITERATIONS 50000)
  endif()
  if(PELMOR_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    add_executable(${name} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/testing/fuzz/driver_main.cc)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_test(NAME ${name} COMMAND ${name} ${ARG_ITERATIONS} ${ARG_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# The folders' dependencies as CMake has them, for scripts/architecture-deps, which checks the
# "depends on" column of ARCHITECTURE.md against them (CTest case architecture_deps). One line per
# folder: the folder, a tab, its libraries and programs (pelmor-*; test, benchmark and fuzz
# binaries are left out), a tab, the targets they link directly; lists separated by spaces.
function(pelmor_write_folder_deps)
  set(lines "")
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    set(kept "")
    set(deps "")
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      elseif(type STREQUAL "STATIC_LIBRARY" OR target MATCHES "^pelmor-")
        get_target_property(links ${target} LINK_LIBRARIES)
      else()
        continue()
      endif()
      list(APPEND kept ${target})
      if(links)
        list(APPEND deps ${links})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
    list(JOIN kept " " kept)
    list(JOIN deps " " deps)
    string(APPEND lines "${relative}/\t${kept}\t${deps}\n")
  endwhile()
  set(file ${PROJECT_BINARY_DIR}/folder-deps.tsv)
  file(WRITE ${file} "${lines}")
  add_test(NAME architecture_deps
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/architecture-deps ${file}
                   ${PROJECT_SOURCE_DIR}/ARCHITECTURE.md)
endfunction()
if(NOT WIN32)  # the Windows build has only some of the folders
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmor_write_folder_deps)
endif()

# Files carried inside a library: every file of `folder` becomes one entry {name, bytes} of the
# function `function` (namespace `namespace`), in name order, declared by the folder's own header
# as `std::span<const pelmor::base::EmbeddedFile> function()`. Editing a file reconfigures.
# pelmor_embed_folder(<target> <folder> <namespace> <function>)
function(pelmor_embed_folder target folder namespace function)
  file(GLOB files CONFIGURE_DEPENDS ${folder}/*)
  list(SORT files)
  # The bytes are read here, at configure time: an edited file must configure again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${function}.cc)
  set(body "// Generated from ${folder}; do not edit.\n#include <array>\n#include <span>\n\n")
  string(APPEND body "#include \"base/embedded_file.h\"\n\nnamespace ${namespace} {\nnamespace {\n\n")
  set(entries "")
  set(index 0)
  foreach(path ${files})
    get_filename_component(name ${path} NAME)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "constexpr char kFile${index}[] = {${bytes}'\\0'};\n")
    string(APPEND entries "    pelmor::base::EmbeddedFile{\"${name}\", {kFile${index}, sizeof kFile${index} - 1}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "\nconstexpr std::array<pelmor::base::EmbeddedFile, ${index}> kFiles{{\n${entries}}};\n\n")
  string(APPEND body "}  // namespace\n\nstd::span<const pelmor::base::EmbeddedFile> ${function}() { return kFiles; }\n\n")
  string(APPEND body "}  // namespace ${namespace}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
