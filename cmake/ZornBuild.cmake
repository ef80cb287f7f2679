# Helpers that every library, image and test directory uses.
#
#   zorn_library(<name> SOURCES ... [EFI_SOURCES ...] [HOST_SOURCES ...] [LIBS ...])
#   zorn_image(<name> TYPE application|driver|pei SOURCES ... [LIBS ...])
#   zorn_unit_test(<name> SOURCES ... [LIBS ...])
#
# Firmware code (libraries and images) is freestanding C++20 in both flavours.
# Unit tests and the host platform are ordinary hosted C++.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

include("${CMAKE_CURRENT_LIST_DIR}/ZornHii.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/ZornFuzz.cmake")

set(ZORN_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(ZORN_ROOT "${ZORN_ROOT}" ABSOLUTE)

# Public headers of every package.
set(ZORN_INCLUDE_DIRS)
foreach(_pkg ZornPkg ZornModulePkg ShellPkg NetworkPkg UefiCpuPkg PavoPkg)
  list(APPEND ZORN_INCLUDE_DIRS "${ZORN_ROOT}/${_pkg}/Include")
endforeach()

# Include paths and flavour definitions: every user of a firmware library sees them.
add_library(zorn_includes INTERFACE)
target_include_directories(zorn_includes INTERFACE ${ZORN_INCLUDE_DIRS})

# Code-generation rules of firmware code: applied privately, never passed on to the
# hosted code (tests, host platform) that links a firmware library.
add_library(zorn_firmware_flags INTERFACE)
target_compile_options(zorn_firmware_flags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mgeneral-regs-only -mno-red-zone -fno-stack-protector
  -Wall -Wextra -Werror -Wno-unused-parameter
  "-fmacro-prefix-map=${ZORN_ROOT}/=")

if(ZORN_FLAVOUR STREQUAL "efi")
  # The Generic system of the toolchain sets no dependency-file flags, so an object would
  # not be rebuilt when a header it includes (a generated string header among them)
  # changes: ask the compiler for the header list as the host flavour does.
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  target_compile_definitions(zorn_includes INTERFACE ZORN_FLAVOUR_EFI=1)
  target_compile_options(zorn_firmware_flags INTERFACE
    -mno-stack-arg-probe -fno-asynchronous-unwind-tables -O2)
else()
  target_compile_definitions(zorn_includes INTERFACE ZORN_FLAVOUR_HOST=1)
  target_compile_options(zorn_firmware_flags INTERFACE -fPIC -g)
endif()

# Flags for hosted code: unit tests, benchmarks and the host platform.
add_library(zorn_hosted_flags INTERFACE)
target_link_libraries(zorn_hosted_flags INTERFACE zorn_includes)
target_compile_options(zorn_hosted_flags INTERFACE -Wall -Wextra -Werror -Wno-unused-parameter -g)

if(ZORN_FLAVOUR STREQUAL "host" AND ZORN_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(zorn_firmware_flags INTERFACE ${_san})
  target_compile_options(zorn_hosted_flags INTERFACE ${_san})
  target_link_options(zorn_hosted_flags INTERFACE -fsanitize=address,undefined)
  target_link_options(zorn_firmware_flags INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer (scripts/tsan-mp.sh builds the multi-processor tests with it).
if(ZORN_FLAVOUR STREQUAL "host" AND ZORN_TSAN)
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(zorn_firmware_flags INTERFACE ${_tsan})
  target_compile_options(zorn_hosted_flags INTERFACE ${_tsan})
  target_link_options(zorn_hosted_flags INTERFACE -fsanitize=thread)
  target_link_options(zorn_firmware_flags INTERFACE -fsanitize=thread)
endif()

if(ZORN_FLAVOUR STREQUAL "host")
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  find_package(benchmark QUIET)
endif()

function(_zorn_split_sources out_var)
  cmake_parse_arguments(A "" "" "SOURCES;EFI_SOURCES;HOST_SOURCES" ${ARGN})
  set(_src ${A_SOURCES})
  if(ZORN_FLAVOUR STREQUAL "efi")
    list(APPEND _src ${A_EFI_SOURCES})
  else()
    list(APPEND _src ${A_HOST_SOURCES})
  endif()
  set(${out_var} ${_src} PARENT_SCOPE)
endfunction()

function(zorn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;EFI_SOURCES;HOST_SOURCES;LIBS" ${ARGN})
  _zorn_split_sources(_src SOURCES ${A_SOURCES} EFI_SOURCES ${A_EFI_SOURCES}
                      HOST_SOURCES ${A_HOST_SOURCES})
  add_library(${name} STATIC ${_src})
  target_link_libraries(${name} PRIVATE zorn_firmware_flags)
  target_link_libraries(${name} PUBLIC zorn_includes ${A_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# An image: a PE32+ file in the efi flavour, a loadable shared object in the host
# flavour. Its entry point is always _ModuleEntryPoint.
function(zorn_image name)
  cmake_parse_arguments(A "" "TYPE" "SOURCES;EFI_SOURCES;HOST_SOURCES;LIBS" ${ARGN})
  _zorn_split_sources(_src SOURCES ${A_SOURCES} EFI_SOURCES ${A_EFI_SOURCES}
                      HOST_SOURCES ${A_HOST_SOURCES})
  if(A_TYPE STREQUAL "application")
    set(_subsystem efi_application)
  elseif(A_TYPE STREQUAL "driver")
    set(_subsystem efi_boot_service_driver)
  elseif(A_TYPE STREQUAL "pei")
    set(_subsystem efi_boot_service_driver)
  else()
    message(FATAL_ERROR "zorn_image(${name}): TYPE must be application, driver or pei")
  endif()
  if(ZORN_FLAVOUR STREQUAL "efi")
    add_executable(${name} ${_src})
    # The Generic system of the toolchain drops the executable suffix: images are .efi.
    set_target_properties(${name} PROPERTIES SUFFIX ".efi")
    target_link_libraries(${name} PRIVATE zorn_firmware_flags zorn_includes ${A_LIBS})
    target_link_options(${name} PRIVATE
      /subsystem:${_subsystem} /entry:_ModuleEntryPoint /machine:x64
      /dynamicbase /nxcompat)
  else()
    # The host platform reads the subsystem of a shared-object image from this symbol,
    # as it reads it from the header of a PE image.
    if(A_TYPE STREQUAL "application")
      set(_subsystem_number 10)
    else()
      set(_subsystem_number 11)
    endif()
    set(_subsystem_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_ImageSubsystem.cpp")
    file(WRITE "${_subsystem_source}.in"
         "extern \"C\" __attribute__((visibility(\"default\"))) const unsigned short "
         "gZornImageSubsystem = ${_subsystem_number};\n")
    configure_file("${_subsystem_source}.in" "${_subsystem_source}" COPYONLY)
    add_library(${name} MODULE ${_src} "${_subsystem_source}")
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
    target_link_libraries(${name} PRIVATE zorn_firmware_flags zorn_includes ${A_LIBS})
    if(NOT ZORN_SANITIZE AND NOT ZORN_TSAN)
      target_link_options(${name} PRIVATE -Wl,-z,defs)
    endif()
  endif()
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY ZORN_IMAGES ${name})
  set_property(TARGET ${name} PROPERTY ZORN_IMAGE_TYPE ${A_TYPE})
endfunction()

# A GoogleTest binary (host flavour only; a no-op in the efi flavour).
function(zorn_unit_test name)
  if(NOT ZORN_FLAVOUR STREQUAL "host")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zorn_hosted_flags ${A_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# A Google Benchmark binary (host flavour, when the library is installed). Not a test.
function(zorn_benchmark name)
  if(NOT ZORN_FLAVOUR STREQUAL "host" OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zorn_hosted_flags ${A_LIBS} benchmark::benchmark
                        Threads::Threads)
  target_compile_options(${name} PRIVATE -O2)
endfunction()

# An end-to-end command test (host flavour only): GoogleTest sources that run scripts
# through zorn-host with ShellPkg/Test/CommandHarness, against both Shell images.
function(zorn_shell_command_test name)
  if(NOT ZORN_FLAVOUR STREQUAL "host")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  zorn_unit_test(${name} SOURCES ${A_SOURCES} LIBS ShellCommandHarness ${A_LIBS})
  add_dependencies(${name} Shell zorn-host)
endfunction()
