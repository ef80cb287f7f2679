// The boot maintenance pages in process: the explorer's session (platform, one volume,
// the stand-in browser, a scripted display) with the pages registered over variables the
// test wrote first, every variable write recorded and any of them made to fail.
#pragma once

#include <Library/BootMaintenanceManagerUiLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Protocol/Pcd.h>

#include <algorithm>
#include <cstring>

#include <functional>
#include <map>
#include <utility>

#include "../../FileExplorerLib/Test/ExplorerSession.h"
#include "../BootMaintenance.h"

namespace bmm_test {

using Bytes = std::vector<uint8_t>;
using explorer_test::ExplorerSession;
using explorer_test::Step;

// A stored load option: a file-path node with the name, then the optional data.
Bytes StoredOption(uint32_t Attributes, const std::u16string &Description, const std::u16string &File,
                   const Bytes &Optional = {});
Bytes Order(const std::vector<uint16_t> &Numbers);
std::vector<uint16_t> OrderOf(const Bytes &Data);
std::u16string U16(const std::string &Text);
std::string U8(const std::u16string &Text);

class BmmSession {
 public:
  // Setup writes the variables the pages start from.
  explicit BmmSession(const std::function<void(BmmSession &)> &Setup = {}, UINT16 Timeout = 0);
  ~BmmSession();

  void Put(const std::u16string &Name, const Bytes &Data);
  bool Has(const std::u16string &Name);
  Bytes Get(const std::u16string &Name);

  bmm::BmmFakeNvData &Values() { return bmm::mBmmCallbackInfo.BmmFakeNvData; }
  bmm::BmmFakeNvData &Committed() { return bmm::mBmmCallbackInfo.BmmOldFakeNvData; }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() { return &bmm::mBmmCallbackInfo.BmmConfigAccess; }

  // The configuration of Data's fields (offset, width), one block each, as the browser
  // routes a submit.
  std::u16string Configuration(const bmm::BmmFakeNvData &Data,
                               const std::vector<std::pair<size_t, size_t>> &Blocks);
  // RouteConfig; *ProgressAt receives Progress as an index into Text (npos for null).
  EFI_STATUS Route(const std::u16string &Text, size_t *ProgressAt = nullptr);

  ExplorerSession Session;
  std::vector<std::u16string> Writes;           // every SetVariable of the global GUID, in order
  std::map<std::u16string, EFI_STATUS> Faults;  // SetVariable answers of those names

 private:
  PCD_PROTOCOL Pcd{};
  EFI_HANDLE PcdHandle = nullptr;
};

}  // namespace bmm_test
