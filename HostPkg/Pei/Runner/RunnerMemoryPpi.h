// The permanent memory the hosted runner mapped for a run (--install-memory), offered to
// the memory test module as a PPI.
#pragma once

#include <PiPei.h>

struct RUNNER_MEMORY_PPI {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
  BOOLEAN SetBootMode;  // --boot-mode: the module sets BootMode before installing the memory
  UINT32 BootMode;
};

inline EFI_GUID gRunnerMemoryPpiGuid = {0x5E0000F0, 0x5A5A, 0x4E4E, {0x80, 1, 2, 3, 4, 5, 6, 7}};
