// IPv4 address classes, prefix masks and the unicast test.
#include <Library/DebugLib.h>
#include <Library/NetLib.h>

extern "C" {

// Entry N has its top N bits set, so the index is the prefix length; masks are in host order, with
// the first octet in the top byte.
CONST IP4_ADDR gNetPrefixMask[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000,
    0xFE000000, 0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000,
    0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000, 0xFFFFF000,
    0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0,
    0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

INTN EFIAPI NetIp4AddressClass(IP4_ADDR Address) {
  UINT8 Top = (UINT8)(Address >> 24);
  if ((Top & 0x80) == 0) return 1;
  if ((Top & 0xC0) == 0x80) return 2;
  if ((Top & 0xE0) == 0xC0) return 3;
  if ((Top & 0xF0) == 0xE0) return 4;
  return 5;
}

INTN EFIAPI NetMaskPrefixLength(IP4_ADDR Mask) {
  for (INTN Length = 0; Length <= 32; Length++) {
    if (gNetPrefixMask[Length] == Mask) return Length;
  }
  return 33;
}

BOOLEAN EFIAPI NetIp4IsUnicastAddress(IP4_ADDR Address, IP4_ADDR Mask) {
  ASSERT(Mask != 0);
  if (Address == 0 || Address == 0xFFFFFFFF) return FALSE;
  INTN Length = NetMaskPrefixLength(Mask);
  ASSERT(Length >= 0 && Length <= 33);
  // Besides /31 and /32 this takes in 33, the answer for a mask that is no prefix, so such masks
  // skip the host test.
  if (Length >= 31) return TRUE;
  IP4_ADDR Host = Address & ~Mask;
  // Zero host bits name the network, all-one bits its broadcast: 0xC0A801FF under 0xFFFFFF00
  // leaves 0xFF, which equals ~Mask.
  return Host != 0 && Host != ~Mask;
}
}
