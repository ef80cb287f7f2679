// The IPv4 configuration form of a controller: its varstore, the form's record and the
// last settings applied from it, and the parsers of its text fields.
#pragma once

#include <Library/NetLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/Ip4Config2.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

constexpr UINTN IP4_FORM_ADDRESS_CHARS = 16;
constexpr UINTN IP4_FORM_DNS_CHARS = 255;

#pragma pack(push, 1)
// "IP4_CONFIG2_IFR_NVDATA": exists only in memory, between the browser and the driver.
struct Ip4Config2IfrNvData {
  UINT8 Configured;   // the default interface has an address
  UINT8 DhcpEnabled;  // the DHCP policy
  CHAR16 LocalAddress[IP4_FORM_ADDRESS_CHARS];
  CHAR16 LocalMask[IP4_FORM_ADDRESS_CHARS];
  CHAR16 LocalGateway[IP4_FORM_ADDRESS_CHARS];
  CHAR16 DnsServers[IP4_FORM_DNS_CHARS];  // addresses separated by single spaces
};
#pragma pack(pop)
static_assert(sizeof(Ip4Config2IfrNvData) == 608);
static_assert(__builtin_offsetof(Ip4Config2IfrNvData, LocalMask) == 34);
static_assert(__builtin_offsetof(Ip4Config2IfrNvData, DnsServers) == 98);

#define IP4_FORM_INFO_SIGNATURE SIGNATURE_32('I', 'F', 'C', 'I')

struct Ip4FormInfo {
  UINT32 Signature;
  EFI_HANDLE ChildHandle;  // carries the form's device path and the configuration access
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL *VendorDevicePath;
  EFI_HII_HANDLE HiiHandle;
  BOOLEAN MnpOpened;  // the managed-network service binding is open for ChildHandle
};

struct Ip4FormSettings {
  UINT32 Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINTN ManualAddressCount;
  EFI_IPv4_ADDRESS *Gateway;
  UINTN GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINTN DnsCount;
};

struct Ip4Config2Context;

EFI_STATUS Ip4FormPublish(Ip4Config2Context *Context);
VOID Ip4FormWithdraw(Ip4Config2Context *Context);

// Dotted decimal within MaxChars characters: four parts of digits (an empty part reads
// as 0) up to 255, separated by "."; one "." may follow the fourth. Host order.
EFI_STATUS Ip4FormAddressParse(CONST CHAR16 *Text, UINTN MaxChars, IP4_ADDR *Address);
// Addresses separated by single spaces within MaxChars characters; *List (the caller
// frees it) is NULL for an empty text. One word that fails fails the list.
EFI_STATUS Ip4FormDnsListParse(CONST CHAR16 *Text, UINTN MaxChars, EFI_IPv4_ADDRESS **List, UINTN *Count);
BOOLEAN Ip4FormMaskContiguous(IP4_ADDR Mask);

// The framed one-line message the form shows for a refused field (replaceable by tests).
typedef VOID (*Ip4FormPopupFn)(CONST CHAR16 *Text);
extern Ip4FormPopupFn gIp4FormPopup;
