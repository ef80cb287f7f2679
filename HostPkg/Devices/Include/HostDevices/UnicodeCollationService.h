// Unicode collation: version 2 (language "en") and the older interface (language
// "eng"), one member table each, sharing the same routines.
#pragma once

#include <HostDevices/Common.h>
#include <Protocol/UnicodeCollation.h>

namespace host_devices {

// Pattern match without regard to case: '*' any run, '?' one character, "[set]" one
// character of the set (ranges "a-z" allowed). Exposed for the file system stand-in.
bool MetaiMatchText(const CHAR16 *String, const CHAR16 *Pattern);

class UnicodeCollationService {
 public:
  explicit UnicodeCollationService(EFI_BOOT_SERVICES *Bs);
  ~UnicodeCollationService();
  UnicodeCollationService(const UnicodeCollationService &) = delete;
  UnicodeCollationService &operator=(const UnicodeCollationService &) = delete;

  // Installs both interfaces on *Handle (a new handle when null).
  EFI_STATUS Install(EFI_HANDLE *Handle);

  EFI_UNICODE_COLLATION_PROTOCOL Collation2{};
  EFI_UNICODE_COLLATION_PROTOCOL Collation{};

 private:
  EFI_BOOT_SERVICES *Bs_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host_devices
