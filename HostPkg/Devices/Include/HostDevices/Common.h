// Helpers shared by the device stand-ins: pool buffers handed to images, UCS-2 text,
// and protocol installation through a boot-services table.
#pragma once

#include <Uefi.h>

#include <string>
#include <string_view>
#include <vector>

namespace host_devices {

// A pool buffer (boot-services data) that the image may FreePool; null on failure.
void *PoolAllocate(EFI_BOOT_SERVICES *Bs, size_t Size);
// A pool copy of Size bytes; null on failure.
void *PoolCopy(EFI_BOOT_SERVICES *Bs, const void *Data, size_t Size);
// A pool copy of a UCS-2 string with its terminator; null on failure.
CHAR16 *PoolString(EFI_BOOT_SERVICES *Bs, std::u16string_view Text);

// Length of a NUL-terminated UCS-2 string, stopping after Max characters.
size_t Utf16Length(const CHAR16 *Text, size_t Max = 1000000);
std::u16string Utf16(const CHAR16 *Text);
// UTF-8 <-> UCS-2 (characters outside the basic plane become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view Text);
std::string Utf16ToUtf8(std::u16string_view Text);
// Upper case of one UCS-2 character (ASCII and Latin-1 letters).
CHAR16 UpperChar(CHAR16 C);
CHAR16 LowerChar(CHAR16 C);
// Comparison without regard to case: <0, 0 or >0.
int CompareNoCase(std::u16string_view A, std::u16string_view B);

// Installs one protocol on *Handle (a new handle when null) through the table's
// InstallMultipleProtocolInterfaces.
EFI_STATUS InstallProtocol(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle, EFI_GUID *Guid, void *Interface);
EFI_STATUS UninstallProtocol(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle, EFI_GUID *Guid, void *Interface);

// Signals a completion event of an asynchronous request, when there is one.
void SignalIfSet(EFI_BOOT_SERVICES *Bs, EFI_EVENT Event);

}  // namespace host_devices
