// Device-path nodes as bytes, for handles and variables that tests build.
#pragma once

#include <Protocol/DevicePath.h>

#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

namespace bm_test {

using Bytes = std::vector<uint8_t>;

// The length field is little-endian and counts the 4 header bytes: 16 bytes of data give 20,
// stored as 0x14, 0x00.
inline Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Data = {}) {
  Bytes N = {Type, SubType, (uint8_t)(4 + Data.size()), (uint8_t)((4 + Data.size()) >> 8)};
  N.insert(N.end(), Data.begin(), Data.end());
  return N;
}
inline Bytes Le32(uint32_t V) {
  return {(uint8_t)V, (uint8_t)(V >> 8), (uint8_t)(V >> 16), (uint8_t)(V >> 24)};
}
inline Bytes End() {
  return {0x7F, 0xFF, 4, 0};
}
// A vendor hardware node told apart by its last GUID byte.
inline Bytes Vendor(uint8_t Id) {
  Bytes Guid(15, 0x5A);
  Guid.push_back(Id);
  return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Guid);
}
inline Bytes AcpiAdr(uint32_t Adr) {
  return Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, Le32(Adr));
}
inline Bytes AcpiPnp(uint16_t Id) {
  // The low half, 0x41D0, is "PNP" in compressed EISA form and the high half is the product
  // number: Id 0x0A03 gives 0x0A0341D0.
  Bytes Data = Le32(0x41D0 | ((uint32_t)Id << 16));
  Bytes Uid = Le32(0);
  Data.insert(Data.end(), Uid.begin(), Uid.end());
  return Node(ACPI_DEVICE_PATH, ACPI_DP, Data);
}
inline Bytes Pci(uint8_t Device, uint8_t Function) {
  // Function comes before Device in the node, the reverse of the parameter order.
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device});
}
inline Bytes Controller(uint32_t Number) {
  return Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Le32(Number));
}
inline Bytes Messaging(uint8_t SubType, const Bytes &Data) {
  return Node(MESSAGING_DEVICE_PATH, SubType, Data);
}
inline Bytes Mac(const Bytes &Six) {
  // The address field takes 32 bytes whatever the address length, so the six bytes are followed by
  // zeros; byte 32 is the interface type.
  Bytes Data(33, 0);
  std::copy(Six.begin(), Six.end(), Data.begin());
  Data[32] = 1;
  return Messaging(MSG_MAC_ADDR_DP, Data);
}
inline Bytes FileNode(const std::u16string &Name) {
  Bytes Data;
  for (char16_t C : Name) Data.insert(Data.end(), {(uint8_t)C, (uint8_t)(C >> 8)});
  Data.insert(Data.end(), {0, 0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
}
inline Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  Bytes E = End();
  Out.insert(Out.end(), E.begin(), E.end());
  return Out;
}
inline Bytes Instances(std::initializer_list<Bytes> Paths) {
  Bytes Out;
  for (const Bytes &P : Paths) {
    // Out must end in a 4-byte end node here, which puts its subtype 3 bytes from the end.
    // Rewriting it makes that node close one instance instead of the whole path; the last path
    // keeps its own end.
    if (!Out.empty()) Out[Out.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    Out.insert(Out.end(), P.begin(), P.end());
  }
  return Out;
}
// The result points into B, so it is valid only while B lives and is not resized.
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
  return (EFI_DEVICE_PATH_PROTOCOL *)B.data();
}
// Bytes that stay alive for the rest of the test program: the platform keeps the
// interfaces installed on its handles until it is destroyed.
inline uint8_t *Kept(const Bytes &B) {
  // Adding to a list leaves the earlier elements, and so the pointers already returned, untouched.
  static std::list<Bytes> All;
  All.push_back(B);
  return All.back().data();
}

}  // namespace bm_test
