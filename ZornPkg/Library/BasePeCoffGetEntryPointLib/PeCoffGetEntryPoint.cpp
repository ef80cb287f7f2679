// The machine type of an image in memory.
#include <Library/BaseMemoryLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/PeCoffLib.h>

// Returns 0 when neither a TE nor a PE signature is found. No length is passed, so the headers
// must be readable wherever the DOS header points.
UINT16 EFIAPI PeCoffLoaderGetMachineType(CONST VOID *Image) {
  if (Image == NULL) {
    return 0;
  }
  CONST UINT8 *Bytes = (CONST UINT8 *)Image;
  UINT16 Signature;
  // Fields are copied out because Image may have any alignment.
  MemCopyUnchecked(&Signature, Bytes, sizeof(Signature));
  if (Signature == PE_COFF_TE_SIGNATURE) {
    UINT16 Machine;
    MemCopyUnchecked(&Machine, Bytes + 2, sizeof(Machine));
    return Machine;
  }
  // Without a DOS header the PE signature is expected at offset 0.
  UINT32 PeOffset = 0;
  if (Signature == PE_COFF_DOS_SIGNATURE) {
    MemCopyUnchecked(&PeOffset, Bytes + 0x3C, sizeof(PeOffset));
  }
  UINT32 PeSignature;
  MemCopyUnchecked(&PeSignature, Bytes + PeOffset, sizeof(PeSignature));
  if (PeSignature != PE_COFF_PE_SIGNATURE) {
    return 0;
  }
  UINT16 Machine;
  MemCopyUnchecked(&Machine, Bytes + PeOffset + 4, sizeof(Machine));
  return Machine;
}
