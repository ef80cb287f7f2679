/* Forced into every OpenSSL source of the efi flavour: the firmware type names that
   OpenSSL's headers take int8_t and the rest from when built for UEFI. */
#ifndef ZORN_OPENSSL_UEFI_TYPES_H
#define ZORN_OPENSSL_UEFI_TYPES_H
#include <stdint.h>
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
#define MAX_INTN INT64_MAX
#endif
