# One library per folder: every .cc in the folder except tests, fuzz targets and programs.
# pelmor_library(<name> [DEPS <targets>...])
function(pelmor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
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
# pelmor_tests(<name> [DEPS <targets>...] [LABELS <labels>...])
function(pelmor_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(ARG_LABELS)
    pelmor_discovered_labels(${name} ${ARG_LABELS})
  endif()
endfunction()

# Gives every test that gtest_discover_tests found in <target> the labels. (Its PROPERTIES flatten
# a list, so two labels there would turn the second into a property name.) Call it after
# gtest_discover_tests, whose own file CTest then reads first.
# pelmor_discovered_labels(<target> <labels>...)
function(pelmor_discovered_labels target)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}"
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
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
