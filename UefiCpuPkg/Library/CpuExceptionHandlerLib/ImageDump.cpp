// Naming the image that holds a faulting address: the nearest PE or TE header below it
// and the debug file name from its CodeView entry.
#include <Library/BaseMemoryLib.h>
#include <Library/CpuExceptionHandlerLib.h>

#include "ExceptionInternal.h"

namespace {

constexpr UINT16 kDosSignature = 0x5A4D;
constexpr UINT32 kPeSignature = 0x00004550;
constexpr UINT16 kTeSignature = 0x5A56;
constexpr UINT32 kTeHeaderSize = 40;
constexpr UINT32 kDebugEntrySize = 28;
constexpr UINT32 kCodeViewType = 2;

template <typename T>
T Load(UINTN Address) {
  T Value;
  MemCopyUnchecked(&Value, (CONST VOID *)Address, sizeof Value);
  return Value;
}

BOOLEAN TeMachineKnown(UINT16 Machine) {
  switch (Machine) {
    case 0x014C:
    case 0x0200:
    case 0x0EBC:
    case 0x8664:
    case 0xAA64:
    case 0x01C2:
      return TRUE;
    default:
      return FALSE;
  }
}

struct FoundImage {
  UINTN Base;
  BOOLEAN Te;
  UINTN EntryPoint;
  // The debug directory, as an address range; 0 when there is none.
  UINTN DebugDirectory;
  UINT32 DebugDirectorySize;
  // Where RVAs are counted from, and the image's extent for checking them.
  UINTN RvaBase;
  UINT64 ImageSize;
};

BOOLEAN PeImageAt(UINTN Header, UINTN Rip, FoundImage *Image) {
  UINT32 Lfanew = Load<UINT32>(Header + 0x3C);
  if (Lfanew >= Rip - Header || Rip - Header - Lfanew < 4) return FALSE;
  UINTN Pe = Header + Lfanew;
  if (Load<UINT32>(Pe) != kPeSignature) return FALSE;
  UINTN Optional = Pe + 24;
  UINT16 Magic = Load<UINT16>(Optional);
  UINT32 Count = 0;
  UINTN Directories = 0;
  if (Magic == 0x20B) {
    Count = Load<UINT32>(Optional + 108);
    Directories = Optional + 112;
  } else if (Magic == 0x10B) {
    Count = Load<UINT32>(Optional + 92);
    Directories = Optional + 96;
  }
  Image->Base = Header;
  Image->Te = FALSE;
  Image->EntryPoint = Header + Load<UINT32>(Optional + 16);
  Image->RvaBase = Header;
  Image->ImageSize = Load<UINT32>(Optional + 56);
  Image->DebugDirectory = 0;
  // Images with fewer than seven data directories have no debug directory.
  if (Directories != 0 && Count >= 7) {
    UINT32 Rva = Load<UINT32>(Directories + 6 * 8);
    Image->DebugDirectorySize = Load<UINT32>(Directories + 6 * 8 + 4);
    if (Rva != 0) Image->DebugDirectory = Header + Rva;
  }
  return TRUE;
}

BOOLEAN TeImageAt(UINTN Header, FoundImage *Image) {
  if (!TeMachineKnown(Load<UINT16>(Header + 2))) return FALSE;
  UINT16 Stripped = Load<UINT16>(Header + 6);
  Image->Base = Header;
  Image->Te = TRUE;
  Image->RvaBase = Header - Stripped + kTeHeaderSize;
  Image->EntryPoint = Image->RvaBase + Load<UINT32>(Header + 8);
  Image->ImageSize = 0;  // a TE header gives no size
  UINT32 Rva = Load<UINT32>(Header + 32);
  Image->DebugDirectorySize = Load<UINT32>(Header + 36);
  Image->DebugDirectory = Rva != 0 ? Image->RvaBase + Rva : 0;
  return TRUE;
}

BOOLEAN InImage(CONST FoundImage &Image, UINTN Address, UINT64 Length) {
  if (Address < Image.RvaBase) return FALSE;
  if (Image.ImageSize == 0) return TRUE;
  UINT64 Offset = Address - Image.RvaBase;
  return Offset <= Image.ImageSize && Length <= Image.ImageSize - Offset;
}

// The debug file name, or NULL. The name is copied with its length bounded by the
// CodeView record, so a record without a terminator prints what it holds.
CONST CHAR8 *DebugFileName(CONST FoundImage &Image, CHAR8 *Name, UINTN NameSize) {
  if (Image.DebugDirectory == 0 || !InImage(Image, Image.DebugDirectory, Image.DebugDirectorySize))
    return NULL;
  for (UINT32 Offset = 0; Offset + kDebugEntrySize <= Image.DebugDirectorySize; Offset += kDebugEntrySize) {
    UINTN Entry = Image.DebugDirectory + Offset;
    UINT32 Type = Load<UINT32>(Entry + 12);
    UINT32 Size = Load<UINT32>(Entry + 16);
    UINT32 Rva = Load<UINT32>(Entry + 20);
    if (Type != kCodeViewType || Size == 0) continue;
    UINTN Record = Image.RvaBase + Rva;
    if (Size < 4 || !InImage(Image, Record, Size)) return NULL;
    UINT32 Signature = Load<UINT32>(Record);
    UINT32 NameOffset = Signature == 0x3031424E   ? 16
                        : Signature == 0x53445352 ? 24
                        : Signature == 0x434F544D ? 20
                                                  : 0;
    if (NameOffset == 0 || NameOffset >= Size) return NULL;
    UINTN Length = 0;
    while (Length + 1 < NameSize && NameOffset + Length < Size &&
           Load<CHAR8>(Record + NameOffset + Length) != 0) {
      Name[Length] = Load<CHAR8>(Record + NameOffset + Length);
      Length++;
    }
    Name[Length] = 0;
    return Name;
  }
  return NULL;
}

}  // namespace

extern "C" VOID EFIAPI FaultImageDump(UINTN CurrentRip) {
  FoundImage Image{};
  BOOLEAN Found = FALSE;
  UINTN Lowest = CurrentRip > FAULT_IMAGE_SCAN_LIMIT ? CurrentRip - FAULT_IMAGE_SCAN_LIMIT : 0;
  for (UINTN Candidate = CurrentRip & ~(UINTN)3; Candidate >= Lowest + 4 && !Found; Candidate -= 4) {
    UINT16 Signature = Load<UINT16>(Candidate);
    if (Signature == kDosSignature) {
      Found = PeImageAt(Candidate, CurrentRip, &Image);
    } else if (Signature == kTeSignature) {
      Found = TeImageAt(Candidate, &Image);
    }
  }
  if (!Found) {
    SerialDumpPrint("!!!! Can't find image information. !!!!\n");
    return;
  }
  // The whole address: a 32-bit field would misreport code above 4 GiB.
  SerialDumpPrint("!!!! Find image based on IP(0x%lx) ", (UINT64)CurrentRip);
  CHAR8 Name[200];
  CONST CHAR8 *FileName = DebugFileName(Image, Name, sizeof Name);
  if (FileName != NULL) {
    SerialDumpPrint("%a", FileName);
  } else {
    SerialDumpPrint("(No PDB) ");
  }
  SerialDumpPrint(" (ImageBase=%016lp, EntryPoint=%016p) !!!!\n", (VOID *)Image.Base,
                  (VOID *)Image.EntryPoint);
}
