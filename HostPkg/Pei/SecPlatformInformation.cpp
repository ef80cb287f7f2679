/*
 * Turns the text of a self-test list into one process-wide byte record and hands out copies of it
 * through a PPI function. The parser only fills a vector; the setter builds the record from such a
 * vector, and the PPI function serves the record built last. Until the setter has run the record
 * is empty, and a query reports size 0.
 */
#include "SecPlatformInformation.h"

#include <cstdlib>
#include <cstring>

namespace zorn_pei {

// 9E9F374B-8F16-4230-9824-5846EE766A97
EFI_GUID gSecPlatformInformation2Guid = {
    0x9E9F374B, 0x8F16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xEE, 0x76, 0x6A, 0x97}};

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 64;
constexpr unsigned kMaxProcessors = 288;  // as --smp allows

std::vector<uint8_t> gRecord;

struct SecPlatformInformation2Ppi {
  EFI_STATUS(EFIAPI *PlatformInformation2)(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Record);
};

EFI_STATUS EFIAPI PlatformInformation2(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Record) {
  if (StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  // The needed size goes out even when the call fails, so a caller can ask with 0, allocate and
  // call again; two processors need 8 + 64 * 2 = 136 bytes.
  UINT64 Given = *StructureSize;
  *StructureSize = gRecord.size();
  if (Given < gRecord.size()) return EFI_BUFFER_TOO_SMALL;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(Record, gRecord.data(), gRecord.size());
  return EFI_SUCCESS;
}

SecPlatformInformation2Ppi gPpi = {PlatformInformation2};

bool ParseNumber(const std::string &Text, uint32_t &Value) {
  if (Text.empty()) return false;
  char *End = nullptr;
  // Base 0 reads 0x10 as 16 and 010 as 8; a number followed by other text leaves End short of the
  // terminator.
  unsigned long long Number = strtoull(Text.c_str(), &End, 0);
  if (*End != 0 || Number > 0xFFFFFFFFull || Text[0] == '-') return false;
  Value = (uint32_t)Number;
  return true;
}

}  // namespace

std::string ParseSecSelfTests(const std::string &Text, std::vector<SecSelfTest> &Results) {
  Results.clear();
  size_t Start = 0;
  // Start may equal the length: a trailing comma, or an empty text, then gives an empty item,
  // which is refused for its missing "=".
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    std::string Item = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    size_t Equals = Item.find('=');
    SecSelfTest Result{};
    if (Equals == std::string::npos || !ParseNumber(Item.substr(0, Equals), Result.ApicId) ||
        !ParseNumber(Item.substr(Equals + 1), Result.Bist)) {
      return "--sec-bist takes APICID=BIST[,APICID=BIST]...";
    }
    for (const SecSelfTest &Earlier : Results) {
      if (Earlier.ApicId == Result.ApicId)
        return "--sec-bist: APIC id " + std::to_string(Result.ApicId) + " twice";
    }
    if (Results.size() == kMaxProcessors) return "--sec-bist: more processors than a machine has";
    Results.push_back(Result);
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return "";
}

void SecPlatformInformationSet(const std::vector<SecSelfTest> &Results) {
  gRecord.assign(kHeaderSize + kEntrySize * Results.size(), 0);
  uint32_t Count = (uint32_t)Results.size();
  memcpy(gRecord.data(), &Count, 4);
  for (size_t Index = 0; Index < Results.size(); Index++) {
    uint8_t *Entry = gRecord.data() + kHeaderSize + kEntrySize * Index;
    memcpy(Entry, &Results[Index].ApicId, 4);
    memcpy(Entry + 8, &Results[Index].Bist, 4);
  }
}

VOID *SecPlatformInformationPpi() {
  return &gPpi;
}

}  // namespace zorn_pei
