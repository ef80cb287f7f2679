// NVM Express pass-thru interface: admin and I/O commands sent to an NVMe controller.
#pragma once

#include <Base.h>

// Describes how a caller hands one NVMe command to a controller. The caller fills a command and a
// completion structure, points a packet at both and at the data buffers, and passes the packet to
// PassThru, which reports the outcome through the completion.
#define EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID      \
  {                                                  \
    0x52C78312, 0x8EDC, 0x4233, {                    \
      0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5 \
    }                                                \
  }

#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01
// Command dword flags: which of the dwords 2, 3 and 10 to 15 are given.
#define CDW2_VALID 0x01
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

struct EFI_NVM_EXPRESS_COMMAND {
  UINT32 Cdw0;  // opcode in bits 0 to 7
  // An OR of the CDWn_VALID bits. A command that supplies only dwords 10 and 11 carries 0x04 |
  // 0x08 = 0x0C.
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  // One second is 10,000,000 units.
  UINT64 CommandTimeout;  // 100 ns units
  VOID *TransferBuffer;
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;
// With a null Event the call blocks until the command ends. With an event, the packet and its
// buffers must stay alive until it is signaled.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT Event);
// In C++ the empty list means no parameters, so members of this type keep their slots in the table
// but take no arguments without a cast.
typedef EFI_STATUS(EFIAPI *EFI_NVM_EXPRESS_PASS_THRU_UNTYPED)();

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_UNTYPED GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_UNTYPED BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_UNTYPED GetNamespace;
};

inline EFI_GUID gEfiNvmExpressPassThruProtocolGuid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;
