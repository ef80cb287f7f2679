// The SCSI bus and disk driver over a scripted pass-thru: targets and LUNs enumerated
// into disks with their paths, the commands Block I/O sends, sense data (with it and
// through REQUEST SENSE), residuals, a pass-thru that carries less per command, and a
// disk beyond 2 TiB.
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <ScsiBus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using host_scsi::ScsiBusDriver;

// The driver's byte-order helpers are local to its own file, so the test has its own pair to
// decode the recorded commands and build replies.
uint64_t GetBe(const uint8_t *At, int Bytes) {
  uint64_t Value = 0;
  for (int I = 0; I < Bytes; I++) Value = Value << 8 | At[I];
  return Value;
}
void PutBe(uint8_t *At, uint64_t Value, int Bytes) {
  for (int I = Bytes - 1; I >= 0; I--, Value >>= 8) At[I] = (uint8_t)Value;
}

// One LUN of the scripted channel: sparse blocks, and faults to play.
struct Lun {
  // Only the target byte and LUN number have to be given. The defaults describe a healthy 512 KiB
  // disk: 1024 blocks of 512 bytes with no fault armed.
  Lun(uint8_t T, uint64_t N) : Target(T), Number(N) {}
  uint8_t Target;
  uint64_t Number;
  uint8_t Type = 0;  // peripheral device type (0 direct access)
  uint64_t Blocks = 1024;
  uint32_t BlockSize = 512;
  // Keyed by LBA and filled on first access, so a LUN of 2^33 blocks costs memory only for the
  // blocks a test touches.
  std::map<uint64_t, std::vector<uint8_t>> Data;
  // Faults: the next command with this opcode gets a check condition with Key (sense
  // given with it unless SenseByRequest), or moves Short bytes fewer.
  uint8_t FailOpcode = 0xFF, Key = 0;
  // When set, the sense data is parked in PendingSense and the failing command returns none, which
  // forces the driver to send REQUEST SENSE.
  bool SenseByRequest = false;
  // Used up by one read or write, unlike MaxBytes, which stays in force until a test changes it.
  uint32_t Short = 0;
  uint32_t MaxBytes = 0;  // above it: EFI_BAD_BUFFER_SIZE
  std::vector<uint8_t> PendingSense;
};

// Stands in for the host adapter. Protocol has to stay first because Of casts the protocol pointer
// back to the Channel.
struct Channel {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL Protocol;  // first
  EFI_EXT_SCSI_PASS_THRU_MODE Mode{0, EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL, 0};
  host::Platform *P;
  std::vector<Lun> Luns;
  std::vector<std::vector<uint8_t>> Cdbs;  // every command, in order
  // Index of the next LUN to report. Nothing sets it back, so a channel can be enumerated once.
  size_t Cursor = 0;
  uint8_t TargetBytes[TARGET_MAX_BYTES] = {};
};

Channel &Of(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  return *reinterpret_cast<Channel *>(This);
}

Lun *Find(Channel &C, const UINT8 *Target, UINT64 Number) {
  for (Lun &L : C.Luns) {
    if (L.Target == Target[0] && L.Number == Number) return &L;
  }
  return nullptr;
}

// Plays the device side of a command. The order of the checks matters: log the command, refuse an
// oversized one, answer REQUEST SENSE, play an armed fault, and only then do the work. An
// oversized command therefore leaves the fault armed, and REQUEST SENSE cannot itself be made to
// fail.
EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Number,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_EVENT) {
  Channel &C = Of(This);
  Lun *L = Find(C, Target, Number);
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  auto *Cdb = static_cast<const uint8_t *>(Packet->Cdb);
  // Logged before any check below can refuse it, so Cdbs also holds commands that were never
  // carried out.
  C.Cdbs.emplace_back(Cdb, Cdb + Packet->CdbLength);
  Packet->HostAdapterStatus = 0;
  Packet->TargetStatus = 0;
  uint32_t Want = Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? Packet->OutTransferLength
                                                                             : Packet->InTransferLength;
  // Writes the limit back into the transfer length before refusing, which is where Command picks
  // up the count that Transfer uses for smaller chunks.
  if (L->MaxBytes != 0 && Want > L->MaxBytes) {
    (Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? Packet->OutTransferLength
                                                                : Packet->InTransferLength) = L->MaxBytes;
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Cdb[0] == 0x03) {  // REQUEST SENSE
    std::vector<uint8_t> Sense = L->PendingSense;
    Sense.resize(18, 0);
    uint32_t N = Packet->InTransferLength < 18 ? Packet->InTransferLength : 18;
    memcpy(Packet->InDataBuffer, Sense.data(), N);
    Packet->InTransferLength = N;
    L->PendingSense.clear();
    return EFI_SUCCESS;
  }
  if (Cdb[0] == L->FailOpcode) {
    // Disarmed before it plays, so a repeat of the same command succeeds. The unit attention case
    // depends on this.
    L->FailOpcode = 0xFF;
    std::vector<uint8_t> Sense(18, 0);
    // Fixed-format sense: the key is in byte 2, and byte 7 counts the bytes after the first eight,
    // so 8 + 10 = 18.
    Sense[0] = 0x70, Sense[2] = L->Key, Sense[7] = 10;
    Packet->TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION;
    Packet->InTransferLength = 0;
    Packet->OutTransferLength = 0;
    if (L->SenseByRequest) {
      Packet->SenseDataLength = 0;
      L->PendingSense = Sense;
    } else {
      memcpy(Packet->SenseData, Sense.data(), Packet->SenseDataLength < 18 ? Packet->SenseDataLength : 18);
      Packet->SenseDataLength = Packet->SenseDataLength < 18 ? Packet->SenseDataLength : 18;
    }
    return EFI_SUCCESS;
  }
  Packet->SenseDataLength = 0;
  auto *In = static_cast<uint8_t *>(Packet->InDataBuffer);
  switch (Cdb[0]) {
    case 0x12: {  // INQUIRY
      // Byte 4 is the length of what follows it: 36 - 5 = 31. Byte 1 is 0, so the disk is not
      // removable.
      uint8_t Reply[36] = {L->Type, 0, 5, 2, 31};
      memcpy(Reply + 8, "ZORNTEST", 8);
      uint32_t N = Packet->InTransferLength < 36 ? Packet->InTransferLength : 36;
      memcpy(In, Reply, N);
      Packet->InTransferLength = N;
      break;
    }
    case 0x00:
    case 0x35:
      break;
    case 0x25: {  // READ CAPACITY 10
      // Saturates as a real disk does: 2^33 blocks report 0xFFFFFFFF, which sends the driver on to
      // READ CAPACITY 16.
      PutBe(In, L->Blocks - 1 > 0xFFFFFFFF ? 0xFFFFFFFF : L->Blocks - 1, 4);
      PutBe(In + 4, L->BlockSize, 4);
      Packet->InTransferLength = 8;
      break;
    }
    case 0x9E: {  // READ CAPACITY 16
      // The zeroed rest means one logical block per physical block and no alignment offset.
      memset(In, 0, Packet->InTransferLength);
      PutBe(In, L->Blocks - 1, 8);
      PutBe(In + 8, L->BlockSize, 4);
      Packet->InTransferLength = 32;
      break;
    }
    case 0x28:
    case 0x88:
    case 0x2A:
    case 0x8A: {
      bool Long = Cdb[0] == 0x88 || Cdb[0] == 0x8A, Write = Cdb[0] == 0x2A || Cdb[0] == 0x8A;
      uint64_t Lba = Long ? GetBe(Cdb + 2, 8) : GetBe(Cdb + 2, 4);
      uint64_t Count = Long ? GetBe(Cdb + 10, 4) : GetBe(Cdb + 7, 2);
      // A range past the end is refused outright, so a missing bounds check in the driver would
      // show up as a failed transfer and as an extra entry in Cdbs.
      if (Lba + Count > L->Blocks) return EFI_INVALID_PARAMETER;
      auto *Out = static_cast<uint8_t *>(Packet->OutDataBuffer);
      for (uint64_t I = 0; I < Count; I++) {
        std::vector<uint8_t> &Block = L->Data[Lba + I];
        Block.resize(L->BlockSize, 0);
        if (Write) {
          memcpy(Block.data(), Out + I * L->BlockSize, L->BlockSize);
        } else {
          memcpy(In + I * L->BlockSize, Block.data(), L->BlockSize);
        }
      }
      // The data has been copied in full by now; only the reported count shrinks. A 32768-byte
      // read with Short at 512 reports 32256, and Transfer must turn that into an error.
      if (L->Short != 0) {
        (Write ? Packet->OutTransferLength : Packet->InTransferLength) -= L->Short;
        L->Short = 0;
      }
      break;
    }
    default:
      // SenseDataLength is already 0 here, so an unexpected opcode makes the driver ask for sense
      // as well.
      Packet->TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION;
  }
  return EFI_SUCCESS;
}

// Ignores the incoming target and walks Luns by Cursor. It points the caller at TargetBytes, which
// the next call overwrites, so a driver that kept the pointer instead of copying the bytes would
// address the wrong LUN.
EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target, UINT64 *Number) {
  Channel &C = Of(This);
  if (C.Cursor >= C.Luns.size()) return EFI_NOT_FOUND;
  memset(C.TargetBytes, 0, sizeof(C.TargetBytes));
  C.TargetBytes[0] = C.Luns[C.Cursor].Target;
  *Target = C.TargetBytes;
  *Number = C.Luns[C.Cursor].Number;
  C.Cursor++;
  return EFI_SUCCESS;
}

// The node comes from the pool because the caller owns it: Probe frees it after copying it into
// the disk's path.
EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Number,
                                  EFI_DEVICE_PATH_PROTOCOL **Path) {
  auto *Node = static_cast<SCSI_DEVICE_PATH *>(Of(This).P->AllocatePool(sizeof(SCSI_DEVICE_PATH)));
  *Node = {{MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {sizeof(SCSI_DEVICE_PATH), 0}}, Target[0], (UINT16)Number};
  *Path = &Node->Header;
  return EFI_SUCCESS;
}
// This function and the three after it fill the rest of the protocol table with fixed answers.
EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, UINT8 **,
                               UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 *, UINT64) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 **) {
  return EFI_NOT_FOUND;
}

class ScsiBusTest : public ::testing::Test {
 protected:
  // Publishes the scripted channel on a new controller handle, then installs and connects the
  // driver, so the disks exist on return. Probing has already filled C.Cdbs by then, so tests that
  // count commands clear it first.
  void Start(std::vector<Lun> Luns) {
    C.Protocol = {&C.Mode,      PassThru,     GetNextTargetLun, BuildDevicePath,
                  GetTargetLun, ResetChannel, ResetTargetLun,   GetNextTarget};
    C.P = &P;
    // The channel works on its own copies: to arm a fault after Start, a test must change C.Luns,
    // not the Lun it passed in.
    C.Luns = Luns;
    // Kept in a member because the handle database holds a pointer to these bytes, not a copy.
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(5, 0).Path();
    ASSERT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(
                  &Controller, &gEfiDevicePathProtocolGuid, Path.data(), &gEfiExtScsiPassThruProtocolGuid,
                  &C.Protocol, nullptr),
              EFI_SUCCESS);
    Driver = std::make_unique<ScsiBusDriver>(P);
    ASSERT_EQ(Driver->Install(), EFI_SUCCESS);
    ASSERT_EQ(P.BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  // The disks' Block I/O, in the order of their paths' text.
  std::vector<std::pair<std::u16string, EFI_BLOCK_IO_PROTOCOL *>> Disks() {
    // The Block I/O pointers collected here lie inside the driver's ScsiDisk objects, so they are
    // good only while the controller stays connected. With no Block I/O handle at all the lookup
    // fails and the list comes back empty.
    std::vector<std::pair<std::u16string, EFI_BLOCK_IO_PROTOCOL *>> Out;
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (P.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count,
                                             &Handles) != EFI_SUCCESS)
      return Out;
    for (UINTN I = 0; I < Count; I++) {
      EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
      EFI_DEVICE_PATH_PROTOCOL *Dp = nullptr;
      P.BootServices()->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&Io);
      P.BootServices()->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, (VOID **)&Dp);
      Out.push_back({host_devices::DevicePathToText(Dp, false, false), Io});
    }
    P.BootServices()->FreePool(Handles);
    // Sorting makes index 0 and 1 in the tests independent of the order in which handles are
    // returned.
    std::sort(Out.begin(), Out.end(), [](auto &A, auto &B) { return A.first < B.first; });
    return Out;
  }
  void TearDown() override {
    // Disconnects while the driver still exists, since its Stop has to remove the disks. A test
    // may have disconnected already, so the result is not checked.
    if (Driver != nullptr) P.BootServices()->DisconnectController(Controller, nullptr, nullptr);
    Driver.reset();
  }

  // Members are destroyed in reverse order, so the platform and the channel outlive the driver
  // that refers to them.
  host::Platform P;
  Channel C;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<ScsiBusDriver> Driver;
};

// Direct-access LUNs become disks under the controller's path; a tape does not.
TEST_F(ScsiBusTest, EnumeratesDisksWithTheirPaths) {
  Lun Tape(1, 0);
  Tape.Type = 1;
  Lun Big(2, 3);
  Big.Blocks = 4096, Big.BlockSize = 4096;
  Start({Lun(0, 0), Tape, Big});
  auto List = Disks();
  // Three LUNs but two disks: the tape answers INQUIRY with type 1 and Probe gives it no child.
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(host::Utf8FromUcs2(List[0].first), "PciRoot(0x0)/Pci(0x5,0x0)/Scsi(0x0,0x0)");
  EXPECT_EQ(host::Utf8FromUcs2(List[1].first), "PciRoot(0x0)/Pci(0x5,0x0)/Scsi(0x2,0x3)");
  EXPECT_EQ(List[0].second->Media->LastBlock, 1023u);
  EXPECT_EQ(List[0].second->Media->BlockSize, 512u);
  EXPECT_TRUE(List[0].second->Media->MediaPresent);
  EXPECT_EQ(List[1].second->Media->BlockSize, 4096u);
  EXPECT_EQ(List[1].second->Media->LastBlock, 4095u);
  // Disconnecting removes them.
  ASSERT_EQ(P.BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Disks().empty());
}

TEST_F(ScsiBusTest, ReadsAndWritesThroughTenByteCommands) {
  Start({Lun(0, 0)});
  EFI_BLOCK_IO_PROTOCOL *Io = Disks().at(0).second;
  std::vector<uint8_t> Out(3 * 512), In(3 * 512);
  for (size_t I = 0; I < Out.size(); I++) Out[I] = (uint8_t)(I * 7);
  // Drops the commands sent while probing, so the counts below cover this test's own reads and
  // writes.
  C.Cdbs.clear();
  ASSERT_EQ(Io->WriteBlocks(Io, Io->Media->MediaId, 5, Out.size(), Out.data()), EFI_SUCCESS);
  ASSERT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 5, In.size(), In.data()), EFI_SUCCESS);
  EXPECT_EQ(In, Out);
  ASSERT_EQ(C.Cdbs.size(), 2u);
  // LBA 5 sits in bytes 2 to 5 and the count in bytes 7 and 8: 1536 bytes / 512 = 3 blocks.
  EXPECT_EQ(C.Cdbs[0], (std::vector<uint8_t>{0x2A, 0, 0, 0, 0, 5, 0, 0, 3, 0}));
  EXPECT_EQ(C.Cdbs[1], (std::vector<uint8_t>{0x28, 0, 0, 0, 0, 5, 0, 0, 3, 0}));
  // Outside the medium, a partial block, another medium, no buffer.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 1022, In.size(), In.data()), EFI_INVALID_PARAMETER);
  // The largest LBA shows that the bounds check does not wrap: it is rejected for lying past
  // LastBlock before anything is added to or subtracted from it.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, ~0ull, 512, In.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 100, In.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId + 1, 0, 512, In.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Cdbs.size(), 2u);  // none of them reached the device
}

// 4 TiB of 512-byte blocks: READ CAPACITY 10 says "more", 16 gives the size, and blocks
// past 2^32 are read with READ(16).
TEST_F(ScsiBusTest, DiskBeyondTwoTebibytes) {
  Lun Huge(0, 0);
  Huge.Blocks = 1ull << 33;
  Start({Huge});
  EFI_BLOCK_IO_PROTOCOL *Io = Disks().at(0).second;
  EXPECT_EQ(Io->Media->LastBlock, (1ull << 33) - 1);
  bool Asked16 = false;
  for (auto &Cdb : C.Cdbs) Asked16 = Asked16 || (Cdb[0] == 0x9E && Cdb[1] == 0x10);
  EXPECT_TRUE(Asked16);
  std::vector<uint8_t> Out(1024, 0xA5), In(1024);
  // Does not fit in 32 bits: a driver that used the 10-byte form would cut it down to block 5.
  uint64_t Lba = (1ull << 32) + 5;
  C.Cdbs.clear();
  ASSERT_EQ(Io->WriteBlocks(Io, Io->Media->MediaId, Lba, Out.size(), Out.data()), EFI_SUCCESS);
  ASSERT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, Lba, In.size(), In.data()), EFI_SUCCESS);
  EXPECT_EQ(In, Out);
  ASSERT_EQ(C.Cdbs.size(), 2u);
  EXPECT_EQ(C.Cdbs[1][0], 0x88);
  EXPECT_EQ(GetBe(C.Cdbs[1].data() + 2, 8), Lba);
  EXPECT_EQ(GetBe(C.Cdbs[1].data() + 10, 4), 2u);
  // One past the last block, which is 2^33 - 1.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 1ull << 33, 512, In.data()), EFI_INVALID_PARAMETER);
}

// Sense keys as statuses, with the sense given or fetched by REQUEST SENSE; a unit
// attention is retried once.
TEST_F(ScsiBusTest, SenseBecomesTheStatus) {
  struct Case {
    uint8_t Key;
    bool ByRequest;
    EFI_STATUS Read;
  } Cases[] = {{3, false, EFI_DEVICE_ERROR},
               {3, true, EFI_DEVICE_ERROR},
               {2, false, EFI_NO_MEDIA},
               {7, true, EFI_WRITE_PROTECTED},
               {6, false, EFI_SUCCESS}};
  Start({Lun(0, 0)});
  EFI_BLOCK_IO_PROTOCOL *Io = Disks().at(0).second;
  std::vector<uint8_t> In(512);
  for (const Case &K : Cases) {
    Lun &L = C.Luns[0];
    // Arms the fault afresh for each case on the one connected disk; an error in one read leaves
    // nothing behind that affects the next.
    L.FailOpcode = 0x28, L.Key = K.Key, L.SenseByRequest = K.ByRequest;
    C.Cdbs.clear();
    EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, In.size(), In.data()), K.Read) << (int)K.Key;
    bool Requested = false;
    for (auto &Cdb : C.Cdbs) Requested = Requested || Cdb[0] == 0x03;
    EXPECT_EQ(Requested, K.ByRequest) << (int)K.Key;
  }
}

// A short transfer is an error, never success; a pass-thru that carries less per command
// gets smaller commands.
TEST_F(ScsiBusTest, ResidualsAndSmallerCommands) {
  Start({Lun(0, 0)});
  EFI_BLOCK_IO_PROTOCOL *Io = Disks().at(0).second;
  std::vector<uint8_t> In(64 * 512);
  C.Luns[0].Short = 512;
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, In.size(), In.data()), EFI_DEVICE_ERROR);
  // 16 blocks per command: the 64-block read is refused once, MaxBlocks drops to 8192 / 512 = 16,
  // and four reads of 16 follow. The refused command is logged too, but its count of 64 keeps it
  // out of Reads.
  C.Luns[0].MaxBytes = 16 * 512;
  C.Cdbs.clear();
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, In.size(), In.data()), EFI_SUCCESS);
  size_t Reads = 0;
  for (auto &Cdb : C.Cdbs) Reads += Cdb[0] == 0x28 && GetBe(Cdb.data() + 7, 2) == 16;
  EXPECT_EQ(Reads, 4u);
}

// A LUN not ready at start has no medium: reads say so without a command.
TEST_F(ScsiBusTest, NotReadyAtStartHasNoMedium) {
  Lun Empty(0, 0);
  // Fails the first TEST UNIT READY with "not ready". Only a unit attention is tried again, so
  // Probe sends no second one, although it would succeed.
  Empty.FailOpcode = 0x00, Empty.Key = 2;
  Start({Empty});
  // The disk is listed even so: a missing medium does not keep the child from being published.
  EFI_BLOCK_IO_PROTOCOL *Io = Disks().at(0).second;
  EXPECT_FALSE(Io->Media->MediaPresent);
  std::vector<uint8_t> In(512);
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, In.size(), In.data()), EFI_NO_MEDIA);
}

}  // namespace
