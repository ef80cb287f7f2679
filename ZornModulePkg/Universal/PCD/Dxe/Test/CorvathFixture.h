// Corvath's parts on the host platform: a HOB list holding the pre-memory database (and
// optionally its all-SKU image), the own image, and the service's globals pointed at the
// platform.
#pragma once

#include <FakeMachine.h>
#include <HostPlatform/Platform.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Corvath.h"

namespace corvath_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In.good()) << Path;
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

// A HOB list of GUID HOBs (8-byte aligned, as the pre-memory core leaves them).
class HobList {
 public:
  void AddGuid(const EFI_GUID &Name, const Bytes &Data) {
    size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~(size_t)7;
    size_t At = Raw_.size();
    Raw_.resize(At + Length, 0);
    auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Raw_.data() + At);
    Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Hob->Header.HobLength = (UINT16)Length;
    Hob->Name = Name;
    memcpy(Hob + 1, Data.data(), Data.size());
  }
  // The list with its end HOB, in 8-byte aligned storage.
  void *Finish() {
    Bytes End(sizeof(EFI_HOB_GENERIC_HEADER), 0);
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(End.data());
    Header->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    Header->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    Raw_.insert(Raw_.end(), End.begin(), End.end());
    Storage_.assign((Raw_.size() + 7) / 8, 0);
    memcpy(Storage_.data(), Raw_.data(), Raw_.size());
    return Storage_.data();
  }

 private:
  Bytes Raw_;
  std::vector<uint64_t> Storage_;
};

// The database part of an all-SKU image with its zeroed area, as Drevel leaves it.
inline Bytes DatabaseOf(const Bytes &AllSku) {
  const auto *H = reinterpret_cast<const PcdDatabaseHeader *>(AllSku.data());
  Bytes Db(AllSku.begin(), AllSku.begin() + H->ImageLength);
  Db.resize((size_t)H->ImageLength + H->ZeroedAreaLength, 0);
  return Db;
}

class CorvathPlatform {
 public:
  CorvathPlatform() {
    gST = P.SystemTable();
    gBS = P.BootServices();
    gRT = P.RuntimeServices();
    gImageHandle = P.FirmwareHandle();
  }
  ~CorvathPlatform() {
    corvath::Stop();
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }
  // Starts the service over Boot (the own RAW section) and HobList, and installs it.
  EFI_STATUS Run(const Bytes &Boot, const void *Hobs) {
    Own = Boot;
    EFI_STATUS Status = corvath::Start(Own.data(), Own.size(), Hobs);
    if (EFI_ERROR(Status)) return Status;
    return corvath::Publish(&Handle);
  }
  PCD_PROTOCOL *Pcd() {
    PCD_PROTOCOL *Found = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, (VOID **)&Found), EFI_SUCCESS);
    return Found;
  }

  host::Platform P;
  zorn_test::FakeMachine Machine;
  Bytes Own;
  EFI_HANDLE Handle = nullptr;
};

inline const EFI_GUID kTestSpace = {
    0x5E2C1B6A, 0x0D3F, 0x4E55, {0x9A, 0x71, 0x3C, 0x8F, 0x0E, 0x6D, 0x2B, 0x11}};
inline const EFI_GUID kBootSpace = {
    0x0B7E5A3C, 0x91D2, 0x4F60, {0x8C, 0x1B, 0x2D, 0x4E, 0x6F, 0x8A, 0x0C, 0x13}};
inline const EFI_GUID kTestVendor = {
    0x7A9D3E20, 0x64B1, 0x4C8E, {0x8F, 0x25, 0x1B, 0x0C, 0x6A, 0x4D, 0x9E, 0x37}};

inline std::string Images() {
  return CORVATH_TEST_IMAGES;
}

}  // namespace corvath_test
