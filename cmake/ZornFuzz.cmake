# Fuzz targets for the parsers of outside input (host flavour, clang only).
#
#   zorn_fuzz_target(<name> SOURCES ... [LIBS ...] [CORPUS <dir>])
#
# The sources define LLVMFuzzerTestOneInput. With ZORN_FUZZ ON the target is a libFuzzer
# binary (-fsanitize=fuzzer,address,undefined) and every firmware library is built with
# coverage instrumentation; the `zorn_fuzz_targets` target builds them all. Otherwise
# the same sources are linked with a small runner that feeds every file of the seed
# corpus to LLVMFuzzerTestOneInput, registered as a test: the host and asan builds
# replay the seeds on every run and never fuzz.
#
# CORPUS defaults to the directory "Corpus/<name>" beside the calling CMakeLists.txt.

option(ZORN_FUZZ "Build the fuzz targets as libFuzzer binaries (host flavour, clang)" OFF)

if(ZORN_FUZZ)
  if(NOT ZORN_FLAVOUR STREQUAL "host" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORN_FUZZ needs the host flavour and clang++")
  endif()
  # Every library and test runs under ASan and UBSan (see ZornBuild.cmake), and all
  # code is instrumented for coverage so that the fuzzer sees the code under test.
  set(ZORN_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(zorn_fuzz_targets)
endif()

set(ZORN_FUZZ_SEED_MAIN "${CMAKE_CURRENT_LIST_DIR}/ZornFuzzSeedMain.cpp")

function(zorn_fuzz_target name)
  if(NOT ZORN_FLAVOUR STREQUAL "host" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS "Corpus/${name}")
  endif()
  get_filename_component(_corpus "${A_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "zorn_fuzz_target(${name}): no seed corpus at ${_corpus}")
  endif()

  if(ZORN_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zorn_fuzz_targets ${name})
    # Replays the seeds only (-runs=0); fuzzing is started by hand.
    add_test(NAME ${name} COMMAND ${name} -runs=0 "${_corpus}")
  else()
    add_executable(${name} ${A_SOURCES} "${ZORN_FUZZ_SEED_MAIN}")
    add_test(NAME ${name} COMMAND ${name} "${_corpus}")
  endif()
  target_link_libraries(${name} PRIVATE zorn_hosted_flags ${A_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(TARGET ${name} PROPERTY ZORN_FUZZ_CORPUS "${_corpus}")
endfunction()
