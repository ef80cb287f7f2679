// The MAC text of a device path: "MAC:" and the address bytes, and "\" with the VLAN id
// of a VLAN node that follows the MAC node.
#include <Library/DeviceManagerUiLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

namespace {

constexpr UINTN kMacNodeLength = 37;        // header, 32 address bytes, interface type
constexpr UINTN kVlanNodeLength = 6;        // header, UINT16 id
constexpr UINTN kShortTextCharacters = 27;  // 6 address bytes
constexpr UINTN kLongTextCharacters = 105;  // 32 address bytes

BOOLEAN IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 SubType, UINTN MinimumLength) {
  return DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == SubType &&
         NodeLength(Node) >= MinimumLength;
}

}  // namespace

extern "C" CHAR16 *EFIAPI DeviceMacText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == NULL) return NULL;
  CONST EFI_DEVICE_PATH_PROTOCOL *Mac = DevicePath;
  // A node shorter than its header would make the walk stop in place.
  while (!NodeIsEndType(Mac) && NodeLength(Mac) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
         !IsNode(Mac, MSG_MAC_ADDR_DP, kMacNodeLength)) {
    Mac = NodeNext(Mac);
  }
  if (NodeIsEndType(Mac) || !IsNode(Mac, MSG_MAC_ADDR_DP, kMacNodeLength)) return NULL;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Mac);
  UINT8 IfType = Bytes[36];
  UINTN AddressSize = (IfType == 0 || IfType == 1) ? 6 : 32;
  UINTN Characters = AddressSize == 6 ? kShortTextCharacters : kLongTextCharacters;

  UINT16 VlanId = 0;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = NodeNext(Mac);
       !NodeIsEndType(Node) && NodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL); Node = NodeNext(Node)) {
    if (IsNode(Node, MSG_VLAN_DP, kVlanNodeLength)) {
      CONST UINT8 *Vlan = reinterpret_cast<CONST UINT8 *>(Node);
      VlanId = static_cast<UINT16>(Vlan[4] | (Vlan[5] << 8));
    }
  }

  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)));
  if (Text == NULL) return NULL;
  UINTN Used = WideFormat(Text, Characters * sizeof(CHAR16), u"MAC:");
  for (UINTN I = 0; I < AddressSize; I++) {
    Used += WideFormat(Text + Used, (Characters - Used) * sizeof(CHAR16), I == 0 ? u"%02X" : u":%02X",
                       Bytes[4 + I]);
  }
  if (VlanId != 0) WideFormat(Text + Used, (Characters - Used) * sizeof(CHAR16), u"\\%04X", VlanId);
  return Text;
}
