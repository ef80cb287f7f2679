// The platform module run hosted: the machine model of the hypervisor's pc and q35, a
// stand-in services table (HOB list, boot mode, PPIs, permanent memory, pages) and a
// stand-in PCD PPI holding the platform tokens, with guest pages mapped at the
// addresses the module touches (the Xen page, the lock-box page, the boot volume).
#pragma once

#include <PiPei.h>

#include <map>
#include <string>
#include <vector>

#include "PeiMachine.h"

namespace holvast_test {

struct Hob {
  uint16_t Type;
  // resource HOBs: type, attributes, base, length; allocations: type, base, length
  uint32_t ResourceType = 0;
  uint32_t Attributes = 0;
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint32_t MemoryType = 0;
  EFI_GUID Name{};
  std::vector<uint8_t> Data;  // GUID HOB data, CPU HOB body
};

struct Range {
  uint64_t Base;
  uint64_t Length;
  bool operator==(const Range &) const = default;
};

class HolvastRun {
 public:
  explicit HolvastRun(zorn_pei::MachineOptions Options = {});
  ~HolvastRun();
  // Writes CMOS as the machine would hold it before the boot.
  void SetCmos(uint8_t Index, uint8_t Value);
  // Runs the module's entry; returns its status.
  EFI_STATUS Run();

  std::vector<Hob> HobsOfType(uint16_t Type) const;
  // Resource HOBs of one resource type, as ranges in list order.
  std::vector<Range> Resources(uint32_t ResourceType) const;
  std::vector<Hob> Allocations() const { return HobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION); }
  bool HasPpi(const EFI_GUID &Guid) const;
  bool HasNotify(const EFI_GUID &Guid) const;
  bool Asserted(const std::string &Text) const;
  // The debug port's text with the print library's CR LF line ends as LF.
  std::string Debug() const;

  zorn_pei::PeiMachine Machine;
  std::map<UINTN, uint64_t> Tokens;  // defaults of the database, then what the module set
  std::vector<UINTN> TokensSet;
  EFI_BOOT_MODE BootMode = 0xFFFFFFFF;
  Range Memory{0, 0};  // the permanent memory installed
  std::vector<Range> Pages;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Ppis;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Notifies;
  bool FailPageAllocations = false;
  // The guest pages the module writes and reads.
  uint8_t *XenPage;      // 0x1000
  uint8_t *LockBoxPage;  // 0x806000
  uint8_t *BootVolume;   // 0x900000

 private:
  zorn_pei::ScopedMachineModel Scope_;
};

}  // namespace holvast_test
