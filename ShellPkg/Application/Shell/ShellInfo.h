// The running shell's state record and the small records hung on its lists.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/DevicePath.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Bits of ShellInitSettings.OptionFlags, one per start-up option.
#define SHELL_OPTION_STARTUP 0x0001u
#define SHELL_OPTION_NO_STARTUP 0x0002u
#define SHELL_OPTION_NO_CONSOLE_OUT 0x0004u
#define SHELL_OPTION_NO_CONSOLE_IN 0x0008u
#define SHELL_OPTION_NO_INTERRUPT 0x0010u
#define SHELL_OPTION_NO_MAP 0x0020u
#define SHELL_OPTION_NO_VERSION 0x0040u
#define SHELL_OPTION_DELAY 0x0080u
#define SHELL_OPTION_EXIT 0x0100u
#define SHELL_OPTION_NO_NEST 0x0200u

struct ShellInitSettingsRecord {
  UINT16 OptionFlags;
  UINTN StartDelay;  // seconds
  CHAR16 *StartFileName;
  CHAR16 *FileOptions;
};

// A buffer handed out by a shell-protocol member, freed before the next prompt.
struct DeferredFreeNode {
  ListLink Link;
  VOID *Buffer;
};

// A shell interface that this shell replaced at start.
struct OldShellEntry {
  ListLink Link;
  EFI_SHELL_PROTOCOL *Interface;
  EFI_HANDLE Handle;
};

// One pipe being run, newest first on ShellInfoObject::SplitList.
struct SPLIT_LIST {
  ListLink Link;
  SHELL_FILE_HANDLE SplitStdOut;
  SHELL_FILE_HANDLE SplitStdIn;
};

struct ConsoleLoggerRecord;

struct ShellInfoObject {
  EFI_SHELL_PARAMETERS_PROTOCOL *NewShellParametersProtocol;
  EFI_SHELL_PROTOCOL *NewEfiShellProtocol;
  BOOLEAN PageBreakEnabled;
  BOOLEAN RootShellInstance;
  ShellInitSettingsRecord ShellInitSettings;
  ListLink DeferredFreeList;  // DeferredFreeNode
  ListLink HistoryList;
  BOOLEAN TypingInsertMode;
  EFI_HII_HANDLE HiiHandle;
  UINTN LoggedScreenCount;
  EFI_DEVICE_PATH_PROTOCOL *ShellDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *ShellFilePath;
  ConsoleLoggerRecord *ConsoleInfo;
  EFI_SHELL_PARAMETERS_PROTOCOL *ParentShellParameters;
  ListLink OldShellList;  // OldShellEntry
  ListLink SplitList;     // SPLIT_LIST
  VOID *BreakKeyHandles[4];
  VOID *PauseKeyHandles[4];
  BOOLEAN OutputPaused;
};

extern ShellInfoObject gShellInfoObject;

// Puts Buffer on gShellInfoObject.DeferredFreeList and returns it; NULL for a NULL
// Buffer or when the node cannot be allocated (the buffer is then freed, since the
// caller hands it out and never frees it).
VOID *AddToDeferredFreeList(VOID *Buffer);
// Removes every node of a DeferredFreeNode list, freeing its buffer and the node.
VOID FreeDeferredList(ListLink *List);
