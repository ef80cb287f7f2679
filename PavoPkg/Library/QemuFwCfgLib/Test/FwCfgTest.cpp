// The configuration-interface client against the hosted machine model.
#include <Library/QemuFwCfgLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../FwCfgState.h"
#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// Runs the client against a modelled machine, whose counters, debug output and recorded assertions
// show which transport a read took. Hosted installs a machine, clears the client's global state
// and probes, so a test starts as a fresh boot would. The tests then find, select and read files
// through the public functions. They cover the choice of mode, the transports, directory lookup,
// boolean parsing and the cached SEV answer.
struct Hosted {
  explicit Hosted(MachineOptions Options = {}) : Machine(std::move(Options)), Scope(Machine) {
    // The flags are global and outlive a machine, so without this reset the SEV answer cached for
    // an earlier case would decide the mode of this one.
    gFwCfgState = {};
    FwCfgProbe();
  }
  // Members are built in declaration order and destroyed in reverse: Machine must stay above
  // Scope, which takes a reference to it.
  PeiMachine Machine;
  zorn_pei::ScopedMachineModel Scope;
};

// The file holds exactly the bytes of Text with no terminator added, so "2048" becomes a file of 4
// bytes.
MachineOptions WithFile(const std::string &Name, const std::string &Text) {
  MachineOptions Options;
  Options.FwCfgFiles.push_back({Name, std::vector<uint8_t>(Text.begin(), Text.end())});
  return Options;
}

// An empty result stands for a missing file, an absent interface or a file of 0 bytes alike; tests
// that must tell these apart call FwCfgFindFile themselves.
std::vector<uint8_t> ReadFile(const char *Name) {
  UINT16 Item = 0;
  UINTN Size = 0;
  if (FwCfgFindFile(Name, &Item, &Size) != EFI_SUCCESS) return {};
  std::vector<uint8_t> Data(Size);
  // The lookup left the directory selected and partly read, so the file has to be selected before
  // its bytes can be read.
  FwCfgSelectItem(Item);
  FwCfgReadBytes(Size, Data.data());
  return Data;
}

TEST(FwCfgProbe, ModesFromSignatureBitmapAndSev) {
  struct Case {
    const char *Name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*Configure)(MachineOptions &);
    bool Available;
    bool Dma;
    const char *Message;
  } Cases[] = {
      {"dma", [](MachineOptions &) {}, true, true, "QemuFwCfg interface (DMA) is supported.\n"},
      {"port only", [](MachineOptions &O) { O.FwCfgDma = false; }, true, false,
       "QemuFwCfg interface (IO Port) is supported.\n"},
      {"sev", [](MachineOptions &O) { O.Sev = true; }, true, false,
       "SEV: QemuFwCfg fallback to IO Port interface.\n"},
      {"bad signature", [](MachineOptions &O) { O.FwCfgBadSignature = true; }, false, false,
       "QemuFwCfg interface not supported.\n"},
      {"zero bitmap", [](MachineOptions &O) { O.FwCfgZeroBitmap = true; }, false, false,
       "QemuFwCfg interface not supported.\n"},
  };
  for (const Case &C : Cases) {
    MachineOptions Options;
    C.Configure(Options);
    // The options must be complete here, since the constructor already runs the probe.
    Hosted H(Options);
    EXPECT_EQ(FwCfgIsAvailable() != FALSE, C.Available) << C.Name;
    EXPECT_EQ(FwCfgDmaEnabled() != FALSE, C.Dma) << C.Name;
    EXPECT_NE(H.Machine.DebugOutput.find("FW CFG Signature: 0x"), std::string::npos) << C.Name;
    // The print library ends lines with CR LF on the debug port.
    std::string Line = std::string(C.Message, std::strlen(C.Message) - 1) + "\r\n";
    // The expected line is the message without its final LF, followed by CR LF.
    EXPECT_NE(H.Machine.DebugOutput.find(Line), std::string::npos) << C.Name << H.Machine.DebugOutput;
    // Whatever the mode, the machine's own file reads the same where there is an interface.
    std::vector<uint8_t> States = ReadFile("etc/system-states");
    if (C.Available) {
      EXPECT_EQ(States, (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x81, 0x82, 0x80})) << C.Name;
    } else {
      UINT16 Item = 0;
      UINTN Size = 0;
      EXPECT_EQ(FwCfgFindFile("etc/system-states", &Item, &Size), EFI_UNSUPPORTED) << C.Name;
      // Selecting is still allowed without an interface; the zero comes from FwCfgReadBytes, which
      // clears the buffer when Available is off.
      FwCfgSelectItem(FW_CFG_ITEM_CPU_COUNT);
      EXPECT_EQ(FwCfgReadUint32(), 0u) << C.Name << ": an absent interface reads zeros";
    }
  }
}

TEST(FwCfgRead, DmaPortAndSevPathsAndZeroLength) {
  {
    Hosted H;
    H.Machine.FwCfgStringReads = 0;  // the probe's own reads come before DMA is on
    std::vector<uint8_t> States = ReadFile("etc/system-states");
    EXPECT_EQ(States.size(), 6u);
    EXPECT_GT(H.Machine.FwCfgDmaTransfers, 0u);
    EXPECT_EQ(H.Machine.FwCfgSingleReads + H.Machine.FwCfgStringReads, 0u) << "all by DMA";
    // The count is kept so that the empty read can be compared with it. The NULL buffer shows that
    // a size of 0 returns before a descriptor is built.
    unsigned Transfers = H.Machine.FwCfgDmaTransfers;
    FwCfgReadBytes(0, NULL);
    EXPECT_EQ(H.Machine.FwCfgDmaTransfers, Transfers) << "a read of 0 bytes does nothing";
  }
  {
    MachineOptions Options;
    Options.FwCfgDma = false;
    Hosted H(Options);
    EXPECT_EQ(ReadFile("etc/system-states").size(), 6u);
    EXPECT_EQ(H.Machine.FwCfgDmaTransfers, 0u);
    EXPECT_GT(H.Machine.FwCfgStringReads, 0u) << "string instructions when allowed";
  }
  {
    MachineOptions Options;
    Options.Sev = true;
    Hosted H(Options);
    // The probe has already read the signature and the revision one byte at a time, so its reads
    // are dropped before the exact count below.
    H.Machine.FwCfgSingleReads = 0;
    EXPECT_EQ(ReadFile("etc/system-states").size(), 6u);
    EXPECT_EQ(H.Machine.FwCfgDmaTransfers, 0u);
    EXPECT_EQ(H.Machine.FwCfgStringReads, 0u) << "no string I/O under SEV";
    // A directory entry is 4 bytes of size, 2 of selector, 2 reserved and 56 of name, 64 together.
    // With 4 bytes for the count and 6 for the file, the sum is 4 + 128 + 6 = 138.
    EXPECT_EQ(H.Machine.FwCfgSingleReads, 4u + 64u * 2 + 6u) << "one IN per byte: count, 2 entries, file";
  }
}

TEST(FwCfgRead, DmaErrorBitAsserts) {
  MachineOptions Options;
  Options.FwCfgDmaError = true;
  // The probe passes despite the error option because it reads through the port; the first DMA
  // transfer is the read below.
  Hosted H(Options);
  UINT32 Value = 0;
  FwCfgSelectItem(FW_CFG_ITEM_SIGNATURE);
  FwCfgReadBytes(sizeof Value, &Value);
  // Must stop the test when nothing was recorded, because back() on an empty list is undefined.
  ASSERT_FALSE(H.Machine.Assertions.empty());
  EXPECT_NE(H.Machine.Assertions.back().find("(Status & 0x00000001) == 0"), std::string::npos);
}

TEST(FwCfgFindFile, ExactNamesSizesAndSelectors) {
  MachineOptions Options = WithFile("opt/pavo/X-PciMmio64Mb", "2048");
  // Sits beside the machine's own "etc/e820", so the directory holds two names that differ in case
  // alone.
  Options.FwCfgFiles.push_back({"etc/E820", {1, 2, 3}});
  Hosted H(Options);
  UINT16 Item = 0;
  UINTN Size = 0;
  ASSERT_EQ(FwCfgFindFile("etc/e820", &Item, &Size), EFI_SUCCESS);
  // An E820 entry takes 20 bytes, so two entries give 40.
  EXPECT_EQ(Size, 40u) << "RAM and the reserved entry at 0xFD00000000 for -m 128M";
  EXPECT_GE(Item, FW_CFG_FILE_FIRST);
  ASSERT_EQ(FwCfgFindFile("etc/E820", &Item, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u) << "names differing in case are different files";
  EXPECT_EQ(FwCfgFindFile("ETC/E820", &Item, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(FwCfgFindFile("etc/e82", &Item, &Size), EFI_NOT_FOUND) << "no prefix match";
  EXPECT_EQ(ReadFile("opt/pavo/X-PciMmio64Mb"), (std::vector<uint8_t>{'2', '0', '4', '8'}));
}

// Builds a raw directory: a big-endian count, then 64-byte entries. Count is independent of the
// number of entries given, which lets a test claim more entries than the item holds.
std::vector<uint8_t> Directory(uint32_t Count, const std::vector<std::pair<std::string, uint16_t>> &Entries) {
  std::vector<uint8_t> Out = {(uint8_t)(Count >> 24), (uint8_t)(Count >> 16), (uint8_t)(Count >> 8),
                              (uint8_t)Count};
  for (const auto &[Name, Select] : Entries) {
    // The leading bytes are a big-endian size of 4, then the selector: 0x21 is stored as 00 21.
    // The reserved bytes and the rest of the name stay zero.
    uint8_t Entry[64] = {0, 0, 0, 4, (uint8_t)(Select >> 8), (uint8_t)Select};
    // A name of 56 characters or more fills the field and leaves no terminator, which the
    // damaged-directory test relies on.
    std::memcpy(Entry + 8, Name.data(), std::min<size_t>(Name.size(), 56));
    Out.insert(Out.end(), Entry, Entry + 64);
  }
  return Out;
}

TEST(FwCfgFindFile, DamagedDirectories) {
  Hosted H;
  UINT16 Item = 0;
  UINTN Size = 0;
  // A name filling all 56 bytes has no terminator: neither it nor its 56-character
  // prefix can match, and nothing past the entry is compared.
  std::string Long(56, 'a');
  H.Machine.SetFwCfgItem(0x19, Directory(2, {{Long, 0x20}, {"next", 0x21}}));
  EXPECT_EQ(FwCfgFindFile(Long.c_str(), &Item, &Size), EFI_NOT_FOUND);
  // One character short of the stored name: it would match if the lookup put its terminator over
  // the last name byte instead of after it.
  EXPECT_EQ(FwCfgFindFile(std::string(55, 'a').c_str(), &Item, &Size), EFI_NOT_FOUND);
  // The entry after the damaged one must still be found, so an unterminated name is skipped and
  // does not end the search.
  ASSERT_EQ(FwCfgFindFile("next", &Item, &Size), EFI_SUCCESS);
  EXPECT_EQ(Item, 0x21);
  EXPECT_EQ(Size, 4u);

  // More entries than there are file selectors: a broken interface, not 2^32 reads.
  struct Case {
    // 0x3FE0 is the highest count accepted. It succeeds although one entry is present, because the
    // match in the first entry ends the loop; 0x3FE1 is refused before an entry is read.
    uint32_t Count;
    EFI_STATUS Expected;
  } Cases[] = {
      {0x3FE0, EFI_SUCCESS}, {0x3FE1, EFI_NOT_FOUND}, {0xFFFFFFFFu, EFI_NOT_FOUND}, {0, EFI_NOT_FOUND}};
  for (const Case &C : Cases) {
    H.Machine.SetFwCfgItem(0x19, Directory(C.Count, {{"next", 0x21}}));
    unsigned Before = H.Machine.FwCfgDmaTransfers;
    EXPECT_EQ(FwCfgFindFile("next", &Item, &Size), C.Expected) << C.Count;
    // The count is one transfer and an entry takes four: size, selector, reserved field and name.
    EXPECT_LE(H.Machine.FwCfgDmaTransfers - Before, 1u + 4u) << "count plus one entry at most";
  }
}

TEST(FwCfgParseBool, FileContents) {
  struct Case {
    const char *Text;
    // Given apart from Text so that the file has exactly this many bytes, without the literal's
    // terminator.
    size_t Length;
    EFI_STATUS Status;
    // 7 is neither TRUE nor FALSE, so in the failing rows it shows that the parser left the output
    // alone. "yes" passes the size limit of 3 but fails on its line ending, while "true" is
    // refused by size before it is read.
    BOOLEAN Value;
  } Cases[] = {
      {"1\n", 2, EFI_SUCCESS, TRUE},       {"0\r\n", 3, EFI_SUCCESS, FALSE},
      {"y", 1, EFI_SUCCESS, TRUE},         {"N", 1, EFI_SUCCESS, FALSE},
      {"Y\n", 2, EFI_SUCCESS, TRUE},       {"n\r\n", 3, EFI_SUCCESS, FALSE},
      {"yes", 3, EFI_PROTOCOL_ERROR, 7},   {"", 0, EFI_PROTOCOL_ERROR, 7},
      {"true", 4, EFI_BAD_BUFFER_SIZE, 7}, {"1\r", 2, EFI_PROTOCOL_ERROR, 7},
      {"t", 1, EFI_PROTOCOL_ERROR, 7},     {"1\n\n", 3, EFI_PROTOCOL_ERROR, 7},
  };
  for (const Case &C : Cases) {
    Hosted H(WithFile("opt/pavo/PcdSetNxForStack", std::string(C.Text, C.Length)));
    BOOLEAN Value = 7;
    EXPECT_EQ(FwCfgParseBool("opt/pavo/PcdSetNxForStack", &Value), C.Status) << '"' << C.Text << '"';
    EXPECT_EQ(Value, C.Value) << '"' << C.Text << "\": written only on success";
  }
  // The default machine lacks this file, so the lookup's own status must come back unchanged.
  Hosted H;
  BOOLEAN Value = 7;
  EXPECT_EQ(FwCfgParseBool("opt/pavo/PcdSetNxForStack", &Value), EFI_NOT_FOUND);
  EXPECT_EQ(Value, 7);
}

TEST(MemEncryptSev, CpuidAndMsrDecideAndTheAnswerIsKept) {
  struct Case {
    uint32_t MaxExtended;
    uint32_t Features;
    uint64_t Status;
    bool Expected;
  } Cases[] = {{0x8000001F, 0x2, 1, true},
               {0x8000001F, 0x2, 0, false},
               {0x8000001F, 0x0, 1, false},
               {0x8000001E, 0x2, 1, false}};
  for (const Case &C : Cases) {
    // Built without Hosted, whose probe would ask for the SEV state and cache it before the CPUID
    // and MSR values below are in place.
    PeiMachine Machine{MachineOptions{}};
    zorn_pei::ScopedMachineModel Scope(Machine);
    gFwCfgState = {};
    Machine.CpuidTable[{0x80000000u, 0}][0] = C.MaxExtended;
    Machine.CpuidTable[{0x8000001Fu, 0}] = {C.Features, 0, 0, 0};
    // The rows clear one condition at a time: the status bit, then the feature bit, then the
    // highest extended leaf, which at 0x8000001E lies one below the leaf needed.
    Machine.Msrs[0xC0010131u] = C.Status;
    EXPECT_EQ(MemEncryptSevIsEnabled() != FALSE, C.Expected)
        << std::hex << C.MaxExtended << " " << C.Features;
    // Flipping bit 0 would reverse the answer in the first two rows if the register were read
    // again.
    Machine.Msrs[0xC0010131u] = C.Status ^ 1;
    EXPECT_EQ(MemEncryptSevIsEnabled() != FALSE, C.Expected) << "cached";
  }
}

}  // namespace
