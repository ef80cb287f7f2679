// PCI configuration mechanism 1: the address port selects a dword, the data port
// offset selects the bytes within it.
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/ProcessorLib.h>

namespace {

// Runs one access with interrupts off and the address port restored afterwards.
template <typename Access>
auto Guarded(UINTN Address, Access &&Body) {
  // The address and data ports work as a pair shared by all users, so an interrupt handler making
  // its own configuration access in between would redirect this one. Interrupts therefore go off
  // before the address port is saved, and come back, only if they were on, after it is restored.
  // This covers the running processor only.
  BOOLEAN Interrupts = GetInterruptState();
  DisableInterrupts();
  UINT32 SavedAddress = IoRead32(PCI_CONFIG_ADDRESS_PORT);
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCfgPortAddress(Address));
  auto Result = Body((UINTN)PCI_CONFIG_DATA_PORT);
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, SavedAddress);
  SetInterruptState(Interrupts);
  return Result;
}

}  // namespace

extern "C" {

UINT32 EFIAPI PciCfgPortAddress(UINTN Address) {
  // Bit 31 enables the access. Shifting right by 4 moves bus, device and function from bits 12 to
  // 27 down to bits 8 to 23, and the register keeps bits 2 to 7. Device 1, function 3, register
  // 0x81 is address 0xB081 and gives 0x80000B80. Register bits 8 to 11 are masked out, so only the
  // first 256 bytes are reachable.
  return 0x80000000u | (UINT32)((Address >> 4) & 0xFFFF00u) | (UINT32)(Address & 0xFCu);
}

UINT8 EFIAPI PciCfgRead8(UINTN Address) {
  // The low two address bits, dropped from the address port, pick the data port instead: register
  // 0x81 is read at offset 1.
  return Guarded(Address, [&](UINTN Data) { return IoRead8(Data + (Address & 3)); });
}

UINT16 EFIAPI PciCfgRead16(UINTN Address) {
  ASSERT((Address & 1) == 0);
  // For an even address, Address & 2 gives offset 0 or 2, so the word stays inside the selected
  // dword.
  return Guarded(Address, [&](UINTN Data) { return IoRead16(Data + (Address & 2)); });
}

UINT32 EFIAPI PciCfgRead32(UINTN Address) {
  ASSERT((Address & 3) == 0);
  return Guarded(Address, [&](UINTN Data) { return IoRead32(Data); });
}

UINT8 EFIAPI PciCfgWrite8(UINTN Address, UINT8 Value) {
  return Guarded(Address, [&](UINTN Data) { return IoWrite8(Data + (Address & 3), Value); });
}

UINT16 EFIAPI PciCfgWrite16(UINTN Address, UINT16 Value) {
  ASSERT((Address & 1) == 0);
  return Guarded(Address, [&](UINTN Data) { return IoWrite16(Data + (Address & 2), Value); });
}

UINT32 EFIAPI PciCfgWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0);
  return Guarded(Address, [&](UINTN Data) { return IoWrite32(Data, Value); });
}

UINT8 EFIAPI PciCfgOr8(UINTN Address, UINT8 Value) {
  // The read and the write share one Guarded call, so no interrupt on this processor can come
  // between them and the selected dword stays the same. The result is the merged byte that was
  // written.
  return Guarded(Address, [&](UINTN Data) {
    UINTN Port = Data + (Address & 3);
    return IoWrite8(Port, (UINT8)(IoRead8(Port) | Value));
  });
}

}  // extern "C"
