// openinfo: the open records of every named protocol on one handle.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Prints who has opened each named protocol on one handle, and in which mode. RunCommandOpeninfo
// accepts exactly one word, resolves it and passes both handle and word to ShowOpenRecords, which
// needs the word just for its error messages. ShowOpenRecords fetches the handle's protocol GUIDs,
// then the open records of each, and prints a line per record with AttributeText naming the mode.
// The command has no options, so the table holds nothing but its end mark.
const ShellOptionSpec kOpeninfoOptions[] = {{nullptr, OptionTableEnd}};

// Compares the whole attribute value, not single bits: driver and exclusive together have their
// own case, and any other combination reads Unknown. Every text is padded to nine characters, so
// what follows it lines up.
CONST CHAR16 *AttributeText(UINT32 Attributes) {
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
      return u"HandProt ";
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
      return u"GetProt  ";
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      return u"TestProt ";
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      return u"Child    ";
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      return u"Driver   ";
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return u"Exclusive";
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return u"DriverEx ";
    default:
      return u"Unknown  ";
  }
}

}  // namespace

SHELL_STATUS ShowOpenRecords(EFI_HANDLE Handle, CONST CHAR16 *Word) {
  PrintHiiMessage(-1, -1, nullptr, STR_OPENINFO_HEADER_LINE, mDriver1HiiHandle, IndexOfHandle(Handle),
                  Handle);
  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 0;
  // The header line is already out at this point, so a handle whose protocols cannot be read shows
  // the header and then the error.
  EFI_STATUS Status = gBS->ProtocolsPerHandle(Handle, &Guids, &GuidCount);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"openinfo", Word);
    return SHELL_NOT_FOUND;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN I = 0; I < GuidCount; I++) {
    CHAR16 *Name = GuidNameText(Guids[I], nullptr);
    // A protocol without a name is passed over and its records are not read.
    if (Name == nullptr) continue;
    PrintColored(-1, -1, u"%H%s%N\r\n", Name);
    PoolFree(Name);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Records = nullptr;
    UINTN Count = 0;
    Status = gBS->OpenProtocolInformation(Handle, Guids[I], &Records, &Count);
    if (EFI_ERROR(Status)) {
      // The protocol went away (or its records could not be read): say so and go on.
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"openinfo", Word);
      Result = SHELL_NOT_FOUND;
      continue;
    }
    Result = SHELL_SUCCESS;
    for (UINTN R = 0; R < Count; R++) {
      UINTN Agent = IndexOfHandle(Records[R].AgentHandle);
      UINTN Controller = IndexOfHandle(Records[R].ControllerHandle);
      CONST CHAR16 *DriverName = DriverNameOfHandle(Records[R].AgentHandle, nullptr);
      // Index 0 means there is no controller to show, as for an open made without one, so the
      // shorter line leaves that column out.
      if (Controller == 0) {
        PrintHiiMessage(-1, -1, nullptr, STR_OPENINFO_MIN_LINE, mDriver1HiiHandle, Agent,
                        static_cast<UINTN>(Records[R].OpenCount), AttributeText(Records[R].Attributes),
                        DriverName);
      } else {
        PrintHiiMessage(-1, -1, nullptr, STR_OPENINFO_LINE, mDriver1HiiHandle, Agent, Controller,
                        static_cast<UINTN>(Records[R].OpenCount), AttributeText(Records[R].Attributes),
                        DriverName);
      }
    }
    if (Records != nullptr) PoolFree(Records);
  }
  // Only the array is freed; the GUIDs it points to are not the caller's.
  PoolFree(Guids);
  return Result;
}

extern "C" SHELL_STATUS EFIAPI RunCommandOpeninfo(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kOpeninfoOptions, u"openinfo", &List);
  if (Result != SHELL_SUCCESS) return Result;
  UINTN Count = CountPositionalArguments(List);
  CONST CHAR16 *Word = PositionalArgument(List, 1);
  EFI_HANDLE Handle = nullptr;
  // Position 0 is counted too, so a single handle word gives 2. The order of the branches matters:
  // HandleFromWord is reached only with exactly one word to resolve.
  if (Count > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"openinfo");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Word == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_FEW, mDriver1HiiHandle, u"openinfo");
    Result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(HandleFromWord(Word, &Handle))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"openinfo", Word);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    Result = ShowOpenRecords(Handle, Word);
  }
  ReleaseArgumentList(List);
  return Result;
}
