// The older shell environment interface (version 2), which shells before the shell
// protocol offered their commands: command execution, variables, the current
// directory, file-argument expansion, page break and the execution-break query.
// Only an instance whose SESGuid holds the extension GUID is version 2.
#pragma once

#include <Guid/FileInfo.h>
#include <Library/BaseLib/LinkedList.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

// Lays out a table of function pointers called across image boundaries, so the slot order and the
// EFIAPI signatures are a binary contract. A caller finds the table by the first GUID, then
// compares SESGuid with the second before touching anything declared after it. File arguments
// travel in a list: the caller hands a list head to FileMetaArg, walks the SHELL_FILE_ARG records
// linked from it and gives the same head to FreeFileList. Page break and key filter have separate
// slots for setting and reading, so that state is kept behind the table.
#define SHELL_ENVIRONMENT_PROTOCOL_GUID              \
  {                                                  \
    0x47C7B221, 0xC42A, 0x11D2, {                    \
      0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B \
    }                                                \
  }
#define EFI_SE_EXT_SIGNATURE_GUID                    \
  {                                                  \
    0xD2C18636, 0x40E5, 0x4EB5, {                    \
      0xA3, 0x1B, 0x36, 0x69, 0x5F, 0xD4, 0x2C, 0x87 \
    }                                                \
  }

// The signature of a file-argument record: "farg".
#define SHELL_FILE_ARG_SIGNATURE SIGNATURE_32('f', 'a', 'r', 'g')

// One file of an expanded file argument (FileMetaArg), linked through Link.
struct SHELL_FILE_ARG {
  // Four bytes of padding follow on 64-bit builds, which puts Link at offset 8. A list walk
  // therefore gets from a Link back to its record by subtracting that offset, not by a plain cast,
  // and can check this field against SHELL_FILE_ARG_SIGNATURE.
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_STATUS Status;
  EFI_FILE_PROTOCOL *Parent;
  UINT64 OpenMode;
  CHAR16 *ParentName;
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath;
  CHAR16 *FullName;
  CHAR16 *FileName;
  EFI_FILE_PROTOCOL *Handle;
  EFI_FILE_INFO *Info;
};

typedef EFI_STATUS(EFIAPI *SHELLENV_EXECUTE)(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine,
                                             BOOLEAN DebugOutput);
typedef CHAR16 *(EFIAPI *SHELLENV_GET_ENV)(CHAR16 *Name);
typedef CHAR16 *(EFIAPI *SHELLENV_GET_MAP)(CHAR16 *Name);
typedef EFI_STATUS(EFIAPI *SHELLENV_ADD_CMD)(VOID *Handler, CHAR16 *Command, VOID *GetLineHelp);
typedef VOID(EFIAPI *SHELLENV_ADD_PROT)(EFI_GUID *Protocol, VOID *DumpToken, VOID *DumpInfo,
                                        CHAR16 *IdString);
typedef CHAR16 *(EFIAPI *SHELLENV_GET_PROT)(EFI_GUID *Protocol, BOOLEAN GenId);
typedef CHAR16 *(EFIAPI *SHELLENV_CUR_DIR)(CHAR16 *DeviceName);
typedef EFI_STATUS(EFIAPI *SHELLENV_FILE_META_ARG)(CHAR16 *Arg, LIST_ENTRY *ListHead);
typedef EFI_STATUS(EFIAPI *SHELLENV_FREE_FILE_LIST)(LIST_ENTRY *ListHead);
// A plain data pointer, so the slot keeps its place in the table but cannot be called without a
// cast.
typedef VOID *SHELLENV_NEW_SHELL;
typedef BOOLEAN(EFIAPI *SHELLENV_BATCH_IS_ACTIVE)(VOID);
typedef VOID(EFIAPI *SHELLENV_FREE_RESOURCES)(VOID);
typedef VOID(EFIAPI *SHELLENV_ENABLE_PAGE_BREAK)(INT32 StartRow, BOOLEAN AutoWrap);
typedef VOID(EFIAPI *SHELLENV_DISABLE_PAGE_BREAK)(VOID);
typedef BOOLEAN(EFIAPI *SHELLENV_GET_PAGE_BREAK)(VOID);
typedef VOID(EFIAPI *SHELLENV_SET_KEY_FILTER)(UINT32 KeyFilter);
typedef UINT32(EFIAPI *SHELLENV_GET_KEY_FILTER)(VOID);
typedef BOOLEAN(EFIAPI *SHELLENV_GET_EXECUTION_BREAK)(VOID);
typedef VOID(EFIAPI *SHELLENV_INCREMENT_SHELL_NESTING_LEVEL)(VOID);
typedef VOID(EFIAPI *SHELLENV_DECREMENT_SHELL_NESTING_LEVEL)(VOID);
typedef BOOLEAN(EFIAPI *SHELLENV_IS_ROOT_SHELL)(VOID);
typedef VOID(EFIAPI *SHELLENV_CLOSE_CONSOLE_PROXY)(EFI_HANDLE ConInHandle,
                                                   EFI_SIMPLE_TEXT_INPUT_PROTOCOL **ConIn,
                                                   EFI_HANDLE ConOutHandle,
                                                   EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL **ConOut);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *SHELLENV_NAME_TO_PATH)(CHAR16 *Path);
typedef EFI_STATUS(EFIAPI *SHELLENV_GET_FS_NAME)(EFI_DEVICE_PATH_PROTOCOL *DevPath, BOOLEAN ConsistMapping,
                                                 CHAR16 **Name);
// Same signature as SHELLENV_FILE_META_ARG, so the compiler would accept either function in either
// slot.
typedef EFI_STATUS(EFIAPI *SHELLENV_FILE_META_ARG_NO_WILDCARD)(CHAR16 *Arg, LIST_ENTRY *ListHead);
typedef EFI_STATUS(EFIAPI *SHELLENV_DEL_DUP_FILE)(LIST_ENTRY *ListHead);
typedef EFI_STATUS(EFIAPI *SHELLENV_GET_FS_DEVICE_PATH)(CHAR16 *Name, EFI_DEVICE_PATH_PROTOCOL **DevicePath);

// Fields must not be reordered, inserted or removed, since a separately built image finds each one
// by offset. On a 64-bit build the twelve pointers up to FreeResources take 96 bytes, SESGuid sits
// at 96, the two version numbers at 112 and 116, and EnablePageBreak at 120.
struct EFI_SHELL_ENVIRONMENT2 {
  SHELLENV_EXECUTE Execute;
  SHELLENV_GET_ENV GetEnv;
  SHELLENV_GET_MAP GetMap;
  SHELLENV_ADD_CMD AddCmd;
  SHELLENV_ADD_PROT AddProt;
  SHELLENV_GET_PROT GetProt;
  SHELLENV_CUR_DIR CurDir;
  SHELLENV_FILE_META_ARG FileMetaArg;
  SHELLENV_FREE_FILE_LIST FreeFileList;
  SHELLENV_NEW_SHELL NewShell;
  SHELLENV_BATCH_IS_ACTIVE BatchIsActive;
  SHELLENV_FREE_RESOURCES FreeResources;
  EFI_GUID SESGuid;  // EFI_SE_EXT_SIGNATURE_GUID for version 2
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  SHELLENV_ENABLE_PAGE_BREAK EnablePageBreak;
  SHELLENV_DISABLE_PAGE_BREAK DisablePageBreak;
  SHELLENV_GET_PAGE_BREAK GetPageBreak;
  SHELLENV_SET_KEY_FILTER SetKeyFilter;
  SHELLENV_GET_KEY_FILTER GetKeyFilter;
  SHELLENV_GET_EXECUTION_BREAK GetExecutionBreak;
  SHELLENV_INCREMENT_SHELL_NESTING_LEVEL IncrementShellNestingLevel;
  SHELLENV_DECREMENT_SHELL_NESTING_LEVEL DecrementShellNestingLevel;
  SHELLENV_IS_ROOT_SHELL IsRootShell;
  SHELLENV_CLOSE_CONSOLE_PROXY CloseConsoleProxy;
  // These four untyped slots hold the later offsets in place: with 8-byte pointers they span 200
  // to 231, so NameToPath lands at 232.
  VOID *HandleEnum;
  VOID *ProtocolInfoEnum;
  VOID *GetDeviceName;
  VOID *GetShellMode;
  SHELLENV_NAME_TO_PATH NameToPath;
  SHELLENV_GET_FS_NAME GetFsName;
  SHELLENV_FILE_META_ARG_NO_WILDCARD FileMetaArgNoWildCard;
  SHELLENV_DEL_DUP_FILE DelDupFileArg;
  SHELLENV_GET_FS_DEVICE_PATH GetFsDevicePath;
};

// An inline variable gives every source file that includes the header the same object. It is not
// const, so its address can go to boot services that take a plain EFI_GUID pointer.
inline EFI_GUID gEfiShellEnvironment2Guid = SHELL_ENVIRONMENT_PROTOCOL_GUID;
inline EFI_GUID gEfiShellEnvironment2ExtGuid = EFI_SE_EXT_SIGNATURE_GUID;
