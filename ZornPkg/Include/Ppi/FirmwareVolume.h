// The firmware-volume PPI: a reader of one volume format (named by the format's GUID).
#pragma once

#include <Pi/PiPeiCis.h>

// Describes a table through which one volume format is read, so that callers need not know the
// layout. ProcessVolume comes first: it turns a raw buffer into a volume handle. The file searches
// work from volume handles and yield file handles, which the file-information and section
// functions then take. Handles belong to the reader that made them and should go back to the same
// table.
struct EFI_PEI_FIRMWARE_VOLUME_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_PROCESS_FV)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, VOID *Buffer,
                                                  UINTN BufferSize, EFI_PEI_FV_HANDLE *FvHandle);
// FileHandle is both input and output: a null handle starts the search, and the last file found
// resumes it after that file.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_FIND_FILE_TYPE)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                      EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE FvHandle,
                                                      EFI_PEI_FILE_HANDLE *FileHandle);
// FvHandle is a pointer here, unlike in the search by type, because the function can also report
// which volume held the file.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_FIND_FILE_NAME)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                      CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE *FvHandle,
                                                      EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_GET_FILE_INFO)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                     EFI_PEI_FILE_HANDLE FileHandle,
                                                     EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_GET_FILE_INFO2)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                      EFI_PEI_FILE_HANDLE FileHandle,
                                                      EFI_FV_FILE_INFO2 *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_GET_INFO)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                EFI_PEI_FV_HANDLE FvHandle, EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_FIND_SECTION)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                    EFI_SECTION_TYPE SearchType,
                                                    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
// SearchInstance counts matches from zero, so 1 asks for the second section of that type. The
// authentication status comes back beside the data.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FV_FIND_SECTION2)(CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This,
                                                     EFI_SECTION_TYPE SearchType, UINTN SearchInstance,
                                                     EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                                     UINT32 *AuthenticationStatus);

// The first letter lands in the low byte, giving 0x50564650, so the bytes read PFVP in
// little-endian memory.
#define EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE SIGNATURE_32('P', 'F', 'V', 'P')
#define EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION 0x00010030u

struct EFI_PEI_FIRMWARE_VOLUME_PPI {
  EFI_PEI_FV_PROCESS_FV ProcessVolume;
  EFI_PEI_FV_FIND_FILE_TYPE FindFileByType;
  EFI_PEI_FV_FIND_FILE_NAME FindFileByName;
  EFI_PEI_FV_GET_FILE_INFO GetFileInfo;
  EFI_PEI_FV_GET_INFO GetVolumeInfo;
  EFI_PEI_FV_FIND_SECTION FindSectionByType;
  // The two extended functions follow the six basic ones, leaving those at offsets 0 to 40. The
  // order differs from that of the typedefs above, which matters for positional initializers.
  EFI_PEI_FV_GET_FILE_INFO2 GetFileInfo2;
  EFI_PEI_FV_FIND_SECTION2 FindSectionByType2;
  UINT32 Signature;
  UINT32 Revision;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_PPI) == 72);
// Eight pointers of 8 bytes put the signature at 64; two UINT32 fields then bring the size to 72.
static_assert(OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_PPI, Signature) == 64);
