# MD5 from OpenSSL for the iSCSI driver's CHAP, as the target OpensslMd5.
#
# host, asan: an interface over the system's libcrypto (libssl-dev).
# efi: OpenSSL's own crypto/md5/md5_dgst.c and crypto/mem_clr.c, compiled as freestanding C
#   for the firmware target from the source tree that scripts/setup.sh unpacks
#   (ZORN_OPENSSL_SOURCE), with the headers its Configure writes for UEFI-x86_64 and the
#   shim headers of cmake/OpensslShim in place of a C library. Their only outside
#   references are memcpy and memset, which the efi images already have.
#
# Callers include <openssl/md5.h> after defining OPENSSL_SUPPRESS_DEPRECATED.
include_guard(GLOBAL)

if(NOT ZORN_FLAVOUR STREQUAL "efi")
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(OpensslMd5 INTERFACE)
  target_link_libraries(OpensslMd5 INTERFACE OpenSSL::Crypto)
  return()
endif()

set(ZORN_OPENSSL_SOURCE "${ZORN_ROOT}/build/third-party/openssl/src"
    CACHE PATH "OpenSSL source tree (scripts/setup.sh fetches Debian's)")
set(_src "${ZORN_OPENSSL_SOURCE}")
if(NOT EXISTS "${_src}/crypto/md5/md5_dgst.c")
  message(FATAL_ERROR "OpenSSL source not found in ${_src}: run scripts/setup.sh "
                      "(or set ZORN_OPENSSL_SOURCE)")
endif()
find_program(ZORN_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZORN_PERL perl REQUIRED)

set(_gen "${CMAKE_BINARY_DIR}/third-party/openssl")
set(_shim "${CMAKE_CURRENT_LIST_DIR}/OpensslShim")
set(_headers
    "${_gen}/include/openssl/configuration.h" "${_gen}/include/openssl/opensslv.h"
    "${_gen}/include/openssl/crypto.h" "${_gen}/include/openssl/safestack.h")
set(_dofile)
foreach(_h opensslv crypto safestack)
  list(APPEND _dofile COMMAND "${ZORN_PERL}" -I. -Mconfigdata "${_src}/util/dofile.pl" -oMakefile
       "${_src}/include/openssl/${_h}.h.in" > "${_gen}/include/openssl/${_h}.h")
endforeach()
add_custom_command(
  OUTPUT ${_headers}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_gen}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${_gen}" "${ZORN_PERL}" "${_src}/Configure" UEFI-x86_64 no-asm
          no-shared no-threads no-dso no-sock no-stdio no-afalgeng no-ui-console no-autoload-config > /dev/null
  ${_dofile}
  WORKING_DIRECTORY "${_gen}"
  COMMENT "Configuring OpenSSL's headers for UEFI-x86_64"
  VERBATIM)

set(_objects)
foreach(_file crypto/md5/md5_dgst.c crypto/mem_clr.c)
  get_filename_component(_name "${_file}" NAME_WE)
  set(_obj "${_gen}/obj/${_name}.obj")
  add_custom_command(
    OUTPUT "${_obj}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_gen}/obj"
    COMMAND "${ZORN_CLANG}" --target=x86_64-unknown-windows-msvc -ffreestanding -mgeneral-regs-only
            -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -O2
            -include "${_shim}/openssl_uefi_types.h" "-I${_shim}" "-I${_gen}/include" "-I${_src}/include"
            "-I${_src}" -c "${_src}/${_file}" -o "${_obj}"
    DEPENDS "${_src}/${_file}" ${_headers}
    COMMENT "Compiling OpenSSL ${_file} (freestanding)"
    VERBATIM)
  list(APPEND _objects "${_obj}")
endforeach()
set(_lib "${_gen}/OpensslMd5.lib")
add_custom_command(
  OUTPUT "${_lib}"
  COMMAND "${ZORN_LLVM_LIB}" /nologo "/out:${_lib}" ${_objects}
  DEPENDS ${_objects}
  VERBATIM)
add_custom_target(OpensslMd5Build DEPENDS "${_lib}" ${_headers})

add_library(OpensslMd5 INTERFACE)
add_dependencies(OpensslMd5 OpensslMd5Build)
target_link_libraries(OpensslMd5 INTERFACE "${_lib}")
target_include_directories(OpensslMd5 INTERFACE "${_gen}/include" "${_src}/include")
