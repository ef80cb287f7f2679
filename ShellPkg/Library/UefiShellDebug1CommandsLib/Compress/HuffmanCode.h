// Huffman code construction for the compressor.
#pragma once

#include <Uefi.h>

namespace compressor {

// Builds the code of SymbolCount symbols (Frequency has room for the inner nodes too):
// Lengths and canonical Codes. Returns the root: an inner node (>= SymbolCount), or the
// only symbol in use (0 when none), whose length is then 0.
INT32 BuildHuffmanCode(INT32 SymbolCount, UINT16 *Frequency, UINT8 *Lengths, UINT16 *Codes);
// Canonical code values for the given lengths (length 0: no code).
VOID CanonicalCodes(INT32 SymbolCount, CONST UINT8 *Lengths, UINT16 *Codes);

}  // namespace compressor
