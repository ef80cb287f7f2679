// Section search through compression and GUID-defined encapsulations, with the cache of
// extracted sections. Instances are counted across all levels of one file.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Ppi/Decompress.h>
#include <Ppi/GuidedSectionExtraction.h>

#include "FwVol.h"

namespace {

// Finds the wanted instance of a section type in a file by walking its sections and descending
// into compressed and GUID-defined ones. SearchArea walks one level and SearchEncapsulation opens
// a section and calls SearchArea on its content, so the two recurse into each other. One
// SectionSearch is passed through all levels and carries the remaining count inwards and the
// result outwards. Extracted content is cached by section address in the core record, which spares
// a second extraction. FindSectionWithSize checks the file and sets up the search.
constexpr UINT32 kGuidedInPlaceStatus = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
// Encapsulations nest a few levels in real volumes; a deeper nest is damage, and each
// level costs stack that temporary RAM does not have to spare.
constexpr UINTN kMaxNesting = 32;

struct SectionSearch {
  CorePrivateData *Private;
  BOOLEAN IsFfs3;
  EFI_SECTION_TYPE Type;
  UINTN Remaining;  // instances of Type still to pass over
  VOID *Found;
  UINTN FoundSize;
  UINT32 Status;  // of the levels below the found section
  UINTN Depth;    // encapsulation levels entered
};

BOOLEAN SearchArea(SectionSearch &Search, CONST UINT8 *Area, UINTN AreaSize);

// The extraction interface of a GUID-defined section: a PPI under the section's GUID,
// used only when the first GUID HOB of that name begins its data with the same GUID.
EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI *ExtractionFor(CorePrivateData *Private, CONST EFI_GUID *Guid) {
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)FindNextGuidHob(Guid, Private->HobList);
  // The length test ensures that the HOB really holds a GUID behind its header before that GUID is
  // compared.
  if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_GUID) ||
      !CompareGuid((CONST EFI_GUID *)(Hob + 1), Guid)) {
    return NULL;
  }
  EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI *Ppi = NULL;
  if (EFI_ERROR(PeiLocatePpi(ServicesOf(Private), Guid, 0, NULL, (VOID **)&Ppi))) {
    return NULL;
  }
  return Ppi;
}

// Fills the slots as a ring: after the last slot NextIndex wraps to 0 and the oldest entry is
// overwritten. Count stops at SECTION_CACHE_SIZE, so lookups cover just the filled slots.
VOID CacheExtracted(PeiSectionCache &Cache, CONST VOID *Section, VOID *Data, UINTN Size, UINT32 Status) {
  UINTN Index = Cache.NextIndex;
  Cache.Section[Index] = (VOID *)Section;
  Cache.Data[Index] = Data;
  Cache.Size[Index] = Size;
  Cache.AuthenticationStatus[Index] = Status;
  if (Cache.Count < SECTION_CACHE_SIZE) {
    Cache.Count++;
  }
  Cache.NextIndex = (Index + 1) % SECTION_CACHE_SIZE;
}

// Searches an encapsulation section (header size Head, whole size Size): cached content
// first, else its extraction. FALSE when the search goes on after it.
BOOLEAN SearchEncapsulation(SectionSearch &Search, CONST UINT8 *Section, UINTN Head, UINTN Size, UINT8 Kind,
                            BOOLEAN *EndLevel) {
  PeiSectionCache &Cache = Search.Private->SectionCache;
  BOOLEAN Hit = FALSE;
  for (UINTN Index = 0; Index < Cache.Count; Index++) {
    if (Cache.Section[Index] != Section) {
      continue;
    }
    // Noted even when the wanted section is not inside, because the search of the cached content
    // has already lowered Remaining for the matches it passed.
    Hit = TRUE;
    if (SearchArea(Search, (CONST UINT8 *)Cache.Data[Index], Cache.Size[Index])) {
      Search.Status |= Cache.AuthenticationStatus[Index];
      return TRUE;
    }
  }
  // Extracting again here would count the same instances twice.
  if (Hit) {
    return FALSE;
  }

  VOID *Content = NULL;
  UINTN ContentSize = 0;
  UINT32 Status = 0;
  if (Kind == EFI_SECTION_GUID_DEFINED) {
    // Behind the common header come a 16-byte GUID and two 16-bit fields. With a 4-byte header the
    // section needs at least 24 bytes; a shorter one ends this level.
    if (Size < Head + sizeof(EFI_GUID) + 4) {
      *EndLevel = TRUE;
      return FALSE;
    }
    EFI_GUID Guid;
    UINT16 DataOffset, Attributes;
    MemCopyUnchecked(&Guid, Section + Head, sizeof(Guid));
    MemCopyUnchecked(&DataOffset, Section + Head + sizeof(EFI_GUID), sizeof(DataOffset));
    MemCopyUnchecked(&Attributes, Section + Head + sizeof(EFI_GUID) + 2, sizeof(Attributes));
    if (DataOffset > Size || DataOffset < Head + sizeof(EFI_GUID) + 4) {
      *EndLevel = TRUE;  // the data would begin past the section's end, or inside its header
      return FALSE;
    }
    EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI *Extraction = ExtractionFor(Search.Private, &Guid);
    if (Extraction != NULL) {
      // A failed extraction leaves EndLevel FALSE, so only this section is passed over and its
      // neighbours are still searched.
      if (EFI_ERROR(Extraction->ExtractSection(Extraction, Section, &Content, &ContentSize, &Status)) ||
          Content == NULL) {
        return FALSE;
      }
    } else if ((Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) == 0) {
      // Without an extraction PPI, content that needs no processing is used where it lies, without
      // a copy. If processing is required, the section is passed over.
      Content = (VOID *)(Section + DataOffset);
      ContentSize = Size - DataOffset;
      Status = (Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0 ? kGuidedInPlaceStatus : 0;
    } else {
      return FALSE;
    }
  } else {
    // The compression header adds a 4-byte uncompressed length and a 1-byte type.
    if (Size < Head + 5) {
      *EndLevel = TRUE;
      return FALSE;
    }
    EFI_PEI_DECOMPRESS_PPI *Decompress = NULL;
    if (EFI_ERROR(PeiLocatePpi(ServicesOf(Search.Private), &gEfiPeiDecompressPpiGuid, 0, NULL,
                               (VOID **)&Decompress)) ||
        Decompress == NULL ||
        EFI_ERROR(Decompress->Decompress(Decompress, (CONST EFI_COMPRESSION_SECTION *)Section, &Content,
                                         &ContentSize)) ||
        Content == NULL) {
      return FALSE;
    }
  }
  // Content marked as not tested stays out of the cache, so a later search goes through extraction
  // again and can get a different status. This includes in-place content given
  // kGuidedInPlaceStatus.
  if ((Status & EFI_AUTH_STATUS_NOT_TESTED) == 0) {
    CacheExtracted(Cache, Section, Content, ContentSize, Status);
  }
  if (SearchArea(Search, (CONST UINT8 *)Content, ContentSize)) {
    // Added on the way out and only along the path to the match, so the result combines the status
    // of the levels enclosing it, not of those searched in vain.
    Search.Status |= Status;
    return TRUE;
  }
  return FALSE;
}

// Walks the sections of one level in order. FALSE means not found here, whether the area ended or
// a malformed size stopped the walk, and the caller then goes on at its own level.
BOOLEAN SearchArea(SectionSearch &Search, CONST UINT8 *Area, UINTN AreaSize) {
  UINTN Parsed = 0;
  // The first test protects the unsigned subtraction. In an area of 10 bytes, a 9-byte section
  // moves Parsed to 12, and 10 - 12 would wrap to a huge remainder.
  while (Parsed < AreaSize && AreaSize - Parsed >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    CONST UINT8 *Section = Area + Parsed;
    CONST EFI_COMMON_SECTION_HEADER *Header = (CONST EFI_COMMON_SECTION_HEADER *)Section;
    UINTN Head = sizeof(EFI_COMMON_SECTION_HEADER);
    UINT64 Size = FfsSize24(Header->Size);
    BOOLEAN Skip = FALSE;
    // All ones in the 24-bit size means that a 32-bit size follows at offset 4, which makes the
    // header 8 bytes long.
    if (Size == 0xFFFFFF) {
      if (AreaSize - Parsed < sizeof(EFI_COMMON_SECTION_HEADER2)) {
        return FALSE;
      }
      UINT32 Extended;
      MemCopyUnchecked(&Extended, Section + 4, sizeof(Extended));
      ASSERT_TEXT(Extended > 0x00FFFFFF, "SectionLength > 0x00FFFFFF");
      Size = Extended;
      Head = sizeof(EFI_COMMON_SECTION_HEADER2);
      // Such a section is neither matched nor opened in a volume of the older format, but its size
      // is still used to step over it.
      if (!Search.IsFfs3) {
        DEBUG((DEBUG_ERROR, "Found a FFS3 formatted section in a non-FFS3 formatted FV.\n"));
        Skip = TRUE;
      }
    }
    // A size of zero would never advance the walk.
    if (Size == 0) {
      ASSERT_TEXT(FALSE, "SectionLength != 0");
      return FALSE;
    }
    // A section that claims more than the rest of its area ends this level's search.
    if (Size < Head || Size > AreaSize - Parsed) {
      return FALSE;
    }
    // Tested before the encapsulation case, so a search for an encapsulation type returns or
    // counts the section itself and does not look inside it.
    if (!Skip && Header->Type == Search.Type) {
      if (Search.Remaining == 0) {
        Search.Found = (VOID *)(Section + Head);
        Search.FoundSize = (UINTN)Size - Head;
        return TRUE;
      }
      Search.Remaining--;
    } else if (!Skip &&
               (Header->Type == EFI_SECTION_COMPRESSION || Header->Type == EFI_SECTION_GUID_DEFINED) &&
               Search.Depth < kMaxNesting) {
      BOOLEAN EndLevel = FALSE;
      Search.Depth++;
      BOOLEAN Found = SearchEncapsulation(Search, Section, Head, (UINTN)Size, Header->Type, &EndLevel);
      // Restored whatever the outcome, so Depth measures the current nesting and not the number of
      // encapsulations seen. At the limit a section is passed over unopened.
      Search.Depth--;
      if (Found) {
        return TRUE;
      }
      if (EndLevel) {
        return FALSE;
      }
    }
    // The next section starts on a 4-byte boundary counted from the start of the area: an end at
    // 29 gives (29 + 3) & ~3 = 32.
    Parsed = (Parsed + (UINTN)Size + 3) & ~(UINTN)3;
  }
  return FALSE;
}

}  // namespace

// The caller's outputs are written only on success. SearchInstance counts from 0, and the returned
// data begins behind the section's header, inside the volume or in extracted content.
EFI_STATUS FindSectionWithSize(CorePrivateData *Private, BOOLEAN IsFfs3, EFI_SECTION_TYPE SearchType,
                               UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                               UINTN *SectionSize, UINT32 *AuthenticationStatus) {
  if (SectionData == NULL || Private == NULL || FileHandle == NULL) {
    return EFI_NOT_FOUND;
  }
  FvRecord *Record = VolumeOfFile(Private, FileHandle);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST EFI_FFS_FILE_HEADER *File = (CONST EFI_FFS_FILE_HEADER *)FileHandle;
  UINT64 Size = FileSizeWithin(Record->FvHeader, File);
  if (Size == 0) {
    return EFI_NOT_FOUND;
  }
  // Large files have a longer header, and starting the walk at the wrong offset would read header
  // bytes as a section.
  UINTN Head = sizeof(EFI_FFS_FILE_HEADER);
  if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    Head = sizeof(EFI_FFS_FILE_HEADER2);
    if (!IsFfs3) {
      DEBUG((DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n", &File->Name));
      return EFI_NOT_FOUND;
    }
  }
  SectionSearch Search = {Private, IsFfs3, SearchType, SearchInstance, NULL, 0, 0, 0};
  if (!SearchArea(Search, (CONST UINT8 *)File + Head, (UINTN)(Size - Head))) {
    return EFI_NOT_FOUND;
  }
  *SectionData = Search.Found;
  if (SectionSize != NULL) {
    *SectionSize = Search.FoundSize;
  }
  // The volume's own status is merged in, so a section cannot look better verified than the volume
  // that holds it.
  if (AuthenticationStatus != NULL) {
    *AuthenticationStatus = Search.Status | Record->AuthenticationStatus;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindSectionInFile(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, BOOLEAN IsFfs3,
                                    EFI_SECTION_TYPE SearchType, UINTN SearchInstance,
                                    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                    UINT32 *AuthenticationStatus) {
  return FindSectionWithSize(CoreFromIdt(), IsFfs3, SearchType, SearchInstance, FileHandle, SectionData, NULL,
                             AuthenticationStatus);
}
