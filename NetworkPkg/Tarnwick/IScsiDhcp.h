// DHCP for an attempt's initiator address and target: DHCPv4 with the root path (option
// 17), a DHCPv6 information request with the boot-file URL (option 59), and the target
// text both carry: "iscsi:" server ":" protocol ":" port ":" LUN ":" target name.
#pragma once

#include "IScsiAttempt.h"

#include <Protocol/Dhcp4.h>
#include <Protocol/Dhcp6.h>

// How long the media may take to come up before DHCP gives up (100 ns units).
inline constexpr UINT64 kIScsiMediaWait = 20ull * 10000000ull;
// The target text after "iscsi:" is at most this long, a host name at most 254.
inline constexpr UINTN kIScsiTargetTextMax = 255;
inline constexpr UINTN kIScsiHostNameMax = kIScsiTargetUrlSize - 1;

EFI_STATUS IScsiRunDhcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt);
EFI_STATUS IScsiRunDhcp6(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt);
EFI_STATUS EFIAPI IScsiDhcp4OfferCheck(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE State,
                                       EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                                       EFI_DHCP4_PACKET **NewPacket);
EFI_STATUS EFIAPI IScsiDhcp6ReplyParse(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_PACKET *Packet);

// The five fields of a target text (Text after "iscsi:", Length bytes; no NUL needed)
// written into Attempt. Ipv6 selects the server form "[" address "]".
EFI_STATUS IScsiApplyTargetText(CONST CHAR8 *Text, UINTN Length, BOOLEAN Ipv6, IScsiAttemptRecord *Attempt);
// Up to four "-"-separated groups of one to four hexadecimal digits into an 8-byte LUN.
EFI_STATUS IScsiParseLun(CONST CHAR8 *Text, UINT8 *Lun);
// IPv4 text for mode 0 or 3, IPv6 for 1 or 4, IPv4 then IPv6 for 2.
EFI_STATUS IScsiTextToIp(CONST CHAR8 *Text, UINT8 IpMode, EFI_IP_ADDRESS *Address);
// Leading one bits of an IPv4 mask; 0 for a mask whose ones are not contiguous.
UINT8 IScsiMaskToPrefix(CONST EFI_IPv4_ADDRESS *Mask);
