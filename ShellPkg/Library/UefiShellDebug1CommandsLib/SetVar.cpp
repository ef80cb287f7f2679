// setvar: shows, creates, changes or deletes one UEFI variable. The value is written as
// data elements, "=" and a prefix that says how its text becomes bytes.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>

#include "Debug1Commands.h"

namespace {

// Shows one UEFI variable when only a name is given, and otherwise builds a value from the data
// arguments and writes it. BuildValue calls ConvertSetvarElement twice per argument: first without
// a buffer to validate and measure, then to fill one buffer allocated for the total. The
// converters all rely on Deliver for this size protocol, so a new element form must report the
// same size on both calls. SetVariableFromArguments reads the variable before writing, since an
// existing one determines the attributes. Apart from the argument list, the state kept between
// calls is the located text-to-device-path protocol.
CONST CHAR16 kCommand[] = u"setvar";
// Sixteen hexadecimal digits fill the 64-bit value that ConvertNumber builds.
constexpr UINTN kMaxNumberDigits = 16;

// Located on first use and kept for later runs.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *mSetvarPathFromText = nullptr;

// Case-sensitive. A text shorter than the prefix fails at its terminator, so nothing beyond it is
// read.
BOOLEAN HasPrefix(CONST CHAR16 *Text, CONST CHAR16 *Prefix) {
  for (; *Prefix != 0; Text++, Prefix++) {
    if (*Text != *Prefix) return FALSE;
  }
  return TRUE;
}

// Stores Bytes into Buffer when it has room: the contract of ConvertSetvarElement.
EFI_STATUS Deliver(UINTN Needed, UINT8 *Buffer, UINTN *Size) {
  // A null Buffer never has room, which turns the call into a size query. No data is copied here:
  // *Size receives the needed size either way, and the converter writes its bytes after success.
  BOOLEAN Room = Buffer != nullptr && *Size >= Needed;
  *Size = Needed;
  return Room ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS ConvertNumber(CONST CHAR16 *Digits, UINT8 *Buffer, UINTN *Size) {
  UINTN Count = StrnLenS(Digits, kMaxNumberDigits + 1);
  if (Count > kMaxNumberDigits || !IsHexDigitsOnly(Digits)) return EFI_INVALID_PARAMETER;
  // The digit count, leading zeros included, selects a width of 1, 2, 4 or 8 bytes: 0x1 takes one
  // byte but 0x0001 takes two.
  UINTN Needed = Count == 0 ? 0 : Count <= 2 ? 1 : Count <= 4 ? 2 : Count <= 8 ? 4 : 8;
  EFI_STATUS Status = Deliver(Needed, Buffer, Size);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Count; Index++) Value = (Value << 4) | HexDigitValue(Digits[Index]);
  // The lowest byte goes first, so 0x123 is stored as 23 01.
  for (UINTN Index = 0; Index < Needed; Index++) Buffer[Index] = (UINT8)(Value >> (8 * Index));
  return EFI_SUCCESS;
}

// Bytes keep the order in which they are typed: 0123 becomes 01 23, whereas the number 0x0123
// becomes 23 01. An odd number of digits is refused because the last byte would be incomplete.
EFI_STATUS ConvertHexBytes(CONST CHAR16 *Digits, UINT8 *Buffer, UINTN *Size) {
  UINTN Count = StrLen(Digits);
  if ((Count % 2) != 0 || !IsHexDigitsOnly(Digits)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = Deliver(Count / 2, Buffer, Size);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count / 2; Index++) {
    Buffer[Index] = (UINT8)((HexDigitValue(Digits[2 * Index]) << 4) | HexDigitValue(Digits[2 * Index + 1]));
  }
  return EFI_SUCCESS;
}

// Stores the low byte of each character and no terminator, so "AB" takes two bytes.
EFI_STATUS ConvertAscii(CONST CHAR16 *Text, UINT8 *Buffer, UINTN *Size) {
  UINTN Count = StrLen(Text);
  EFI_STATUS Status = Deliver(Count, Buffer, Size);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++) Buffer[Index] = (UINT8)Text[Index];
  return EFI_SUCCESS;
}

// Copies the 16-bit characters as they are, again without a terminator: "AB" takes four bytes.
EFI_STATUS ConvertUcs2(CONST CHAR16 *Text, UINT8 *Buffer, UINTN *Size) {
  UINTN Count = StrLen(Text);
  EFI_STATUS Status = Deliver(Count * sizeof(CHAR16), Buffer, Size);
  if (EFI_ERROR(Status)) return Status;
  MemCopy(Buffer, Text, Count * sizeof(CHAR16));
  return EFI_SUCCESS;
}

EFI_STATUS ConvertDevicePath(CONST CHAR16 *Text, UINT8 *Buffer, UINTN *Size) {
  if (mSetvarPathFromText == nullptr &&
      EFI_ERROR(
          gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, (VOID **)&mSetvarPathFromText))) {
    // Back to null after a failed lookup, so the next call tries again instead of using a bad
    // pointer.
    mSetvarPathFromText = nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path =
      mSetvarPathFromText != nullptr ? mSetvarPathFromText->ConvertTextToDevicePath(Text) : nullptr;
  if (Path == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_SETVAR_PATH_FAILED, mDebug1HiiHandle, kCommand);
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = DevicePathByteSize(Path);
  EFI_STATUS Status = Deliver(Needed, Buffer, Size);
  if (!EFI_ERROR(Status)) MemCopy(Buffer, Path, Needed);
  // The path is built anew on each call, even for a size query, so it must be freed whether or not
  // it was copied.
  PoolFree(Path);
  return Status;
}

}  // namespace

// Empty text passes, which lets a bare H or 0x stand for an element of zero bytes.
BOOLEAN IsHexDigitsOnly(CONST CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    if (!IsHexDigitChar(*Text)) return FALSE;
  }
  return TRUE;
}

// The first matching prefix decides, and a failed conversion is not retried as another form. Thus
// "Start" is the S form and stores "tart", while "Hi" is the H form and is refused because i is no
// hexadecimal digit.
EFI_STATUS ConvertSetvarElement(CONST CHAR16 *Text, UINT8 *Buffer, UINTN *Size) {
  if (Text == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (HasPrefix(Text, u"0x") || HasPrefix(Text, u"0X")) return ConvertNumber(Text + 2, Buffer, Size);
  if (HasPrefix(Text, u"H")) return ConvertHexBytes(Text + 1, Buffer, Size);
  if (HasPrefix(Text, u"S")) return ConvertAscii(Text + 1, Buffer, Size);
  if (HasPrefix(Text, u"L")) return ConvertUcs2(Text + 1, Buffer, Size);
  if (HasPrefix(Text, u"P")) return ConvertDevicePath(Text + 1, Buffer, Size);
  if (HasPrefix(Text, u"--")) return ConvertDevicePath(Text + 2, Buffer, Size);
  // Without a prefix, an even run of digits is bytes and anything else is text: 1234 gives 12 34,
  // but 123 gives the characters 31 32 33.
  if (IsHexDigitsOnly(Text) && (StrLen(Text) % 2) == 0) return ConvertHexBytes(Text, Buffer, Size);
  return ConvertAscii(Text, Buffer, Size);
}

namespace {

// Reports each option given twice; TRUE when there was one.
BOOLEAN ReportDuplicateOptions(ListLink *Arguments) {
  BOOLEAN Duplicate = FALSE;
  // Each option is compared with those after it, so every matching pair is reported once; an
  // option given three times prints three messages.
  for (ListLink *First = GetFirstNode(Arguments); !ListIsHead(Arguments, First);
       First = ListNext(Arguments, First)) {
    CONST ShellParsedParam *One = BASE_CR(First, ShellParsedParam, Link);
    // Entries without a name are not options and take no part in the comparison.
    if (One->Name == nullptr) continue;
    for (ListLink *Second = ListNext(Arguments, First); !ListIsHead(Arguments, Second);
         Second = ListNext(Arguments, Second)) {
      CONST ShellParsedParam *Two = BASE_CR(Second, ShellParsedParam, Link);
      if (Two->Name == nullptr) continue;
      // The collation protocol compares without regard to case; WideCompare stands in when that
      // protocol is not available.
      BOOLEAN Same = mCollation != nullptr ? mCollation->StriColl(mCollation, One->Name, Two->Name) == 0
                                           : WideCompare(One->Name, Two->Name) == 0;
      if (Same) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_DUPLICATE_FLAG, mDebug1HiiHandle, kCommand, One->Name);
        Duplicate = TRUE;
      }
    }
  }
  return Duplicate;
}

// Reads a variable into a new buffer; success only when it has a value to show.
EFI_STATUS ReadVariable(CONST CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, UINT8 **Data) {
  *Data = nullptr;
  *Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, Guid, Attributes, Size, nullptr);
  // The first call passes size 0 to learn the real size, so "buffer too small" is the expected
  // answer. A plain success would mean there is no data, which becomes not found.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  *Data = (UINT8 *)PoolAllocZeroed(*Size);
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable((CHAR16 *)Name, Guid, Attributes, Size, *Data);
  if (EFI_ERROR(Status)) {
    // Freed here so that the caller owns a buffer only on success.
    PoolFree(*Data);
    *Data = nullptr;
  }
  return Status;
}

SHELL_STATUS ShowVariable(CONST CHAR16 *Name, EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  UINT8 *Data = nullptr;
  if (EFI_ERROR(ReadVariable(Name, Guid, &Attributes, &Size, &Data))) {
    PrintHiiMessage(-1, -1, nullptr, STR_SETVAR_GET_FAILED, mDebug1HiiHandle, kCommand, Guid, Name);
    return SHELL_ACCESS_DENIED;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_SETVAR_SHOW, mDebug1HiiHandle, Guid, Name, Size);
  for (UINTN Index = 0; Index < Size; Index++) PrintColored(-1, -1, u"%02x ", Data[Index]);
  PrintColored(-1, -1, u"\r\n");
  PoolFree(Data);
  return SHELL_SUCCESS;
}

// Builds the value from the data arguments (positions 2 on); FALSE after reporting a bad
// element. *Value is a new buffer (null for an empty value).
BOOLEAN BuildValue(ListLink *Arguments, UINTN Count, UINT8 **Value, UINTN *ValueSize) {
  *Value = nullptr;
  *ValueSize = 0;
  UINTN Total = 0;
  BOOLEAN Valid = TRUE;
  // This pass does not stop at a bad element, so one run reports all the malformed arguments.
  for (UINTN Position = 2; Position < Count; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(Arguments, Position);
    if (Argument[0] != u'=') {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, Argument);
      Valid = FALSE;
      continue;
    }
    UINTN Size = 0;
    EFI_STATUS Status = ConvertSetvarElement(Argument + 1, nullptr, &Size);
    if (Status == EFI_INVALID_PARAMETER) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, Argument + 1);
      Valid = FALSE;
    } else if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
      // The total must not wrap, or the buffer would be too small for the second pass.
      Valid = FALSE;
    } else if (Size > MAX_UINTN - Total) {
      Valid = FALSE;
    } else {
      Total += Size;
    }
  }
  if (!Valid) return FALSE;
  // Success with a null buffer and size 0, which is how a lone "=" asks for deletion.
  if (Total == 0) return TRUE;
  UINT8 *Buffer = (UINT8 *)PoolAllocZeroed(Total);
  if (Buffer == nullptr) return FALSE;
  UINTN Offset = 0;
  for (UINTN Position = 2; Position < Count; Position++) {
    // Each element is offered the space that is left; on return Size is what it used, and the
    // offset advances by that.
    UINTN Size = Total - Offset;
    EFI_STATUS Status =
        ConvertSetvarElement(PositionalArgument(Arguments, Position) + 1, Buffer + Offset, &Size);
    if (Status == EFI_BUFFER_TOO_SMALL && Size == 0) Status = EFI_SUCCESS;  // an empty element
    if (EFI_ERROR(Status)) {
      PoolFree(Buffer);
      return FALSE;
    }
    Offset += Size;
  }
  *Value = Buffer;
  *ValueSize = Offset;
  return TRUE;
}

SHELL_STATUS SetVariableFromArguments(ListLink *Arguments, UINTN Count, CONST CHAR16 *Name, EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN OldSize = 0;
  UINT8 *OldData = nullptr;
  // Any failed read, not only a missing variable, leads to the branch that takes attributes from
  // the options. For an existing variable -bs, -rt and -nv have no effect.
  if (!EFI_ERROR(ReadVariable(Name, Guid, &Attributes, &OldSize, &OldData))) {
    PoolFree(OldData);  // an existing variable keeps its own attributes
  } else {
    Attributes = 0;
    if (OptionIsPresent(Arguments, u"-bs")) Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    // Runtime access is valid only together with boot-service access, so -rt sets both.
    if (OptionIsPresent(Arguments, u"-rt"))
      Attributes |= EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (OptionIsPresent(Arguments, u"-nv")) Attributes |= EFI_VARIABLE_NON_VOLATILE;
  }
  UINT8 *Value = nullptr;
  UINTN ValueSize = 0;
  // Stays in place when BuildValue fails, so a bad element also ends in the set-failed message and
  // nothing is written.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (BuildValue(Arguments, Count, &Value, &ValueSize)) {
    // An empty value deletes the variable.
    Status = gRT->SetVariable((CHAR16 *)Name, Guid, Attributes, ValueSize, Value);
    if (Value != nullptr) PoolFree(Value);
  }
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_SETVAR_SET_FAILED, mDebug1HiiHandle, kCommand, Guid, Name);
    return SHELL_ACCESS_DENIED;
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandSetvar(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{u"-guid", OptionValue},
                                             {u"-bs", OptionFlag},
                                             {u"-rt", OptionFlag},
                                             {u"-nv", OptionFlag},
                                             {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(Arguments);
  // The global variable namespace applies unless -guid replaces it.
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  if (ReportDuplicateOptions(Arguments)) {
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else if (OptionIsPresent(Arguments, u"-guid")) {
    CONST CHAR16 *GuidText = OptionValueText(Arguments, u"-guid");
    // The text form of a GUID has 36 characters. Measuring up to 37 is enough to tell a longer
    // text apart, and the length is tested before parsing.
    if (GuidText == nullptr || StrnLenS(GuidText, 37) != 36 || EFI_ERROR(TextToGuid(GuidText, &Guid))) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand,
                      GuidText != nullptr ? GuidText : u"-guid");
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  if (Result == SHELL_SUCCESS) {
    CONST CHAR16 *Name = PositionalArgument(Arguments, 1);
    // A count of 2 is the command name and the variable name, so there is no data and the variable
    // is shown, even if attribute options were given.
    Result = Count == 2 ? ShowVariable(Name, &Guid) : SetVariableFromArguments(Arguments, Count, Name, &Guid);
  }
  ReleaseArgumentList(Arguments);
  return Result;
}
