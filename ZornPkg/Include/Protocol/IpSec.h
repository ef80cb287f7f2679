// IPsec protocol (version 2): the hook through which an IP driver passes every datagram
// while an IPsec implementation is installed and enabled.
#pragma once

#include <Base.h>

#define EFI_IPSEC2_PROTOCOL_GUID                     \
  {                                                  \
    0xA3979E64, 0xACE8, 0x4DDC, {                    \
      0xBC, 0x07, 0x4D, 0x66, 0xB8, 0xFD, 0x09, 0x77 \
    }                                                \
  }

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound, EfiIPsecOutBound };

struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);

struct EFI_IPSEC2_PROTOCOL;
// Processes an IP datagram given as its header, options and fragments; on return the
// fragment table and count may name a new datagram, freed by signalling RecycleSignal.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(
    EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
    VOID **OptionsBuffer, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
    UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal);
// The same for a whole packet in one buffer.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESS)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                              VOID *IpHead, UINT8 *LastHead, VOID *ExtHeaders,
                                              UINT32 ExtHeadersSize, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                              UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 32);

inline EFI_GUID gEfiIpSec2ProtocolGuid = EFI_IPSEC2_PROTOCOL_GUID;
