// Firmware volume 2 protocol: files and sections of a firmware volume.
#pragma once

#include <Uefi/UefiBaseType.h>

// Gives callers binary access to a firmware volume, whose files are named by GUID. A caller
// locates the protocol by its own GUID, walks the volume with GetNextFile and passes a name it
// finds to ReadFile, or to ReadSection, which picks a section by type and instance. Calls go
// through function pointers in the protocol structure and take that structure as This. The field
// order is the contract with the driver that installs it, so fields can't be moved or inserted.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID           \
  {                                                  \
    0x220E73B6, 0x6BDB, 0x4413, {                    \
      0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A \
    }                                                \
  }

typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

// Section types.
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_USER_INTERFACE 0x15

// Element of the array passed to WriteFile, with NumberOfFiles as its length. A single entry with
// BufferSize 0 asks for the named file to be deleted.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// A null Buffer asks only for size, type and attributes; a null *Buffer makes the volume allocate
// the file data from pool, which the caller then frees.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             CONST EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                                             EFI_FV_FILETYPE *FoundType,
                                             EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             UINT32 *AuthenticationStatus);
// A null *Buffer makes the volume allocate the section data from pool for the caller.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy,
                                              EFI_FV_WRITE_FILE_DATA *FileData);
// Key is the walk's position: the caller supplies KeySize zeroed bytes to start and passes them
// back unchanged for each next file. FileType is also an input, the type to look for, so it must
// be set again before each call.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                 EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN BufferSize,
                                            CONST VOID *Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// Six 8-byte pointers put KeySize at 48. Four bytes of padding follow it, so ParentHandle starts
// at 56 and the two info pointers end at 80; the numbers hold only for 64-bit builds.
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
