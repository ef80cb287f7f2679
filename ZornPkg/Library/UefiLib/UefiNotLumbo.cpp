// Firmware-volume file nodes of device paths.
#include <Library/UefiLib.h>

extern "C" EFI_GUID *EFIAPI FvFileNodeNameGuid(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  ASSERT(Node != NULL);
  if (Node == NULL || Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_PIWG_FW_FILE_DP) {
    return NULL;
  }
  // The GUID directly follows the node header. The result points into Node, so it must not outlive
  // it or be freed.
  return (EFI_GUID *)((CONST UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
}
