// NetProbe's actions on the DHCPv6 and DNSv4 services of the host's links; EFI_UNSUPPORTED
// when the words name none.
#pragma once

#include <Uefi.h>

EFI_STATUS RunPeerAction(UINTN Count, CHAR16 **Item);
