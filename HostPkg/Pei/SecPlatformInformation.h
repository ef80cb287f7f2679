// The security phase's platform information 2 PPI of hosted runs (zorn-pei --sec-bist):
// the built-in self-test result of each processor, by APIC id, in the PI record
// (NumberOfCpus, 4 bytes, one 64-byte entry per processor: CpuLocation, 4 bytes,
// IA32HealthFlags, the rest zero).
#pragma once

#include <PiPei.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorn_pei {

struct SecSelfTest {
  uint32_t ApicId;
  uint32_t Bist;  // 0: passed
};

// Parses "APICID=BIST[,APICID=BIST]..." (numbers in C notation); an empty string, or
// the message for a malformed list (a repeated APIC id included).
std::string ParseSecSelfTests(const std::string &Text, std::vector<SecSelfTest> &Results);

// The PPI (its one member, PlatformInformation2(PeiServices, StructureSize, Record)) and
// its GUID. The member has no interface pointer, so there is one record per process:
// SecPlatformInformationSet replaces it.
void SecPlatformInformationSet(const std::vector<SecSelfTest> &Results);
VOID *SecPlatformInformationPpi();
extern EFI_GUID gSecPlatformInformation2Guid;

}  // namespace zorn_pei
