// The UEFI compression format's compressor: LZ77 over an 8 KB sliding window (matches
// found through a suffix tree, one-step lazy matching) and a static Huffman code per
// block. Works on memory buffers only.
#pragma once

#include <Uefi.h>

extern "C" {
// Compresses SourceSize bytes into Destination, writing nothing beyond *DestinationSize
// bytes; on return *DestinationSize is the size the whole output needs. EFI_SUCCESS,
// EFI_BUFFER_TOO_SMALL (measure with a null Destination and size 0), or
// EFI_OUT_OF_RESOURCES. Not re-entrant: its work state is module-wide.
EFI_STATUS EFIAPI CompressIntoStream(CONST VOID *Source, UINT64 SourceSize, VOID *Destination,
                                     UINT64 *DestinationSize);
}
