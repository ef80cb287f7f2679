// The core's load-file PPI and the dispatcher's loader front end: a module's TE or PE32
// image runs in place before permanent memory (and in S3 resume), and is copied into
// boot-services-code pages and relocated once memory exists.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/PeCoffLib.h>
#include <Ppi/LoadFile.h>

#include "FwVol.h"

namespace {

// Turns a firmware file into a runnable image. LoadModuleImage offers the file to the installed
// load-file PPIs in turn; the core's own, CoreLoadFile, finds the TE or PE32 section, picks a
// place for it, then loads and relocates it there. LoadModuleImage afterwards checks that the
// result suits the dispatcher. CoreInstallLoadFile publishes the core's PPI and records its
// descriptor in the private data, which CoreReinstallLoadFile needs to replace it later.
EFI_STATUS EFIAPI CoreLoadFile(CONST EFI_PEI_LOAD_FILE_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                               EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState);

EFI_PEI_LOAD_FILE_PPI mLoadFilePpi = {CoreLoadFile};
EFI_PEI_PPI_DESCRIPTOR mLoadFileDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiLoadFilePpiGuid,
    &mLoadFilePpi};

// The image section of the file (TE first, then PE32) with its size: the core's own
// readers measure it; another reader's section is bounded by the end of its volume.
EFI_STATUS FindImageSection(CorePrivateData *Private, EFI_PEI_FILE_HANDLE FileHandle, VOID **Data,
                            UINTN *Size, UINT32 *AuthenticationStatus) {
  FvRecord *Record = VolumeOfFile(Private, FileHandle);
  if (Record == NULL || Record->FvPpi == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST EFI_SECTION_TYPE Types[2] = {EFI_SECTION_TE, EFI_SECTION_PE32};
  EFI_STATUS Status = EFI_NOT_FOUND;
  // Any failure on TE leads on to PE32, so when both fail the caller sees the PE32 status.
  for (EFI_SECTION_TYPE Type : Types) {
    if (Record->FvPpi == &gPeiFfs2FvPpi.Fv || Record->FvPpi == &gPeiFfs3FvPpi.Fv) {
      Status = FindSectionWithSize(Private, Record->FvPpi == &gPeiFfs3FvPpi.Fv, Type, 0, FileHandle, Data,
                                   Size, AuthenticationStatus);
    } else {
      Status = PeiFfsFindSectionData3(ServicesOf(Private), Type, 0, FileHandle, Data, AuthenticationStatus);
      if (!EFI_ERROR(Status)) {
        // This reader reports no size, so the bound is generous: a volume at 0x1000 of length
        // 0x800 with section data at 0x1200 gives 0x600, which may take in later files. Data at or
        // past the end gives 0.
        UINTN End = (UINTN)Record->FvHeader + (UINTN)Record->FvHeader->FvLength;
        *Size = (UINTN)*Data < End ? End - (UINTN)*Data : 0;
      }
    }
    if (!EFI_ERROR(Status)) {
      return Status;
    }
  }
  return Status;
}

// The bytes a loaded image covers from its load address (TE images lack their stripped
// headers).
UINT64 LoadedSpan(CONST PE_COFF_IMAGE_CONTEXT &Context, CONST VOID *Image) {
  if (!Context.IsTe) {
    return Context.ImageSize;
  }
  UINT16 Stripped;
  // The stripped size is a 16-bit field at offset 6 of the TE header. It is copied out bytewise,
  // so the image needs no particular alignment.
  MemCopyUnchecked(&Stripped, (CONST UINT8 *)Image + 6, sizeof(Stripped));
  UINT64 Adjust = Stripped - PE_COFF_TE_HEADER_SIZE;
  return Context.ImageSize > Adjust ? Context.ImageSize - Adjust : 0;
}

// The distance between a TE image's start and the base its section addresses count from. With
// 0x1B8 bytes stripped and a 0x28-byte TE header it is 0x190, so an ImageSize of 0x3000 covers
// only 0x2E70 bytes in LoadedSpan.
UINT64 TeAdjust(CONST PE_COFF_IMAGE_CONTEXT &Context, CONST VOID *Image) {
  if (!Context.IsTe) {
    return 0;
  }
  UINT16 Stripped;
  MemCopyUnchecked(&Stripped, (CONST UINT8 *)Image + 6, sizeof(Stripped));
  return Stripped - PE_COFF_TE_HEADER_SIZE;
}

// In S3 resume the core and its modules run where they lie, memory or not.
BOOLEAN S3RunsInPlace(CorePrivateData *Private, EFI_FV_FILETYPE FileType) {
  return Private->HobList->BootMode == BOOT_ON_S3_RESUME &&
         (FileType == EFI_FV_FILETYPE_PEI_CORE || FileType == EFI_FV_FILETYPE_PEIM ||
          FileType == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER);
}

VOID PrintModuleName(CONST PE_COFF_IMAGE_CONTEXT &Context) {
  // The 5 extra bytes hold ".efi" and its terminator.
  CHAR8 Name[PEI_MODULE_NAME_MAX + 5];
  if (Context.PdbName == NULL || !FormatModuleName(Context.PdbName, Name, sizeof(Name))) {
    // The caller's message has no line end of its own, so one is printed even without a name.
    DEBUG((DEBUG_INFO | DEBUG_LOAD, "\r\n"));
    return;
  }
  DEBUG((DEBUG_INFO | DEBUG_LOAD, "%a\r\n", Name));
}

EFI_STATUS EFIAPI CoreLoadFile(CONST EFI_PEI_LOAD_FILE_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                               EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState) {
  if (ImageAddress == NULL || ImageSize == NULL || EntryPoint == NULL || AuthenticationState == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *ImageAddress = 0;
  *ImageSize = 0;
  *EntryPoint = 0;
  *AuthenticationState = 0;
  // The PPI call passes no services pointer, so the core's data is reached through the IDT.
  CorePrivateData *Private = CoreFromIdt();
  if (Private == NULL || FileHandle == NULL) {
    return EFI_NOT_FOUND;
  }
  VOID *Section = NULL;
  UINTN SectionSize = 0;
  EFI_STATUS Status = FindImageSection(Private, FileHandle, &Section, &SectionSize, AuthenticationState);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DEBUG((DEBUG_INFO | DEBUG_LOAD, "Loading PEIM %g\n", &((CONST EFI_FFS_FILE_HEADER *)FileHandle)->Name));

  // The loader library reads the image through this source, which carries the section's size along
  // with its address. Context keeps a pointer to it, so both must live until the load is done.
  PE_COFF_BUFFER_SOURCE Source = {Section, SectionSize};
  PE_COFF_IMAGE_CONTEXT Context;
  MemClear(&Context, sizeof(Context));
  Context.ReadImage = PeCoffLoaderBufferRead;
  Context.Handle = &Source;
  Status = PeCoffLoaderGetImageInfo(&Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FV_FILE_INFO FileInfo;
  Status = PeiFfsGetFileInfo(FileHandle, &FileInfo);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT64 Adjust = TeAdjust(Context, Section);
  // Before memory is installed there is nowhere to copy to, and an image without relocations
  // cannot be moved at all. The file type matters only for the S3 case.
  BOOLEAN InPlace =
      Context.RelocsStripped || !Private->PeiMemoryInstalled || S3RunsInPlace(Private, FileInfo.FileType);
  // This only reports the case; the image still goes on to run in place.
  if (Context.RelocsStripped && Private->PeiMemoryInstalled && !S3RunsInPlace(Private, FileInfo.FileType)) {
    DEBUG((DEBUG_INFO | DEBUG_LOAD, "The image at 0x%08x without reloc section can't be loaded into memory\n",
           (UINT32)(UINTN)Section));
  }
  if (!InPlace) {
    UINT64 Size = Context.ImageSize + Adjust;
    // Allocated pages are aligned to 4 KiB only, so a stricter alignment needs slack to round up
    // into. With alignment 0x10000 and pages at 0x7F3000, the base becomes 0x800000 and uses
    // 0xD000 of the extra 0x10000.
    if (Context.SectionAlignment > EFI_PAGE_SIZE) {
      Size += Context.SectionAlignment;
    }
    EFI_PHYSICAL_ADDRESS Pages = 0;
    Status =
        PeiAllocatePages(ServicesOf(Private), EfiBootServicesCode, (UINTN)EFI_SIZE_TO_PAGES(Size), &Pages);
    if (!EFI_ERROR(Status)) {
      if (Context.SectionAlignment > EFI_PAGE_SIZE) {
        Pages = ALIGN_VALUE(Pages, (UINT64)Context.SectionAlignment);
      }
      // Shifting a TE image by Adjust puts a section with virtual address V at Pages + V, which
      // keeps the alignment it was linked for.
      Context.ImageAddress = Pages + Adjust;
    } else if (Context.ImageAddress == (UINTN)Section) {
      // Without pages the image can still run where it lies if it was linked for that very
      // address: ImageAddress holds the preferred address until a place is chosen.
      InPlace = TRUE;
    } else {
      ASSERT_EFI_ERROR(EFI_OUT_OF_RESOURCES);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (InPlace) {
    // The image runs out of its section: every byte the load writes (zeroed tails of
    // sections among them) must lie inside the section, not in the files after it.
    if (LoadedSpan(Context, Section) > SectionSize) {
      DEBUG((DEBUG_ERROR, "The image at 0x%08x is larger than its section\n", (UINT32)(UINTN)Section));
      return EFI_BUFFER_TOO_SMALL;
    }
    Context.ImageAddress = (UINTN)Section;
  }

  Status = PeCoffLoaderLoadImage(&Context);
  if (!EFI_ERROR(Status)) {
    Status = PeCoffLoaderRelocateImage(&Context);
  }
  // Copied code was written as data, so the range is flushed before anything executes from it.
  if (!EFI_ERROR(Status) && !InPlace) {
    Status = PeCoffLoaderFlushRange(Context.ImageAddress, Context.ImageSize);
  }
  if (EFI_ERROR(Status)) {
    ASSERT_EFI_ERROR(Status);
    return Status;
  }
  // IA32 passes here but not in LoadModuleImage, which takes X64 only. The address, size and entry
  // outputs are still 0 on this return.
  if (Context.Machine != PE_COFF_MACHINE_IA32 && Context.Machine != PE_COFF_MACHINE_X64) {
    return EFI_UNSUPPORTED;
  }
  *ImageAddress = Context.ImageAddress;
  *ImageSize = Context.ImageSize;
  *EntryPoint = Context.EntryPoint;
  DEBUG((DEBUG_INFO | DEBUG_LOAD, "Loading PEIM at 0x%11p EntryPoint=0x%11p ", (VOID *)(UINTN)*ImageAddress,
         (VOID *)(UINTN)*EntryPoint));
  PrintModuleName(Context);
  return EFI_SUCCESS;
}

#if defined(ZORN_FLAVOUR_HOST)
// Host builds run modules as x86-64 ELF shared objects, which relocate themselves.
BOOLEAN IsHostElf(CONST VOID *Image) {
  // Matches the ELF magic, class 2 (64-bit) and machine 62 (x86-64) at offset 18. The first 20
  // bytes of the image must be readable.
  CONST UINT8 *Bytes = (CONST UINT8 *)Image;
  UINT16 Machine;
  MemCopyUnchecked(&Machine, Bytes + 18, sizeof(Machine));
  return Bytes[0] == 0x7F && Bytes[1] == 'E' && Bytes[2] == 'L' && Bytes[3] == 'F' && Bytes[4] == 2 &&
         Machine == 62;
}
#endif

// A module that asked to be shadowed is loaded again only when it can be relocated.
BOOLEAN RelocationsStripped(EFI_PHYSICAL_ADDRESS ImageAddress, UINT64 ImageSize) {
  PE_COFF_BUFFER_SOURCE Source = {(CONST VOID *)(UINTN)ImageAddress, (UINTN)ImageSize};
  PE_COFF_IMAGE_CONTEXT Context;
  MemClear(&Context, sizeof(Context));
  Context.ReadImage = PeCoffLoaderBufferRead;
  Context.Handle = &Source;
  // An image whose headers cannot be parsed counts as stripped, so it is refused as well.
  return EFI_ERROR(PeCoffLoaderGetImageInfo(&Context)) || Context.RelocsStripped;
}

}  // namespace

// Takes the part after the last slash or backslash, up to its first dot, and adds ".efi":
// "Build\\Foo.Bar.pdb" becomes "Foo.efi". A path that ends in a separator gives just ".efi".
BOOLEAN FormatModuleName(CONST CHAR8 *PdbPath, CHAR8 *Name, UINTN NameSize) {
  if (PdbPath == NULL || Name == NULL || NameSize < 5) {
    return FALSE;
  }
  CONST CHAR8 *Start = PdbPath;
  for (CONST CHAR8 *Cursor = PdbPath; *Cursor != '\0'; Cursor++) {
    if (*Cursor == '\\' || *Cursor == '/') {
      Start = Cursor + 1;
    }
  }
  UINTN Length = 0;
  // Long names are cut, not refused. With NameSize 8 at most 3 characters are kept, leaving 5
  // bytes for the suffix and its terminator.
  while (Start[Length] != '\0' && Start[Length] != '.' && Length < PEI_MODULE_NAME_MAX &&
         Length + 5 < NameSize) {
    Name[Length] = Start[Length];
    Length++;
  }
  MemCopyUnchecked(Name + Length, ".efi", 5);
  return TRUE;
}

VOID CoreInstallLoadFile(CorePrivateData *Private) {
  Private->OwnLoadFileDescriptor = &mLoadFileDescriptor;
  EFI_STATUS Status = InstallPpiWorker(Private, &mLoadFileDescriptor, FALSE);
  ASSERT_EFI_ERROR(Status);
}

VOID CoreReinstallLoadFile(CorePrivateData *Private) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Private->OwnLoadFileDescriptor != NULL) {
    // The private data names the descriptor that was installed, while &mLoadFileDescriptor is the
    // one in the copy of the core now running. The two differ once the core runs from another
    // address.
    Status = PeiReInstallPpi(ServicesOf(Private), Private->OwnLoadFileDescriptor, &mLoadFileDescriptor);
  }
  ASSERT_EFI_ERROR(Status);
  // On failure the old pointer stays, so it still names the installed descriptor.
  if (!EFI_ERROR(Status)) {
    Private->OwnLoadFileDescriptor = &mLoadFileDescriptor;
  }
}

// EntryPoint may already be set when a later check fails, so callers must go by the status.
EFI_STATUS LoadModuleImage(CorePrivateData *Private, EFI_PEI_FILE_HANDLE FileHandle, UINT8 ModuleState,
                           EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState) {
  EFI_PHYSICAL_ADDRESS ImageAddress = 0;
  UINT64 ImageSize = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_LOAD_FILE_PPI *LoadFile = NULL;
    Status = PeiLocatePpi(ServicesOf(Private), &gEfiPeiLoadFilePpiGuid, Instance, NULL, (VOID **)&LoadFile);
    // This is the only way out when no loader takes the file: the status returned is that of the
    // PPI search, not the last loader's error.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status =
        LoadFile->LoadFile(LoadFile, FileHandle, &ImageAddress, &ImageSize, EntryPoint, AuthenticationState);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  CONST VOID *Image = (CONST VOID *)(UINTN)ImageAddress;
#if defined(ZORN_FLAVOUR_HOST)
  // An ELF image has no PE headers, so the checks below would reject it.
  if (IsHostElf(Image)) {
    return EFI_SUCCESS;
  }
#endif
  // A module in this state is to be loaded a second time into memory, which needs its relocations.
  if (ModuleState == PEIM_STATE_REGISTER_FOR_SHADOW && RelocationsStripped(ImageAddress, ImageSize)) {
    ASSERT_TEXT(FALSE, "!IsStrip");
    return EFI_UNSUPPORTED;
  }
  if (PeCoffLoaderGetMachineType(Image) != PE_COFF_MACHINE_X64) {
    ASSERT_TEXT(
        FALSE,
        "EFI_IMAGE_MACHINE_TYPE_SUPPORTED (PeCoffLoaderGetMachineType ((VOID *) (UINTN) ImageAddress))");
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
