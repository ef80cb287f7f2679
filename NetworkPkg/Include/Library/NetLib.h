// The network library: finding a controller's simple network interface, media
// detection, and IPv6 address tests.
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

// TRUE for an address in FE80::/64.
BOOLEAN EFIAPI Ip6AddressIsLinkLocal(CONST EFI_IPv6_ADDRESS *Ip6);
// TRUE for the unspecified address (all zero).
BOOLEAN EFIAPI Ip6AddressIsZero(CONST EFI_IPv6_ADDRESS *Ip6);
}
