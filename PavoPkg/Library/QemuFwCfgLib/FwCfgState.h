// The module state of the client: two flags set by the probe and the cached SEV answer.
#pragma once

#include <Base.h>

struct FwCfgState {
  BOOLEAN Available;
  BOOLEAN Dma;
  BOOLEAN SevComputed;
  BOOLEAN SevEnabled;
};

// The one instance, in the module's globals; tests put it back to its load-time zeros.
extern FwCfgState gFwCfgState;
