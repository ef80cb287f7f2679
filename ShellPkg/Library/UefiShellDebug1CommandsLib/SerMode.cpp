// sermode: lists the serial ports with their line settings, or sets baud rate, parity,
// data bits and stop bits of the port with a given handle index.
#include <Library/BaseLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SerialIo.h>

#include "Debug1Commands.h"

namespace {

// Shows or changes the line settings of serial ports found through the Serial I/O protocol.
// RunCommandSermode picks the action from the number of positional arguments, then ShowSerialPorts
// or SetSerialMode collects the handles, matches them against a shell handle index and works
// through the protocol of each match. The parity and stop-bit tables serve both directions: typed
// text to protocol value when setting, protocol value to text when showing. The handle buffer is
// freed by whichever of the two functions obtained it, and the argument list by RunCommandSermode.
CONST CHAR16 kCommand[] = u"sermode";

struct ParityRow {
  CHAR16 Letter;  // as typed, either case, and as shown in upper case
  EFI_PARITY_TYPE Value;
};
CONST ParityRow kParities[] = {{u'D', DefaultParity}, {u'N', NoParity},   {u'E', EvenParity},
                               {u'O', OddParity},     {u'M', MarkParity}, {u'S', SpaceParity}};

struct StopBitsRow {
  // The number as typed; 1.5 stop bits is entered as 15 because arguments are read as whole
  // numbers.
  UINTN Argument;
  EFI_STOP_BITS_TYPE Value;
  CONST CHAR16 *Shown;
};
CONST StopBitsRow kStopBits[] = {{0, DefaultStopBits, u"Default"},
                                 {1, OneStopBit, u"1"},
                                 {15, OneFiveStopBits, u"1.5"},
                                 {2, TwoStopBits, u"2"}};

// Falls back to U for a value without a row; no row uses that letter, so it cannot be mistaken for
// a real parity.
CHAR16 ParityLetter(UINT32 Parity) {
  for (CONST ParityRow &Row : kParities) {
    if ((UINT32)Row.Value == Parity) return Row.Letter;
  }
  return u'U';
}

CONST CHAR16 *StopBitsText(UINT32 StopBits) {
  for (CONST StopBitsRow &Row : kStopBits) {
    if ((UINT32)Row.Value == StopBits) return Row.Shown;
  }
  return u"Unknown";
}

// Success guarantees at least one handle, and the caller must then release the buffer with
// gBS->FreePool.
EFI_STATUS SerialHandles(UINTN *Count, EFI_HANDLE **Handles) {
  *Count = 0;
  *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, Count, Handles);
  if (!EFI_ERROR(Status) && (*Handles == nullptr || *Count == 0)) Status = EFI_NOT_FOUND;
  return Status;
}

// Returns null when the handle does not offer the protocol. The interface still belongs to its
// driver, so callers must not free it.
EFI_SERIAL_IO_PROTOCOL *SerialOf(EFI_HANDLE Handle) {
  EFI_SERIAL_IO_PROTOCOL *Serial = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSerialIoProtocolGuid, (VOID **)&Serial))) return nullptr;
  return Serial;
}

// Lists every port, or only the one with the handle index Wanted when Filtered.
SHELL_STATUS ShowSerialPorts(BOOLEAN Filtered, UINTN Wanted) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(SerialHandles(&Count, &Handles))) {
    PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_NO_PORTS, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  BOOLEAN Stopped = FALSE;
  for (UINTN Index = 0; Index < Count && !Stopped; Index++) {
    UINTN HandleIndex = IndexOfHandle(Handles[Index]);
    if (Filtered && HandleIndex != Wanted) continue;
    EFI_SERIAL_IO_PROTOCOL *Serial = SerialOf(Handles[Index]);
    // One unusable port ends the whole listing with an error, though ports already printed stay on
    // screen. Setting Stopped also keeps the not-found message below from following this one.
    if (Serial == nullptr || Serial->Mode == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_NO_PORTS, mDebug1HiiHandle, kCommand);
      Result = SHELL_NOT_FOUND;
      Stopped = TRUE;
      break;
    }
    PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_DISPLAY, mDebug1HiiHandle, HandleIndex,
                    (UINTN)Handles[Index], Serial->Mode->BaudRate, ParityLetter(Serial->Mode->Parity),
                    Serial->Mode->DataBits, StopBitsText(Serial->Mode->StopBits));
    // With a filter the first match is the only one, so the loop ends; without it Stopped stays
    // FALSE and the listing goes on.
    Stopped = Filtered;
  }
  // For a filtered call, Stopped still being FALSE means that no serial port had the wanted index.
  if (!Stopped && Filtered) {
    PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_NOT_FOUND, mDebug1HiiHandle, kCommand);
    Result = SHELL_NOT_FOUND;
  }
  gBS->FreePool(Handles);
  return Result;
}

// Reads the handle index (hexadecimal); FALSE after the message when it is none.
BOOLEAN ReadHandleIndex(CONST CHAR16 *Text, UINTN *Index) {
  UINT64 Value = 0;
  if (EFI_ERROR(ParseNumberText(Text, &Value, TRUE, FALSE))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NOT_HEX, mDebug1HiiHandle, kCommand, Text);
    return FALSE;
  }
  *Index = (UINTN)Value;
  return TRUE;
}

// Needs all five values after the command name, which RunCommandSermode ensures by counting. Every
// value except the baud rate is checked before any handle is looked up, so a rejected argument
// leaves the port untouched. The baud rate is handed on for the driver to judge.
SHELL_STATUS SetSerialMode(ListLink *Arguments) {
  UINTN HandleIndex = 0;
  if (!ReadHandleIndex(PositionalArgument(Arguments, 1), &HandleIndex)) return SHELL_INVALID_PARAMETER;
  UINT64 BaudRate = TextToUnsignedOrAllOnes(PositionalArgument(Arguments, 2));

  CONST CHAR16 *ParityText = PositionalArgument(Arguments, 3);
  CONST ParityRow *Parity = nullptr;
  // Only a single character can match, so a word such as "even" is rejected rather than read by
  // its first letter.
  if (StrLen(ParityText) == 1) {
    CHAR16 Letter = ParityText[0] >= u'a' && ParityText[0] <= u'z' ? (CHAR16)(ParityText[0] - u'a' + u'A')
                                                                   : ParityText[0];
    for (CONST ParityRow &Row : kParities) {
      if (Row.Letter == Letter) Parity = &Row;
    }
  }
  if (Parity == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, ParityText);
    return SHELL_INVALID_PARAMETER;
  }

  // Data bits and stop bits share this flag instead of returning at once, so one run reports both
  // when both are wrong.
  BOOLEAN Valid = TRUE;
  CONST CHAR16 *DataText = PositionalArgument(Arguments, 4);
  UINTN DataBits = TextToUnsignedOrAllOnes(DataText);
  // An all-ones conversion result equals none of the accepted values, so it is refused here too.
  if (DataBits != 4 && DataBits != 7 && DataBits != 8) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, DataText);
    Valid = FALSE;
  }
  CONST CHAR16 *StopText = PositionalArgument(Arguments, 5);
  UINTN StopArgument = TextToUnsignedOrAllOnes(StopText);
  CONST StopBitsRow *StopBits = nullptr;
  for (CONST StopBitsRow &Row : kStopBits) {
    if (Row.Argument == StopArgument) StopBits = &Row;
  }
  if (StopBits == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, StopText);
    Valid = FALSE;
  }
  if (!Valid) return SHELL_INVALID_PARAMETER;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(SerialHandles(&Count, &Handles))) {
    PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_NO_PORTS, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  EFI_HANDLE Wanted = HandleOfIndex(HandleIndex);
  // This is the result when no port matches; a match overwrites it in each branch below.
  SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
  BOOLEAN Matched = FALSE;
  for (UINTN Index = 0; Index < Count && !Matched; Index++) {
    // A null Wanted means the index names no handle; every port is then skipped and the not-serial
    // message follows.
    if (Wanted == nullptr || Handles[Index] != Wanted) continue;
    EFI_SERIAL_IO_PROTOCOL *Serial = SerialOf(Handles[Index]);
    if (Serial == nullptr || Serial->Mode == nullptr) continue;
    Matched = TRUE;
    // The receive FIFO depth and timeout come from the current mode, because the call sets all
    // attributes together and the command offers no argument for these two.
    EFI_STATUS Status =
        Serial->SetAttributes(Serial, BaudRate, Serial->Mode->ReceiveFifoDepth, Serial->Mode->Timeout,
                              Parity->Value, (UINT8)DataBits, StopBits->Value);
    if (!EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_SET_DONE, mDebug1HiiHandle, HandleIndex);
      Result = SHELL_SUCCESS;
    } else if (Status == EFI_INVALID_PARAMETER) {
      // The driver refused the combination of values, which is reported as unsupported, apart from
      // a failing device.
      PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_SET_UNSUPPORTED, mDebug1HiiHandle, kCommand, HandleIndex);
      Result = SHELL_UNSUPPORTED;
    } else if (Status == EFI_DEVICE_ERROR) {
      PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_SET_DEVICE_ERROR, mDebug1HiiHandle, kCommand, HandleIndex);
      Result = SHELL_ACCESS_DENIED;
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_SET_FAILED, mDebug1HiiHandle, kCommand, HandleIndex);
      Result = SHELL_ACCESS_DENIED;
    }
  }
  if (!Matched)
    PrintHiiMessage(-1, -1, nullptr, STR_SERMODE_NOT_SERIAL, mDebug1HiiHandle, kCommand, HandleIndex);
  gBS->FreePool(Handles);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandSermode(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, TRUE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(Arguments);
  // The count includes the command name: 2 shows one port, 6 sets one, and 3 to 5 is an incomplete
  // set request.
  if (Count >= 3 && Count <= 5) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count >= 7) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count == 6) {
    Result = SetSerialMode(Arguments);
  } else if (Count == 2) {
    UINTN HandleIndex = 0;
    // ReadHandleIndex has already printed its message on failure, so only the status is passed on.
    Result = ReadHandleIndex(PositionalArgument(Arguments, 1), &HandleIndex)
                 ? ShowSerialPorts(TRUE, HandleIndex)
                 : SHELL_INVALID_PARAMETER;
  } else {
    Result = ShowSerialPorts(FALSE, 0);
  }
  ReleaseArgumentList(Arguments);
  return Result;
}
