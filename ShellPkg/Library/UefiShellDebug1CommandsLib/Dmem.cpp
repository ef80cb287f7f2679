// dmem: dumps a range of memory, or of memory-mapped I/O through a PCI root bridge; the
// system table (the default) is also explained.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/CpuIo2.h>

#include "MachineAccess.h"

namespace {

CONST CHAR16 kCommand[] = u"dmem";
constexpr UINT64 kDefaultSize = 512;

CONST EFI_GUID kAcpi10TableGuid = {
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
CONST EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
CONST EFI_GUID kMpsTableGuid = {0xEB9D2D2F, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
CONST EFI_GUID kSmbiosTableGuid = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
CONST EFI_GUID kSmbios3TableGuid = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

UINT64 AddressOf(CONST VOID *Pointer) {
  return (UINT64)(UINTN)Pointer;
}

// The summary of the system table and of the vendor tables it lists (the last entry of
// each kind counts; either SMBIOS entry point fills the SMBIOS line).
VOID PrintSystemTableSummary(EFI_SYSTEM_TABLE *St) {
  UINT64 Acpi = 0, Acpi20 = 0, Mps = 0, Smbios = 0;
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    CONST EFI_CONFIGURATION_TABLE &Entry = St->ConfigurationTable[Index];
    UINT64 Table = AddressOf(Entry.VendorTable);
    if (CompareGuid(&Entry.VendorGuid, &kAcpi10TableGuid)) Acpi = Table;
    if (CompareGuid(&Entry.VendorGuid, &kAcpi20TableGuid)) Acpi20 = Table;
    if (CompareGuid(&Entry.VendorGuid, &kMpsTableGuid)) Mps = Table;
    if (CompareGuid(&Entry.VendorGuid, &kSmbiosTableGuid) ||
        CompareGuid(&Entry.VendorGuid, &kSmbios3TableGuid))
      Smbios = Table;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_DMEM_SYSTEM_TABLE, mDebug1HiiHandle, AddressOf(St), St->Hdr.HeaderSize,
                  St->Hdr.Revision, AddressOf(St->ConIn), AddressOf(St->ConOut), AddressOf(St->StdErr),
                  AddressOf(St->RuntimeServices), AddressOf(St->BootServices), (UINT64)0, Acpi, Acpi20, Mps,
                  Smbios);
}

SHELL_STATUS DumpMmio(UINT64 Address, UINT64 Size) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Bridge)))) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_ROOT_BRIDGE, mDebug1HiiHandle, kCommand);
    return SHELL_NOT_FOUND;
  }
  if (Size > MAX_UINTN) return SHELL_OUT_OF_RESOURCES;
  VOID *Buffer = Size == 0 ? nullptr : PoolAllocZeroed((UINTN)Size);
  if (Buffer == nullptr && Size != 0) return SHELL_OUT_OF_RESOURCES;
  SHELL_STATUS Result = SHELL_SUCCESS;
  EFI_STATUS Status =
      Size == 0 ? EFI_SUCCESS : Bridge->Mem.Read(Bridge, EfiPciWidthUint8, Address, (UINTN)Size, Buffer);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_ROOT_BRIDGE_ACCESS, mDebug1HiiHandle, kCommand);
    Result = SHELL_NOT_FOUND;
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_DMEM_MMIO, mDebug1HiiHandle, Address, (UINT32)Size);
    PrintHexRows(2, (UINTN)Address, (UINTN)Size, Buffer);
  }
  if (Buffer != nullptr) PoolFree(Buffer);
  return Result;
}

// Memory is read through the CPU I/O interface when there is one: it refuses addresses
// with no memory behind them, where a direct load would fault. Without it the range is
// read in place (never at the null address, where no object can be).
SHELL_STATUS DumpMemory(UINT64 Address, UINT64 Size) {
  EFI_CPU_IO2_PROTOCOL *CpuIo = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiCpuIo2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&CpuIo))))
    CpuIo = nullptr;
  if (Size > MAX_UINTN) return SHELL_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Data = reinterpret_cast<VOID *>((UINTN)Address);
  zorn::PoolPtr<UINT8[]> Buffer;
  if (Size != 0 && (Address == 0 || Size - 1 > MAX_UINT64 - Address)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Size != 0 && CpuIo != nullptr) {
    Buffer = zorn::PoolPtr<UINT8[]>(PoolAllocZeroed((UINTN)Size));
    if (!Buffer) return SHELL_OUT_OF_RESOURCES;
    Status = CpuIo->Mem.Read(CpuIo, EfiCpuIoWidthUint8, Address, (UINTN)Size, Buffer.get());
    Data = Buffer.get();
  }
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_DMEM_READ_FAILED, mDebug1HiiHandle, kCommand, Address, Status);
    return SHELL_DEVICE_ERROR;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_DMEM_MEMORY, mDebug1HiiHandle, Address, (UINT32)Size);
  PrintHexRows(2, (UINTN)Address, (UINTN)Size, Data);
  return SHELL_SUCCESS;
}

SHELL_STATUS RunDmem(ListLink *Arguments, EFI_SYSTEM_TABLE *SystemTable) {
  UINTN Count = CountPositionalArguments(Arguments);
  if (Count > 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, kCommand);
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 Address = AddressOf(SystemTable);
  UINT64 Size = sizeof(EFI_SYSTEM_TABLE);
  BOOLEAN Valid = TRUE;
  if (Count > 1) {
    // Every argument is checked, so that one run reports each bad one.
    CONST CHAR16 *AddressText = PositionalArgument(Arguments, 1);
    if (!IsNumberString(AddressText, TRUE) ||
        EFI_ERROR(ParseNumberText(AddressText, &Address, TRUE, FALSE))) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, AddressText);
      Valid = FALSE;
    }
    Size = kDefaultSize;
    if (Count > 2) {
      CONST CHAR16 *SizeText = PositionalArgument(Arguments, 2);
      // The size is shown and walked as 32 bits, and the range must end inside the
      // address space: anything else is refused, never cut.
      if (!IsNumberString(SizeText, FALSE) || EFI_ERROR(ParseNumberText(SizeText, &Size, TRUE, FALSE)) ||
          Size > MAX_UINT32 || (Size != 0 && Size - 1 > MAX_UINT64 - Address)) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_INVALID_ARG, mDebug1HiiHandle, kCommand, SizeText);
        Valid = FALSE;
      }
    }
  }
  if (!Valid) return SHELL_INVALID_PARAMETER;

  if (OptionIsPresent(Arguments, u"-mmio")) return DumpMmio(Address, Size);

  SHELL_STATUS Result = DumpMemory(Address, Size);
  if (Result == SHELL_SUCCESS && Address == AddressOf(SystemTable)) PrintSystemTableSummary(SystemTable);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDmem(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{u"-mmio", OptionFlag}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  Result = RunDmem(Arguments, SystemTable);
  ReleaseArgumentList(Arguments);
  return Result;
}
