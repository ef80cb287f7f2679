// iSCSI initiator name protocol: the platform's initiator name as a UTF-8 text.
#pragma once

#include <Base.h>

#define EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID       \
  {                                                  \
    0x59324945, 0xEC44, 0x4C0D, {                    \
      0xB1, 0xCD, 0x9D, 0xB1, 0x39, 0xDF, 0x07, 0x0C \
    }                                                \
  }

// Names are NUL-terminated and at most this many bytes with the terminator.
#define ISCSI_NAME_MAX_SIZE 224

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_ISCSI_INITIATOR_NAME_GET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This,
                                                         UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_ISCSI_INITIATOR_NAME_SET)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This,
                                                         UINTN *BufferSize, VOID *Buffer);

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL {
  EFI_ISCSI_INITIATOR_NAME_GET Get;
  EFI_ISCSI_INITIATOR_NAME_SET Set;
};
static_assert(sizeof(EFI_ISCSI_INITIATOR_NAME_PROTOCOL) == 16);

inline EFI_GUID gEfiIScsiInitiatorNameProtocolGuid = EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID;
