// The decompress protocol: reads data in the UEFI compression format.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_DECOMPRESS_PROTOCOL_GUID                 \
  {                                                  \
    0xD8117CFE, 0x94A6, 0x11D4, {                    \
      0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }

struct EFI_DECOMPRESS_PROTOCOL;

// The decompressed size and the scratch size that Decompress needs for Source.
typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_GET_INFO)(EFI_DECOMPRESS_PROTOCOL *This, VOID *Source,
                                                    UINT32 SourceSize, UINT32 *DestinationSize,
                                                    UINT32 *ScratchSize);
typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_DECOMPRESS)(EFI_DECOMPRESS_PROTOCOL *This, VOID *Source,
                                                      UINT32 SourceSize, VOID *Destination,
                                                      UINT32 DestinationSize, VOID *Scratch,
                                                      UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};

inline EFI_GUID gEfiDecompressProtocolGuid = EFI_DECOMPRESS_PROTOCOL_GUID;
