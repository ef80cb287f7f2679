// mm: reads or writes one unit of memory, memory-mapped I/O, I/O ports, PCI or PCI
// Express configuration space, once or in an interactive edit loop.
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/CpuIo2.h>

#include "MachineAccess.h"

namespace {

CONST CHAR16 kCommand[] = u"mm";

enum MmAccessType : UINT32 {
  MmAccessMemory = 0,
  MmAccessMmio = 1,
  MmAccessIo = 2,
  MmAccessPci = 3,
  MmAccessPciExpress = 4,
};

// Ties a command-line flag to its address space and to the label printed before the address.
struct AccessTypeRow {
  CONST CHAR16 *Flag;
  MmAccessType Type;
  EFI_STRING_ID Label;
};

CONST AccessTypeRow kAccessTypes[] = {
    {u"-mem", MmAccessMemory, STR_MM_LABEL_MEM},
    {u"-mmio", MmAccessMmio, STR_MM_LABEL_MMIO},
    {u"-io", MmAccessIo, STR_MM_LABEL_IO},
    {u"-pci", MmAccessPci, STR_MM_LABEL_PCI},
    {u"-pcie", MmAccessPciExpress, STR_MM_LABEL_PCIE},
};

// Segment, bus, device, function and register of a PCI or PCI Express address argument.
struct PciLocation {
  UINT64 Segment, Bus, Device, Function, Register;
};

// Splits an address by fixed bit fields. For PCI, 0x000102030410 is segment 1, bus 2, device 3,
// function 4, register 0x10. PCI Express has a 12-bit register, which moves the other fields up by
// four bits: 0x0001020304100 is the same function with register 0x100.
PciLocation LocationOf(MmAccessType Type, UINT64 Address) {
  if (Type == MmAccessPci)
    return {(Address >> 32) & 0xFFFF, (Address >> 24) & 0xFF, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
            Address & 0xFF};
  return {(Address >> 36) & 0xFFFF, (Address >> 28) & 0xFF, (Address >> 20) & 0xFF, (Address >> 12) & 0xFF,
          Address & 0xFFF};
}

// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
UINT64 MaskOfWidth(UINTN Width) {
  return Width == 8 ? MAX_UINT64 : ((1ull << (Width * 8)) - 1);
}

// Root-bridge and CPU I/O width codes: 1, 2, 4, 8 bytes give 0, 1, 2, 3.
UINT32 WidthCode(UINTN Width) {
  return Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3;
}

// The last resort of AccessAddressSpace for ports and memory-mapped registers, when neither
// protocol has settled the access.
EFI_STATUS DirectAccess(BOOLEAN Read, MmAccessType Type, UINT64 Address, UINTN Width, VOID *Buffer) {
  if (Type == MmAccessIo) {
    // The processor's port numbers have 16 bits; a larger address would otherwise be cut down to a
    // different port.
    if (Address > 0xFFFF) return EFI_INVALID_PARAMETER;
    UINTN Port = (UINTN)Address;
    UINT32 Value = 0;
    // Value has room for 4 bytes. The limit keeps a width of 8 from overrunning it before the
    // switch refuses that width.
    if (!Read) MemCopy(&Value, Buffer, Width <= 4 ? Width : 4);
    // The write helpers return a value too, but it is dropped: Value is copied out for reads
    // alone.
    switch (Width) {
      case 1:
        Value = Read ? IoRead8(Port) : IoWrite8(Port, (UINT8)Value);
        break;
      case 2:
        Value = Read ? IoRead16(Port) : IoWrite16(Port, (UINT16)Value);
        break;
      case 4:
        Value = Read ? IoRead32(Port) : IoWrite32(Port, Value);
        break;
      default:
        return EFI_UNSUPPORTED;  // the processor has no 8-byte port instruction
    }
    // Width is 1, 2 or 4 here, and on a little-endian processor these are the low bytes of Value.
    if (Read) MemCopy(Buffer, &Value, Width);
    return EFI_SUCCESS;
  }
  // Memory-mapped registers take one load or store of the unit's width.
  volatile VOID *Target = reinterpret_cast<volatile VOID *>((UINTN)Address);
  switch (Width) {
    case 1: {
      volatile UINT8 *P = static_cast<volatile UINT8 *>(Target);
      if (Read)
        *static_cast<UINT8 *>(Buffer) = *P;
      else
        *P = *static_cast<UINT8 *>(Buffer);
      break;
    }
    case 2: {
      volatile UINT16 *P = static_cast<volatile UINT16 *>(Target);
      // The local separates the two sides: the register is touched by one volatile access, while
      // Buffer, which may be unaligned, is reached through MemCopy.
      UINT16 Value;
      if (Read) {
        Value = *P;
        MemCopy(Buffer, &Value, 2);
      } else {
        MemCopy(&Value, Buffer, 2);
        *P = Value;
      }
      break;
    }
    case 4: {
      volatile UINT32 *P = static_cast<volatile UINT32 *>(Target);
      UINT32 Value;
      if (Read) {
        Value = *P;
        MemCopy(Buffer, &Value, 4);
      } else {
        MemCopy(&Value, Buffer, 4);
        *P = Value;
      }
      break;
    }
    // Stands for width 8, as RunMm lets through no widths but 1, 2, 4 and 8.
    default: {
      volatile UINT64 *P = static_cast<volatile UINT64 *>(Target);
      UINT64 Value;
      if (Read) {
        Value = *P;
        MemCopy(Buffer, &Value, 8);
      } else {
        MemCopy(&Value, Buffer, 8);
        *P = Value;
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

// Moves a single unit through the CPU I/O protocol and returns its status unchanged. Plain memory
// and memory-mapped I/O share the Mem half; ports use Io.
EFI_STATUS CpuIoAccess(BOOLEAN Read, EFI_CPU_IO2_PROTOCOL *CpuIo, MmAccessType Type, UINT64 Address,
                       UINTN Width, VOID *Buffer) {
  EFI_CPU_IO_PROTOCOL_ACCESS &Access = Type == MmAccessIo ? CpuIo->Io : CpuIo->Mem;
  return (Read ? Access.Read : Access.Write)(CpuIo, (EFI_CPU_IO_PROTOCOL_WIDTH)WidthCode(Width), Address, 1,
                                             Buffer);
}

// One access of Width bytes in the given space; see the routing below.
EFI_STATUS AccessAddressSpace(BOOLEAN Read, EFI_CPU_IO2_PROTOCOL *CpuIo, UINT64 Address, UINTN Width,
                              EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge, MmAccessType Type, VOID *Buffer) {
  switch (Type) {
    case MmAccessMemory:
      // The CPU I/O interface knows which addresses hold memory; a plain copy would
      // fault on one that holds none.
      if (CpuIo != nullptr) return CpuIoAccess(Read, CpuIo, Type, Address, Width, Buffer);
      if (Address == 0) return EFI_INVALID_PARAMETER;  // no object lives at the null address
      if (Read)
        MemCopy(Buffer, reinterpret_cast<VOID *>((UINTN)Address), Width);
      else
        MemCopy(reinterpret_cast<VOID *>((UINTN)Address), Buffer, Width);
      return EFI_SUCCESS;
    case MmAccessMmio:
    case MmAccessIo: {
      // The root bridge first, then the CPU I/O interface, then the processor itself.
      if (Bridge != nullptr) {
        // A failure here is not final: control falls through to the CPU I/O interface below.
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS &Access = Type == MmAccessMmio ? Bridge->Mem : Bridge->Io;
        EFI_STATUS Status = (Read ? Access.Read : Access.Write)(
            Bridge, (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH)WidthCode(Width), Address, 1, Buffer);
        if (!EFI_ERROR(Status)) return Status;
      }
      if (CpuIo != nullptr) {
        EFI_STATUS Status = CpuIoAccess(Read, CpuIo, Type, Address, Width, Buffer);
        // A memory address the interface refuses has nothing behind it: a direct load
        // would fault, so its answer is final. Port instructions are always safe.
        if (!EFI_ERROR(Status) || Type == MmAccessMmio) return Status;
      }
      // Reached for MMIO when there is no CPU I/O interface, so the null address has to be refused
      // here before a direct load.
      if (Type == MmAccessMmio && Address == 0) return EFI_INVALID_PARAMETER;
      return DirectAccess(Read, Type, Address, Width, Buffer);
    }
    case MmAccessPci:
    case MmAccessPciExpress: {
      // Configuration space has no fallback: without a bridge there is no other route to it in
      // this function.
      if (Bridge == nullptr) return EFI_INVALID_PARAMETER;
      PciLocation L = LocationOf(Type, Address);
      // Turns the command's layout into the bridge's. Bus 2, device 3, function 4, register 0x100
      // become 0x10002030400, with the register in the upper half. The segment is left out, as it
      // was settled by the choice of bridge.
      UINT64 ConfigAddress = RootBridgeConfigAddress(L.Bus, L.Device, L.Function, L.Register);
      return (Read ? Bridge->Pci.Read : Bridge->Pci.Write)(
          Bridge, (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH)WidthCode(Width), ConfigAddress, 1, Buffer);
    }
  }
  // Reached just for a Type outside the enumeration, since each case above returns.
  return EFI_INVALID_PARAMETER;
}

// The root bridge that decodes the address (PCI: segment and bus; MMIO: a memory
// window; I/O: an I/O window), or null.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *ChooseRootBridge(EFI_HANDLE *Handles, UINTN Count, MmAccessType Type,
                                                  UINT64 Address) {
  // Plain memory does not go through a bridge, so no search is made for it.
  if (Type == MmAccessMemory) return nullptr;
  // The first bridge that matches wins. One that cannot be opened or gives no resource list is
  // passed over, as nothing shows which addresses it decodes.
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = nullptr;
    VOID *Resources = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiPciRootBridgeIoProtocolGuid,
                                    reinterpret_cast<VOID **>(&Bridge), gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        EFI_ERROR(Bridge->Configuration(Bridge, &Resources)) || Resources == nullptr)
      continue;
    if (Type == MmAccessMmio && DescriptorsHold(Resources, ACPI_ADDRESS_SPACE_TYPE_MEM, Address))
      return Bridge;
    if (Type == MmAccessIo && DescriptorsHold(Resources, ACPI_ADDRESS_SPACE_TYPE_IO, Address)) return Bridge;
    if (Type == MmAccessPci || Type == MmAccessPciExpress) {
      PciLocation L = LocationOf(Type, Address);
      // Bus numbers repeat from one segment to another, so segment and bus must both match.
      if (Bridge->SegmentNumber == L.Segment &&
          DescriptorsHold(Resources, ACPI_ADDRESS_SPACE_TYPE_BUS, L.Bus))
        return Bridge;
    }
  }
  return nullptr;
}

// The settings of one command run, completed by RunMm before the first access. CpuIo and Bridge
// may each be null, and AccessAddressSpace picks its route accordingly.
struct MmRun {
  MmAccessType Type;
  UINTN Width;
  EFI_CPU_IO2_PROTOCOL *CpuIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge;
  EFI_STRING_ID Label;
};

// Reads one unit; a refused access is reported (the address layout lets through device
// and function numbers that no bridge decodes).
BOOLEAN ReadUnit(CONST MmRun &Run, UINT64 Address, UINT64 *Value) {
  *Value = 0;
  // The access may fill just Width bytes of the 8, so *Value is cleared before it and masked after
  // it. A one-byte read of 0x5A then yields 0x5A with nothing left in the upper bytes.
  EFI_STATUS Status = AccessAddressSpace(TRUE, Run.CpuIo, Address, Run.Width, Run.Bridge, Run.Type, Value);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_MM_READ_FAILED, mDebug1HiiHandle, kCommand, Address, Status);
    return FALSE;
  }
  *Value &= MaskOfWidth(Run.Width);
  return TRUE;
}

// Passes the address of the 64-bit value; its low Width bytes come first in little-endian order.
// Callers check beforehand that the value fits the width, so no set bits are dropped.
BOOLEAN WriteUnit(CONST MmRun &Run, UINT64 Address, UINT64 Value) {
  EFI_STATUS Status = AccessAddressSpace(FALSE, Run.CpuIo, Address, Run.Width, Run.Bridge, Run.Type, &Value);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_MM_WRITE_FAILED, mDebug1HiiHandle, kCommand, Address, Status);
    return FALSE;
  }
  return TRUE;
}

// Without a shell protocol there is no one to ask, and the answer is that no script runs.
BOOLEAN ScriptIsRunning() {
  return mShellProtocol != nullptr && mShellProtocol->BatchIsActive();
}

// Shows a unit, asks for a new value and moves on to the next unit. An empty answer leaves the
// unit unchanged, q or a dot ends the loop, and a bad number shows the same unit again. A failed
// read or write ends it with a device error.
SHELL_STATUS EditLoop(CONST MmRun &Run, UINT64 Address) {
  CHAR16 *Input = nullptr;
  SHELL_STATUS Result = SHELL_SUCCESS;
  BOOLEAN Done = FALSE;
  while (!Done) {
    UINT64 Value = 0;
    // The unit is read afresh on each pass, also after bad input, so the value shown is current.
    if (!ReadUnit(Run, Address, &Value)) {
      Result = SHELL_DEVICE_ERROR;
      break;
    }
    PrintHiiMessage(-1, -1, nullptr, Run.Label, mDebug1HiiHandle);
    PrintHiiMessage(-1, -1, nullptr, STR_MM_ADDRESS, mDebug1HiiHandle, Address);
    // Two hexadecimal digits for each byte: a 4-byte unit is printed with 8.
    PrintHiiMessage(-1, -1, nullptr, STR_MM_VALUE, mDebug1HiiHandle, (UINTN)(Run.Width * 2), Value);
    PrintColored(-1, -1, u" > ");
    // The previous answer is freed before the pointer is reused; the last one is freed after the
    // loop, whichever way it ends.
    if (Input != nullptr) PoolFree(Input);
    Input = nullptr;
    // A failed prompt ends the loop but is not an error of the command: Result stays as it was.
    if (EFI_ERROR(AskForResponse(PromptFreeText, nullptr, reinterpret_cast<VOID **>(&Input)))) break;
    CONST CHAR16 *Text = Input != nullptr ? Input : u"";
    while (*Text == u' ' || *Text == u'\t') Text++;
    if (*Text == u'q' || *Text == u'Q' || *Text == u'.') {
      Done = TRUE;
    } else if (*Text != 0) {
      UINT64 NewValue = 0;
      // The number must fit the unit: with width 1, 0x1FF exceeds 0xFF and is refused. The
      // continue skips the step to the next address, so the user can try again.
      if (EFI_ERROR(ParseNumberText(Text, &NewValue, TRUE, TRUE)) || NewValue > MaskOfWidth(Run.Width)) {
        PrintHiiMessage(-1, -1, nullptr, STR_MM_BAD_INPUT, mDebug1HiiHandle, kCommand);
        continue;
      }
      if (!WriteUnit(Run, Address, NewValue)) {
        Result = SHELL_DEVICE_ERROR;
        break;
      }
    }
    // Reached after a write as well as after an empty answer. With width 4, 0x1000 is followed by
    // 0x1004, so the alignment checked by RunMm holds throughout.
    Address += Run.Width;
    PrintColored(-1, -1, u"\r\n");
  }
  if (Input != nullptr) PoolFree(Input);
  return Result;
}

// Checks all options and the address before the first access, then finds the protocols and makes
// one write, an edit loop or one read. It may return anywhere, because its caller releases
// Arguments.
SHELL_STATUS RunMm(ListLink *Arguments) {
  UINTN Count = CountPositionalArguments(Arguments);
  // The command name is included: 2 means an address alone, 3 an address and a value to write.
  if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  if (Count > 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *WidthText = OptionValueText(Arguments, u"-w");
  if (OptionIsPresent(Arguments, u"-w") && WidthText == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, u"-w");
    return SHELL_INVALID_PARAMETER;
  }
  // Without flags the command works on one byte of plain memory.
  MmRun Run = {MmAccessMemory, 1, nullptr, nullptr, STR_MM_LABEL_MEM};
  UINTN TypeFlags = 0;
  // The loop runs through the whole table to count the flags given. With more than one the command
  // is refused, so it does not matter which row was stored last.
  for (CONST AccessTypeRow &Row : kAccessTypes) {
    if (!OptionIsPresent(Arguments, Row.Flag)) continue;
    TypeFlags++;
    Run.Type = Row.Type;
    Run.Label = Row.Label;
  }
  if (TypeFlags > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Interactive = !ScriptIsRunning() && !OptionIsPresent(Arguments, u"-n");
  if (WidthText != nullptr) {
    Run.Width = TextToUnsignedOrAllOnes(WidthText);
    // MaskOfWidth, WidthCode, DirectAccess and the alignment test below rely on these four widths.
    if (Run.Width != 1 && Run.Width != 2 && Run.Width != 4 && Run.Width != 8) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_BAD_FLAG_VALUE, mDebug1HiiHandle, kCommand, WidthText, u"-w");
      return SHELL_INVALID_PARAMETER;
    }
  }
  CONST CHAR16 *AddressText = PositionalArgument(Arguments, 1);
  UINT64 Address = 0;
  if (EFI_ERROR(ParseNumberText(AddressText, &Address, TRUE, FALSE))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, AddressText);
    return SHELL_INVALID_PARAMETER;
  }
  // Width is a power of two, so Width - 1 masks the bits that must be zero: with width 4, 0x1002 &
  // 3 is 2 and is refused. For PCI the register is the lowest field, so the same test covers it.
  if ((Address & (Run.Width - 1)) != 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_MM_NOT_ALIGNED, mDebug1HiiHandle, kCommand, Address);
    return SHELL_INVALID_PARAMETER;
  }

  // The status can be ignored: if the protocol is missing, Run.CpuIo stays null and the accesses
  // take another route.
  gBS->LocateProtocol(&gEfiCpuIo2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Run.CpuIo));
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &HandleCount, &Handles);
  BOOLEAN PciSpace = Run.Type == MmAccessPci || Run.Type == MmAccessPciExpress;
  // Having no root bridge stops just the two PCI spaces. The others go on with an empty handle
  // list, for which ChooseRootBridge returns null.
  if (EFI_ERROR(Status) || HandleCount == 0) {
    if (Handles != nullptr) gBS->FreePool(Handles);
    Handles = nullptr;
    HandleCount = 0;
    if (PciSpace) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_ROOT_BRIDGE, mDebug1HiiHandle, kCommand);
      return SHELL_NOT_FOUND;
    }
  }
  Run.Bridge = ChooseRootBridge(Handles, HandleCount, Run.Type, Address);
  // The buffer holds handles alone, so the interface kept in Run.Bridge outlives it.
  if (Handles != nullptr) gBS->FreePool(Handles);
  if (PciSpace && Run.Bridge == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_MM_NOT_PCI, mDebug1HiiHandle, kCommand, Address);
    return SHELL_INVALID_PARAMETER;
  }

  // A value on the command line means one write and no prompt, whether or not -n was given.
  if (Count == 3) {
    CONST CHAR16 *ValueText = PositionalArgument(Arguments, 2);
    UINT64 Value = 0;
    // A value too large for the unit is refused here; otherwise its upper bits would be lost in
    // the write.
    if (EFI_ERROR(ParseNumberText(ValueText, &Value, TRUE, FALSE)) || Value > MaskOfWidth(Run.Width)) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, ValueText);
      return SHELL_INVALID_PARAMETER;
    }
    return WriteUnit(Run, Address, Value) ? SHELL_SUCCESS : SHELL_DEVICE_ERROR;
  }
  if (Interactive) return EditLoop(Run, Address);

  UINT64 Value = 0;
  if (!ReadUnit(Run, Address, &Value)) return SHELL_DEVICE_ERROR;
  // In a script the label and address are left out, so the output is the bare value.
  if (!ScriptIsRunning()) {
    PrintHiiMessage(-1, -1, nullptr, Run.Label, mDebug1HiiHandle);
    PrintHiiMessage(-1, -1, nullptr, STR_MM_ADDRESS, mDebug1HiiHandle, Address);
  }
  PrintHiiMessage(-1, -1, nullptr, STR_MM_VALUE, mDebug1HiiHandle, (UINTN)(Run.Width * 2), Value);
  PrintColored(-1, -1, u"\r\n");
  return SHELL_SUCCESS;
}

}  // namespace

// The work is done in RunMm so that the argument list is released in one place, whichever of its
// many returns is taken.
extern "C" SHELL_STATUS EFIAPI RunCommandMm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {
      {u"-mmio", OptionFlag}, {u"-mem", OptionFlag}, {u"-io", OptionFlag}, {u"-pci", OptionFlag},
      {u"-pcie", OptionFlag}, {u"-n", OptionFlag},   {u"-w", OptionValue}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  // mm works without rebinding the shell library first.
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, TRUE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  Result = RunMm(Arguments);
  ReleaseArgumentList(Arguments);
  return Result;
}
