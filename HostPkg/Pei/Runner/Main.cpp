// zorn-pei: runs the pre-memory core on a volume of host-flavour modules.
#include <cstdio>

#include "PeiRunner.h"

// Turns the command line into options and hands them to the one run this process makes, whose
// outcome becomes the exit status.
int main(int Argc, char **Argv) {
  zorn_pei::RunnerOptions Options;
  std::string Error;
  if (!zorn_pei::ParseOptions(Argc, Argv, &Options, &Error)) {
    fprintf(stderr,
            "zorn-pei: %s\nusage: zorn-pei --core CORE.so --volume PEI.fv [--debug-log FILE] "
            "[--security FILE-GUID=allow|refuse|defer]... [--install-memory BASE,LENGTH [--boot-mode N]] "
            "[--temp-ram-support] [--temp-ram-done] [--assert-continue] [--variables VARFILE] "
            "[--write-hob-list FILE] [--time] [--boot-volume BOOT.fv] [--sec-bist APICID=BIST[,...]] "
            "[--machine pc|q35] [-m SIZE] [--smp N[,maxcpus=M]] [--fw-cfg name=N,file=F|string=S]...\n",
            Error.c_str());
    // RunPreMemory also returns 2 when its set-up fails.
    return 2;
  }
  // The run keeps a pointer to Options, so they must outlive it.
  return zorn_pei::RunPreMemory(Options);
}
