// The network library: finding a controller's simple network interface, media
// detection, IPv4 address classes and masks, and IPv6 address tests.
#pragma once

#include <Protocol/AdapterInformation.h>
#include <Protocol/SimpleNetwork.h>
#include <Uefi.h>

extern "C" {
// The handle that carries the simple network interface for Controller (Controller
// itself, or the nearest handle along its device path), with the interface; null
// when there is none.
EFI_HANDLE EFIAPI LocateSnpForHandle(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// Asks the simple network interface whether media is present, bringing it up for the
// question when needed and leaving it in the state it was found in (an initialised
// interface is reset and its receive filters restored). *MediaPresent receives the
// answer on success.
EFI_STATUS EFIAPI DetectMediaThroughSnp(EFI_HANDLE Controller, BOOLEAN *MediaPresent);

// Media state of the controller: the adapter's own report when it gives one, else the
// simple network interface's. *MediaState is EFI_SUCCESS (present) or EFI_NO_MEDIA.
// Timeout is not used: the query never waits.
EFI_STATUS EFIAPI NetMediaPresentQuery(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *MediaState);

// IPv4 addresses in host byte order.
typedef UINT32 IP4_ADDR;

// The 33 prefix masks, index = prefix length (0, 0x80000000, ..., 0xFFFFFFFF).
extern CONST IP4_ADDR gNetPrefixMask[33];

// 1 to 5 for the classes A to E, from the leading bits.
INTN EFIAPI NetIp4AddressClass(IP4_ADDR Address);
// The prefix length of Mask; 33 when it is not a prefix mask.
INTN EFIAPI NetMaskPrefixLength(IP4_ADDR Mask);
// Whether Address is a unicast address under Mask (Mask not 0): never 0 or all ones;
// always under a /31, /32 or non-prefix mask; else its host part is neither all zeros
// nor all ones.
BOOLEAN EFIAPI NetIp4IsUnicastAddress(IP4_ADDR Address, IP4_ADDR Mask);

// TRUE for an address in FE80::/64.
BOOLEAN EFIAPI Ip6AddressIsLinkLocal(CONST EFI_IPv6_ADDRESS *Ip6);
// TRUE for the unspecified address (all zero).
BOOLEAN EFIAPI Ip6AddressIsZero(CONST EFI_IPv6_ADDRESS *Ip6);
}
