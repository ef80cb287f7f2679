// The random number generator protocol.
#pragma once

#include <Uefi.h>

// Lets a caller list the random number algorithms a driver offers and then fill a buffer using one
// of them, chosen by GUID.
#define EFI_RNG_PROTOCOL_GUID                        \
  {                                                  \
    0x3152BCA5, 0xEADE, 0x433D, {                    \
      0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44 \
    }                                                \
  }
#define EFI_RNG_ALGORITHM_RAW                        \
  {                                                  \
    0xE43176D7, 0xB6E8, 0x4827, {                    \
      0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61 \
    }                                                \
  }

typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;
// RNGAlgorithmListSize is in bytes and goes both ways: when the list is too small the call fails
// and stores the size needed, so callers usually call twice.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null RNGAlgorithm selects the driver's default. RNGValueLength is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);
struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};

inline EFI_GUID gEfiRngProtocolGuid = EFI_RNG_PROTOCOL_GUID;
inline EFI_GUID gEfiRngAlgorithmRaw = EFI_RNG_ALGORITHM_RAW;
