// The platform's decompress protocol: reads the UEFI compression format (8 KB window,
// Huffman-coded blocks) back into the original bytes. Damaged input is refused with
// EFI_INVALID_PARAMETER, never read or written out of bounds.
#pragma once

#include <Protocol/Decompress.h>
#include <Uefi.h>

#include <cstddef>
#include <cstdint>

namespace host_devices {

// The header's OriginalSize and the scratch size Decompress wants, after checking the
// header against SourceSize.
EFI_STATUS DecompressGetInfo(const uint8_t *Source, size_t SourceSize, uint32_t *DestinationSize,
                             uint32_t *ScratchSize);
// Decodes the whole stream into Destination (at least OriginalSize bytes).
EFI_STATUS DecompressBuffer(const uint8_t *Source, size_t SourceSize, uint8_t *Destination,
                            size_t DestinationSize);

// The protocol instance (lives for the process).
EFI_DECOMPRESS_PROTOCOL *DecompressProtocol();

}  // namespace host_devices
