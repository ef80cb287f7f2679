// The boot-option editor's state for one command line, and its steps.
#pragma once

#include <Library/LoadOptionLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

#include "BcfgCommands.h"

enum BcfgTarget : UINT32 { BcfgTargetBootOrder = 0, BcfgTargetDriverOrder = 1, BcfgTargetMax = 2 };

enum BcfgType : UINT32 {
  BcfgTypeDump = 0,
  BcfgTypeAdd = 1,
  BcfgTypeAddp = 2,
  BcfgTypeAddh = 3,
  BcfgTypeRm = 4,
  BcfgTypeMv = 5,
  BcfgTypeOpt = 6,
  BcfgTypeMod = 7,
  BcfgTypeModf = 8,
  BcfgTypeModp = 9,
  BcfgTypeModh = 10,
  BcfgTypeMax = 11
};

struct BcfgOperation {
  UINT32 Target;
  UINT32 Type;
  UINT16 Number1;
  UINT16 Number2;
  UINTN HandleIndex;
  CHAR16 *FileName;       // owned
  CHAR16 *Description;    // owned
  UINT16 *Order;          // owned; 8 zero bytes follow the last entry
  CONST CHAR16 *OptData;  // borrowed from the argument list
};

// Prints a message of this library's package with "bcfg" as its first argument.
// Messages 21, 25 and 26 carry no command name: BcfgPlainMessage.
#define BcfgPlainMessage(Id, ...) \
  PrintHiiMessage(-1, -1, nullptr, (Id), mBcfgHiiHandle __VA_OPT__(, ) __VA_ARGS__)
#define BcfgMessage(Id, ...) \
  PrintHiiMessage(-1, -1, nullptr, (Id), mBcfgHiiHandle, u"bcfg" __VA_OPT__(, ) __VA_ARGS__)

// The value of "-opt" as typed, double quotes kept (from the running command line), as a
// new pool string; null when that line is not at hand or gives no value.
CHAR16 *BcfgOptValueAsTyped();

// "BootOrder" or "DriverOrder"; "Boot" or "Driver".
CONST CHAR16 *BcfgOrderName(UINT32 Target);
UINT32 BcfgOptionType(UINT32 Target);
// The option variable name of an option number into Name (32 characters).
VOID BcfgOptionName(UINT32 Target, UINTN Number, CHAR16 *Name);

// TRUE when a driver manages Handle, it has a parent or children, or (WithPath) it
// carries a device path.
BOOLEAN BcfgHandleIsController(EFI_HANDLE Handle, BOOLEAN WithPath);
// The device path of a driver image: its device's path joined with its file path.
EFI_STATUS BcfgDriverImagePath(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **Path);
// The device path of a file word (from its first hard-drive node on when FromPartition).
// Prints the refusal and answers the command's status; *Path is a new pool path.
SHELL_STATUS BcfgFilePath(CONST CHAR16 *FileWord, BOOLEAN FromPartition, EFI_DEVICE_PATH_PROTOCOL **Path);

SHELL_STATUS BcfgDump(CONST BcfgOperation *Operation, UINTN OrderCount, BOOLEAN Verbose);
SHELL_STATUS BcfgAdd(CONST BcfgOperation *Operation, UINTN OrderCount);
SHELL_STATUS BcfgRemove(CONST BcfgOperation *Operation, UINTN OrderCount);
SHELL_STATUS BcfgMove(CONST BcfgOperation *Operation, UINTN OrderCount);
SHELL_STATUS BcfgModifyOption(CONST BcfgOperation *Operation, UINTN OrderCount);
SHELL_STATUS BcfgOptionalData(CONST BcfgOperation *Operation, UINTN OrderCount);
