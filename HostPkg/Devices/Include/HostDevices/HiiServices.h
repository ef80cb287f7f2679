// The HII database, string and configuration-routing protocols: package lists bound
// to driver handles, string packages read and edited per language, and configuration
// strings routed by their PATH to the configuration access protocol of that device.
#pragma once

#include <HostDevices/Common.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigKeyword.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <memory>

namespace host_devices {

struct HiiState;

struct HiiInterfaces {
  EFI_HII_DATABASE_PROTOCOL Database;
  EFI_HII_STRING_PROTOCOL String;
  EFI_HII_CONFIG_ROUTING_PROTOCOL ConfigRouting;
  EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL Keyword;  // the x-UEFI-ns keywords
  HiiState *Owner;
};

class HiiServices {
 public:
  explicit HiiServices(EFI_BOOT_SERVICES *Bs);
  ~HiiServices();
  HiiServices(const HiiServices &) = delete;
  HiiServices &operator=(const HiiServices &) = delete;

  // Installs the four protocols on *Handle (a new handle when null).
  EFI_STATUS Install(EFI_HANDLE *Handle);

  EFI_HII_DATABASE_PROTOCOL *Database() { return &If_.Database; }
  EFI_HII_STRING_PROTOCOL *String() { return &If_.String; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting() { return &If_.ConfigRouting; }
  EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *KeywordHandler() { return &If_.Keyword; }

 private:
  HiiInterfaces If_{};
  std::unique_ptr<HiiState> State_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host_devices
