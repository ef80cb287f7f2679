// Volume bytes from outside through the core's readers: the volume is announced, then
// every file is searched, described and searched for sections, through encapsulations.
#include <FwVol.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Decompress.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreFixture.h"

namespace {

// Feeds arbitrary bytes to the core as a firmware volume and walks the files it finds, exercising
// the header, file and section parsing. The first input byte steers the run; the rest becomes the
// volume, copied into a page-aligned, zero-padded buffer. A small decompress PPI, handed to the
// core at start, returns stored section content in place, without a copy.
EFI_STATUS EFIAPI Decompress(CONST EFI_PEI_DECOMPRESS_PPI *, CONST EFI_COMPRESSION_SECTION *Section,
                             VOID **Output, UINTN *OutputSize) {
  // Stored content only, bounded by what the section itself claims.
  UINT32 Size = FfsSize24(Section->CommonHeader.Size);
  if (Section->CompressionType != EFI_NOT_COMPRESSED || Size < sizeof(*Section) ||
      Section->UncompressedLength > Size - sizeof(*Section)) {
    return EFI_UNSUPPORTED;
  }
  *Output = (UINT8 *)Section + sizeof(*Section);
  *OutputSize = Section->UncompressedLength;
  return EFI_SUCCESS;
}
EFI_PEI_DECOMPRESS_PPI gDecompress = {Decompress};
EFI_PEI_PPI_DESCRIPTOR gDecompressPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         &gEfiPeiDecompressPpiGuid, &gDecompress};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Data[0] must exist, and at most 0x10000 bytes remain for the volume.
  if (Size < 1 || Size > 0x10001) return 0;
  // Rounded up to whole pages because aligned_alloc expects a multiple of the alignment: 0x1001
  // input bytes give 0x2000.
  size_t Room = (Size + 0xFFF) & ~(size_t)0xFFF;
  auto *Volume = static_cast<uint8_t *>(aligned_alloc(0x1000, Room));
  memset(Volume, 0, Room);
  memcpy(Volume, Data + 1, Size - 1);
  {
    // The inner scope ends the core's life before Volume is freed, as its records can point into
    // that buffer.
    pei_test::CoreFixture Core(0x20000, 0, false);
    Core.Start(&gDecompressPpi);
    const EFI_PEI_SERVICES **S = Core.Services();
    // The first byte picks the format the announcement names.
    EFI_GUID *Format = (Data[0] & 1) ? &gEfiFirmwareFileSystem3Guid : &gEfiFirmwareFileSystem2Guid;
    FvInfoPpiInstall(FALSE, Format, Volume, (UINT32)(Size - 1), nullptr, nullptr, Data[0] >> 4);
    EFI_PEI_FV_HANDLE Handle = nullptr;
    if ((*S)->FfsFindNextVolume(S, 0, &Handle) == EFI_SUCCESS) {
      EFI_PEI_FILE_HANDLE File = nullptr;
      // The cap of 512 files bounds the time one input can take.
      for (int Count = 0; Count < 512 && (*S)->FfsFindNextFile(S, 0, Handle, &File) == EFI_SUCCESS; Count++) {
        EFI_FV_FILE_INFO2 Info;
        (*S)->FfsGetFileInfo2(File, &Info);
        for (EFI_SECTION_TYPE Type :
             {EFI_SECTION_RAW, EFI_SECTION_PEI_DEPEX, EFI_SECTION_PE32, EFI_SECTION_FIRMWARE_VOLUME_IMAGE}) {
          for (UINTN Instance = 0; Instance < 3; Instance++) {
            VOID *Section = nullptr;
            UINT32 Status = 0;
            (*S)->FindSectionData3(S, Type, Instance, File, &Section, &Status);
          }
        }
        // The search by name starts at the first file, so with duplicate names Named can be an
        // earlier file than File.
        EFI_PEI_FILE_HANDLE Named = nullptr;
        (*S)->FfsFindFileByName(&static_cast<EFI_FFS_FILE_HEADER *>(File)->Name, Handle, &Named);
      }
    }
  }
  free(Volume);
  return 0;
}
