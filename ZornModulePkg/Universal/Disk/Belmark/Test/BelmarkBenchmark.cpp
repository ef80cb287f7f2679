// Block transfers of a RAM disk against a plain memcpy of the same size: a transfer is
// meant to be one copy and nothing more. Reported as bytes per second (GB/s).
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Belmark.h"

namespace {

// Each block benchmark builds a Disk, which sets up a host platform, registers its own buffer
// through RamDiskRegister and keeps the resulting block interface. The timed loops then call that
// interface directly, so setup and removal stay outside the measurement. The memcpy baseline needs
// no platform and copies from the same offset.
constexpr size_t kDiskSize = 4u << 20;

struct Disk {
  Disk() {
    // Boot services must be in place before the library constructors and the registration that use
    // them.
    Devices.Install(P.BootServices());
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    DevicePathLibConstructor(P.FirmwareHandle(), P.SystemTable());
    ListInit(&belmark::gRegisteredRamDisks);
    // With no ACPI table pointers, RamDiskRegister skips publishing to the NFIT.
    belmark::gAcpi = {};
    Memory.assign(kDiskSize, 0x5A);
    EFI_GUID Type = belmark::VirtualDiskGuid;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    belmark::RamDiskRegister((UINT64)(uintptr_t)Memory.data(), kDiskSize, &Type, nullptr, &Path);
    // The list was just emptied, so its first node is this disk.
    BlockIo = &belmark::DiskOfLink(GetFirstNode(&belmark::gRegisteredRamDisks))->BlockIo;
  }
  // Runs before the members are destroyed, so the uninstall still has its platform.
  ~Disk() { belmark::RemoveDisk(belmark::DiskOfLink(GetFirstNode(&belmark::gRegisteredRamDisks)), FALSE); }
  host::Platform P;
  host_devices::MachineDevices Devices;
  std::vector<uint8_t> Memory;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
};

void BM_ReadBlocks(benchmark::State &State) {
  Disk D;
  std::vector<uint8_t> Buffer(State.range(0));
  for (auto _ : State) {
    // LBA 8 is byte 4096; the 1 MiB case ends at block 2055 of 8192.
    D.BlockIo->ReadBlocks(D.BlockIo, 0, 8, Buffer.size(), Buffer.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_ReadBlocks)->Arg(64 << 10)->Arg(1 << 20);

void BM_WriteBlocks(benchmark::State &State) {
  Disk D;
  std::vector<uint8_t> Buffer(State.range(0), 0xC3);
  for (auto _ : State) {
    D.BlockIo->WriteBlocks(D.BlockIo, 0, 8, Buffer.size(), Buffer.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_WriteBlocks)->Arg(64 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State &State) {
  std::vector<uint8_t> Disk(kDiskSize, 0x5A), Buffer(State.range(0));
  for (auto _ : State) {
    memcpy(Buffer.data(), Disk.data() + 8 * 512, Buffer.size());
    // Keeps the compiler from dropping copies whose result is never read.
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
