// The data of the ready-made fixture machine.
#include "FixtureSet.h"

#include <algorithm>
#include <sstream>

namespace host_fixtures {

namespace {

// A 128-byte EDID 1.3 base block of a 1024x768 panel (checksum kept right).
std::vector<UINT8> PanelEdid() {
  // Only the first 24 bytes are spelled out; the resize below fills the rest of the block with
  // zeros, so every later write lands inside the 128 bytes.
  std::vector<UINT8> E = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
                          0x6A, 0x4F, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,  // maker, product, serial
                          0x01, 0x20, 0x01, 0x03, 0x80, 0x1E, 0x17, 0x78};
  E.resize(128, 0x00);
  // First detailed timing: 65 MHz, 1024x768.
  const UINT8 Timing[] = {0x64, 0x19, 0x00, 0x40, 0x41, 0x00, 0x26, 0x30, 0x18, 0x88, 0x36, 0x00};
  // Offset 54 is where an EDID base block keeps its first detailed timing. Timing holds 12 bytes
  // of the 18-byte descriptor; the other six stay zero.
  std::copy(std::begin(Timing), std::end(Timing), E.begin() + 54);
  // The last byte makes all 128 add up to 0 modulo 256, so it has to be computed after every other
  // byte is in place. A sum of 0xF0 gives 0x10; a sum of 0 gives 0x100, which the cast turns back
  // into 0.
  UINT8 Sum = 0;
  for (size_t I = 0; I < 127; I++) Sum = static_cast<UINT8>(Sum + E[I]);
  E[127] = static_cast<UINT8>(0x100 - Sum);
  return E;
}

// Type 0 configuration header of a function: identifiers, class code, header type.
PciFunctionSpec PciFunction(UINT8 Device, UINT8 Function, UINT16 Vendor, UINT16 Id, UINT8 Base, UINT8 Sub,
                            UINT8 Interface) {
  PciFunctionSpec F{0, Device, Function};
  // Configuration space is little-endian: vendor 0x8086 is stored as 0x86, then 0x80.
  F.Config[0] = static_cast<UINT8>(Vendor);
  F.Config[1] = static_cast<UINT8>(Vendor >> 8);
  F.Config[2] = static_cast<UINT8>(Id);
  F.Config[3] = static_cast<UINT8>(Id >> 8);
  F.Config[4] = 0x07;  // I/O, memory and bus master on
  // The class code runs upwards from its least significant part, so the interface comes first and
  // the base class last.
  F.Config[9] = Interface;
  F.Config[10] = Sub;
  F.Config[11] = Base;
  return F;
}

}  // namespace

// The function-local static is built on first use. That matters because the extension registrar,
// itself a static object in another source file, reads the script for its help text during static
// initialisation. The reference is writable: the option handler assigns through it, and
// InstallFixtures reads the value current when it runs.
std::string &DriverHealthScript() {
  static std::string Script = "repair:1/configure/failed/healthy";
  return Script;
}

// Names gather in Chosen and reach Kinds only after the whole text has been accepted, so a failure
// leaves Kinds as it was.
bool ParseFixtureKinds(const std::string &Text, std::vector<std::string> &Kinds, std::string &Error) {
  std::vector<std::string> Chosen;
  std::stringstream List(Text);
  std::string Kind;
  bool Any = false;
  while (std::getline(List, Kind, ',')) {
    Any = true;
    if (Kind == "all") {
      Chosen = FixtureKinds();
      continue;
    }
    // The comparison is exact and nothing is trimmed: in "fv, pci" the second name is " pci" and
    // is refused, as is the empty name in "fv,,pci".
    const auto &Known = FixtureKinds();
    const auto &Named = NamedOnlyFixtureKinds();
    if (std::find(Known.begin(), Known.end(), Kind) == Known.end() &&
        std::find(Named.begin(), Named.end(), Kind) == Named.end()) {
      Error = "unknown fixture kind '" + Kind + "' (all";
      for (const std::string &Name : Known) Error += ", " + Name;
      for (const std::string &Name : Named) Error += ", " + Name;
      Error += ")";
      return false;
    }
    if (std::find(Chosen.begin(), Chosen.end(), Kind) == Chosen.end()) Chosen.push_back(Kind);
  }
  // Empty text yields no item at all, so the loop never runs and this case needs its own error.
  if (!Any) {
    Error = "no fixture kind given";
    return false;
  }
  // Kinds may already hold names from an earlier call, so this merges: {"fv"} with "fv,pci"
  // becomes {"fv", "pci"}.
  for (const std::string &Name : Chosen) {
    if (std::find(Kinds.begin(), Kinds.end(), Name) == Kinds.end()) Kinds.push_back(Name);
  }
  return true;
}

// The order of the blocks here decides the installation order; Kinds is only searched for
// membership, and a name that no block asks for is ignored. Members of kinds that were not chosen
// stay null in the returned set.
std::unique_ptr<FixtureSet> InstallFixtures(EFI_SYSTEM_TABLE *SystemTable,
                                            const std::vector<std::string> &Kinds) {
  auto Set = std::make_unique<FixtureSet>();
  auto Has = [&](const char *Kind) { return std::find(Kinds.begin(), Kinds.end(), Kind) != Kinds.end(); };
  if (Has("driver-model")) {
    // Two bus levels, a driver that refuses its controller, and both versions of the
    // configuration and diagnostics protocols.
    DriverModelSpec Spec;
    Spec.GrandChildren = 1;
    Spec.BrokenDriver = true;
    Spec.OlderProtocols = true;
    Set->DriverModel = std::make_unique<DriverModelFixture>(SystemTable, Spec);
    const std::string Settings = "fixture settings v1";
    Set->HiiConfig =
        std::make_unique<HiiConfigFixture>(SystemTable, std::vector<UINT8>(Settings.begin(), Settings.end()));
  }
  if (Has("fv")) {
    Set->Volume = std::make_unique<FirmwareVolumeFixture>(
        SystemTable, std::vector<FvFileSpec>{{kFixtureAppFile, u"FixtureApp"}});
  }
  if (Has("images")) {
    Set->Images.push_back(std::make_unique<LoadedImageFixture>(
        SystemTable,
        ImageSpec{u"\\EFI\\Tools\\Probe.efi", nullptr, nullptr, "Probe.pdb", EfiLoaderCode, EfiLoaderData}));
    // This image is named by its file in the volume instead of a path, which is why the "fv" block
    // must run first. Without that kind the device handle is null.
    Set->Images.push_back(std::make_unique<LoadedImageFixture>(
        SystemTable,
        ImageSpec{u"", &kFixtureAppFile, Set->Volume ? Set->Volume->Handle : nullptr, "FixtureApp.pdb"}));
    Set->Unloadable = std::make_unique<UnloadableImageFixture>(SystemTable);
  }
  if (Has("graphics")) {
    GraphicsSpec Spec;
    Spec.Edid = PanelEdid();
    Set->Graphics = std::make_unique<GraphicsFixture>(SystemTable, Spec);
  }
  if (Has("pci")) {
    // Devices 2 to 5 are the other fixtures' (their paths must stay unique).
    PciSpec Spec;
    Spec.Supports = 0x3F;
    Spec.Attributes = 0x07;
    Spec.Windows = {{ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0x00, 0xFF, 0},
                    {ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xFFFF, 0},
                    {ACPI_ADDRESS_SPACE_TYPE_MEM, 0, 0x80000000, 0xFEBFFFFF, 32}};
    // New functions need device numbers outside 2 to 5; HiiConfigFixture also puts device 7 in its
    // path.
    Spec.Functions = {PciFunction(0x1F, 0, 0x8086, 0x2918, 0x06, 0x01, 0x00),   // ISA bridge
                      PciFunction(0x1F, 2, 0x8086, 0x2922, 0x01, 0x06, 0x01),   // AHCI controller
                      PciFunction(0x1D, 0, 0x8086, 0x2934, 0x0C, 0x03, 0x00)};  // USB host controller
    // The bit belongs in the header type of function 0, so the entry for device 0x1F, function 0
    // has to stay first in the list.
    Spec.Functions[0].Config[0x0E] |= 0x80;  // a multi-function device: function 2 is found too
    Set->Pci = std::make_unique<PciFixture>(SystemTable, Spec);
  }
  if (Has("block")) {
    BlockSpec Disk;
    Disk.Media.MediaId = 1;
    Disk.Media.MediaPresent = TRUE;
    Disk.Media.BlockSize = 512;
    // LastBlock is the last valid address, not a count: 0x20000 blocks of 512 bytes make the 64
    // MiB.
    Disk.Media.LastBlock = 0x1FFFF;  // 64 MiB
    Set->Disk = std::make_unique<BlockFixture>(SystemTable, Disk);
    // The copy keeps the disk's media id, presence and block size, so the two agree; only the size
    // and the partition fields differ. 0x4000 blocks make 8 MiB.
    BlockSpec Part = Disk;
    Part.Media.LogicalPartition = TRUE;
    Part.Media.LastBlock = 0x3FFF;
    Part.Partition = true;
    Part.PartitionType = PARTITION_TYPE_GPT;
    Part.SystemPartition = true;
    Set->Partition = std::make_unique<BlockFixture>(SystemTable, Part);
  }
  if (Has("network") || Has("network-setup"))
    Set->Network = std::make_unique<NetworkFixture>(SystemTable, NetworkSpec{});
  // The condition above also accepts "network-setup", so Network is set before it is dereferenced
  // here. FixtureSet declares NetworkSetup after Network, so it is destroyed first.
  if (Has("network-setup"))
    Set->NetworkSetup = std::make_unique<NetworkSetupFixture>(SystemTable, *Set->Network);
  if (Has("driver-health")) {
    std::vector<HealthScript> Scripts;
    std::string Error;
    // The option handler has already checked its script, but the string can also be changed
    // directly through the reference. One that does not parse falls back to "healthy".
    if (!ParseHealthScripts(DriverHealthScript(), Scripts, Error))
      ParseHealthScripts("healthy", Scripts, Error);
    Set->Health = std::make_unique<DriverHealthFixture>(SystemTable, Scripts);
  }
  return Set;
}

}  // namespace host_fixtures
