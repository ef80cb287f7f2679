// NetProbe's actions on the IPv4 driver; EFI_UNSUPPORTED when the words name none.
#pragma once

#include <Uefi.h>

EFI_STATUS RunIp4Action(UINTN Count, CHAR16 **Item);
