# The Windows build's libraries: those cross-built from Debian's sources into the deps cache
# (OpenSSL, libcurl, zstd, c-ares, GoogleTest), Boost's and fmt's headers from Debian's packages,
# Boost.URL compiled in, and Wine to run the tests.

# The cached libraries, built on the first configure (scripts/build-windows-deps).
if(NOT PELMOR_WINDOWS_DEPS)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps
                  OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0 OR NOT IS_DIRECTORY "${deps}")
    message(FATAL_ERROR "scripts/build-windows-deps failed")
  endif()
  set(PELMOR_WINDOWS_DEPS "${deps}" CACHE PATH "The Windows libraries (scripts/build-windows-deps)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${PELMOR_WINDOWS_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${PELMOR_WINDOWS_DEPS})

# Boost's, fmt's and stb's headers through a folder that holds only them: the build machine's
# /usr/include, whose glibc headers would shadow mingw's, is never on the include path.
set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost fmt stb)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR
            "/usr/include/${dir} is missing (Debian's libboost1.81-dev, libfmt-dev, libstb-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(pelmor_host_headers INTERFACE)
target_include_directories(pelmor_host_headers SYSTEM INTERFACE ${host_headers})
# Winsock 2 before windows.h everywhere, Unicode names, Windows 10 as the oldest system.
target_compile_definitions(pelmor_host_headers INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE
                           _UNICODE _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)

add_library(fmt_header_only INTERFACE)
target_link_libraries(fmt_header_only INTERFACE pelmor_host_headers)
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_header_only)

add_library(pelmor_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cc)
target_link_libraries(pelmor_boost_url PUBLIC pelmor_host_headers ws2_32 mswsock)
target_compile_definitions(pelmor_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS pelmor_boost_url)
add_library(Boost::headers ALIAS pelmor_host_headers)

set(OPENSSL_ROOT_DIR ${PELMOR_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
find_package(CURL REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(Threads REQUIRED)

# Every program and test runs under Wine on the build machine (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run --prefix
    ${PROJECT_BINARY_DIR}/wine-prefix)

# A Windows program's icon and manifest (comctl32 v6, asInvoker, per-monitor DPI awareness).
# pelmor_program_resources(<target>)
function(pelmor_program_resources target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/windows/program.rc)
endfunction()

# A child program that a folder's Windows tests start, built beside their binary.
# pelmor_test_helper(<name> <source> TESTS <test binary> DEPS <targets>...)
function(pelmor_test_helper name source)
  cmake_parse_arguments(ARG "" "TESTS" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  pelmor_program_resources(${name})
  add_dependencies(${ARG_TESTS} ${name})
endfunction()

# A Windows test binary whose test owns what is the machine's (the data folder, service names,
# named objects), run in a Wine prefix of its own with its server started afresh, so that nothing
# of an earlier run is found there.
# pelmor_own_prefix_test(<test name> <prefix folder> BINARY <target> SOURCE <file>
#                        PROGRAM <target it runs> DEPS <targets>...)
function(pelmor_own_prefix_test name prefix)
  cmake_parse_arguments(ARG "" "BINARY;SOURCE;PROGRAM" "DEPS" ${ARGN})
  add_executable(${ARG_BINARY} ${ARG_SOURCE})
  target_link_libraries(${ARG_BINARY} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  add_dependencies(${ARG_BINARY} ${ARG_PROGRAM})
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --prefix ${PROJECT_BINARY_DIR}/${prefix}
                   --fresh $<TARGET_FILE:${ARG_BINARY}>)
  set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT 300)
endfunction()
