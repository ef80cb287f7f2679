// The boot path's rules that need no image: the sizing hints, the PE check, the number
// "BootCurrent" names and what is left after an early return; and the expansion's
// "HDDP" cache, partition and USB matching and the order of short-form candidates.
#include <Library/BootManagerLib.h>

#include "BootManagerPlatform.h"
#include "FakeBootDevices.h"

namespace {

using namespace bm_test;

TEST(BmNextMemoryTypePages, GrowsShrinksAndRoundsUp) {
  // When Current exceeds Previous, a quarter is added: 200 + 50 = 250. A larger Previous is kept
  // in mode 0 (400 stays 400) but gives way to 250 in mode 4. Small non-zero results come out as
  // 4, as for 2/2 and 1/0, while 0/0 stays 0.
  struct Case {
    UINT32 Previous, Current, BootMode, Next;
  } Cases[] = {
      {100, 200, 0, 250}, {400, 200, 0, 400}, {400, 200, 4, 250}, {250, 200, 0, 250},
      {2, 2, 0, 4},       {0, 0, 0, 0},       {300, 200, 0, 300}, {1, 0, 0, 4},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(BmNextMemoryTypePages(C.Previous, C.Current, C.BootMode), C.Next)
        << C.Previous << "/" << C.Current << " mode " << C.BootMode;
}

// A minimal PE32+ header: MZ, the PE offset at 0x3C, the signature, magic and
// sub-system.
Bytes PeImage(size_t Size = 512, uint32_t PeOffset = 0x80, uint16_t Magic = 0x20B, uint16_t SubSystem = 10) {
  Bytes B(Size, 0);
  // Each part is written only if the buffer has room for it, so the helper can build truncated
  // images without writing past their end.
  if (Size >= 2) B[0] = 'M', B[1] = 'Z';
  if (Size >= 0x40) memcpy(&B[0x3C], &PeOffset, 4);
  // 0x5E is the end of the sub-system field, 0x5C + 2. The sum is taken in 64 bits because
  // 0xFFFFFFF0 + 0x5E would wrap to 0x4E in 32 bits and pass the test.
  if ((uint64_t)PeOffset + 0x5E <= Size) {
    memcpy(&B[PeOffset], "PE\0\0", 4);
    // The optional header starts 0x18 bytes in, after the 4-byte signature and the 20-byte file
    // header. Its magic is 0x20B for PE32+ and 0x10B for PE32.
    memcpy(&B[PeOffset + 0x18], &Magic, 2);
    // The sub-system lies at the same offset in both formats; 10 is an EFI application, 11 a
    // boot-services driver and 12 a runtime driver.
    memcpy(&B[PeOffset + 0x5C], &SubSystem, 2);
  }
  return B;
}

TEST(BmIsEfiApplicationImage, AcceptsOnlyApplications) {
  // The image of 0x80 + 263 bytes still holds a valid signature, magic and sub-system. It fails on
  // size alone: PE32+ headers take 4 + 20 + 240 = 264 bytes.
  struct Case {
    const char *Why;
    Bytes Image;
    bool Accepted;
  } Cases[] = {
      {"PE32+ application", PeImage(), true},
      {"PE32 application", PeImage(512, 0x80, 0x10B), true},
      {"boot-services driver", PeImage(512, 0x80, 0x20B, 11), false},
      {"runtime driver", PeImage(512, 0x80, 0x20B, 12), false},
      {"unknown magic", PeImage(512, 0x80, 0x10C), false},
      {"63 bytes",
       [] {
         Bytes B = PeImage();
         // One byte less than the 64-byte DOS header, whose last field at 0x3C is the PE offset.
         B.resize(63);
         return B;
       }(),
       false},
      {"PE header too close to the end", PeImage(0x80 + 263), false},
      {"PE header at the last byte", PeImage(512, 511), false},
      {"PE offset past the end", PeImage(512, 0xFFFFFFF0u), false},
      {"no MZ",
       [] {
         Bytes B = PeImage();
         B[0] = 'Z';
         return B;
       }(),
       false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(BmIsEfiApplicationImage(C.Image.data(), C.Image.size()), C.Accepted) << C.Why;
  EXPECT_FALSE(BmIsEfiApplicationImage(nullptr, 512));
}

// A record over a legacy (BBS) path: the boot stops before anything is loaded.
struct BbsRecord {
  LoadOptionRecord Record{};
  explicit BbsRecord(const char16_t *Description, UINTN Number = LOAD_OPTION_NUMBER_UNASSIGNED,
                     uint8_t SubType = BBS_BBS_DP) {
    // After the node header come the device type 2, the status flags 0 and the string "x" with its
    // NUL. The bytes are local to the constructor, which works because the record keeps its own
    // copy of the path.
    Bytes Bbs = Path({Node(BBS_DEVICE_PATH, SubType, {2, 0, 0, 0, 'x', 0})});
    EXPECT_EQ(BmLoadOptionInit(&Record, Number, LoadOptionTypeBoot, 1, Description, AsPath(Bbs), nullptr, 0),
              EFI_SUCCESS);
  }
  ~BbsRecord() { BmLoadOptionRelease(&Record); }
};

TEST(BmBootLoadOption, EarlyReturnsLeaveNeitherBootCurrentNorATemporaryOption) {
  BootManagerPlatform M;
  std::vector<std::pair<std::u16string, Bytes>> Writes;
  // The check sees a variable write before it is carried out, and EFI_SUCCESS lets it go on. The
  // log therefore gives the order of the writes, deletions included; only the names are compared.
  M.P.AddVariableWriteCheck([&](const std::u16string &Name, const EFI_GUID &, uint32_t, size_t Size) {
    Writes.push_back({Name, Bytes(Size)});
    return EFI_SUCCESS;
  });
  M.PutOrder(u"BootOrder", {3});
  BbsRecord Stored(u"Legacy", 3);
  ASSERT_EQ(BmLoadOptionStore(&Stored.Record), EFI_SUCCESS);
  // Drops what the preparation logged, so the counts below are those of the boot alone.
  Writes.clear();

  // Unnumbered but equal to Boot0003: boots under 3, nothing stored.
  BbsRecord Same(u"Legacy");
  BmBootLoadOption(&Same.Record);
  EXPECT_EQ(Same.Record.BootStatus, EFI_UNSUPPORTED);
  // Exactly two writes, setting and deleting "BootCurrent", show that no option variable was
  // stored for a record that matches a listed one.
  ASSERT_EQ(Writes.size(), 2u);
  EXPECT_EQ(Writes[0].first, u"BootCurrent");
  EXPECT_EQ(Writes[1].first, u"BootCurrent");  // deleted again
  EXPECT_FALSE(M.Has(u"BootCurrent"));

  // Matching nothing: a temporary Boot0000, gone again with "BootCurrent".
  Writes.clear();
  BbsRecord Other(u"Other", 3);  // names Boot0003, whose description differs
  BmBootLoadOption(&Other.Record);
  EXPECT_EQ(Other.Record.BootStatus, EFI_UNSUPPORTED);
  std::vector<std::u16string> Names;
  for (auto &W : Writes) Names.push_back(W.first);
  // The clean-up runs in reverse: Boot0000 is stored, "BootCurrent" set, "BootCurrent" deleted and
  // then Boot0000 deleted. "BootCurrent" thus never names an option that is already gone.
  // "BootOrder" is not written at all.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Boot0000", u"BootCurrent", u"BootCurrent", u"Boot0000"}));
  EXPECT_FALSE(M.Has(u"Boot0000"));
  EXPECT_EQ(M.Order(), (std::vector<uint16_t>{3}));

  // Another legacy sub-type boots nothing either, and says so.
  BbsRecord Unknown(u"Unknown", LOAD_OPTION_NUMBER_UNASSIGNED, 2);
  BmBootLoadOption(&Unknown.Record);
  EXPECT_EQ(Unknown.Record.BootStatus, EFI_UNSUPPORTED);
  EXPECT_FALSE(M.Has(u"BootCurrent"));
  EXPECT_FALSE(M.Has(u"Boot0000"));
}

TEST(BmBootLoadOption, ATemporaryOptionThatCannotBeStoredStopsBeforeBootCurrent) {
  host_boot::BootSupportOptions Options;
  // With no order and no options stored by the test, the free number is 0, so the fault sits on
  // the name that the temporary option will get.
  Options.VariableFaults.push_back({u"Boot0000", EFI_DEVICE_ERROR});
  BootManagerPlatform M(Options);
  unsigned Writes = 0;
  M.P.AddVariableWriteCheck([&](const std::u16string &, const EFI_GUID &, uint32_t, size_t) {
    Writes++;
    return EFI_SUCCESS;
  });
  BbsRecord Lost(u"Lost");
  BmBootLoadOption(&Lost.Record);
  // The status of the failed store reaches the caller through the record.
  EXPECT_EQ(Lost.Record.BootStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(Writes, 0u);  // the checks after the fault never ran: nothing was written
  EXPECT_FALSE(M.Has(u"BootCurrent"));
}

TEST(HddpCache, KeepsTwelveMostRecentFirst) {
  BootManagerPlatform M;
  EFI_DEVICE_PATH_PROTOCOL *Cache = nullptr;
  // Thirteen different paths go into a cache of twelve, so the first one, with number 0, has to
  // fall out.
  for (uint8_t I = 0; I < 13; I++) {
    Bytes Disk = Path({Vendor(I)});
    BmCachePartitionPath(&Cache, AsPath(Disk));
  }
  auto Ids = [&] {
    std::vector<int> Out;
    const uint8_t *B = (const uint8_t *)Cache;
    // Each instance is a 20-byte vendor node and a 4-byte end node. Byte 19 is the last of the
    // GUID, which follows the 4-byte header, and the end node's sub-type tells the end of an
    // instance from the end of the list. The loop has no other way out, so it fits only a cache of
    // single vendor nodes.
    for (size_t At = 0;;) {
      Out.push_back(B[At + 19]);  // the vendor node's last GUID byte
      At += 20;
      if (B[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Out;
      At += 4;
    }
  };
  EXPECT_EQ(Ids(), (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));  // the oldest dropped
  Bytes Again = Path({Vendor(5)});
  BmCachePartitionPath(&Cache, AsPath(Again));
  // A path already in the cache moves to the front and is not added twice, so 1 is still there and
  // the length stays twelve.
  EXPECT_EQ(Ids(), (std::vector<int>{5, 12, 11, 10, 9, 8, 7, 6, 4, 3, 2, 1}));
  PoolFree(Cache);
}

Bytes HardDrive(uint32_t Partition, uint64_t Start, uint8_t SignatureByte) {
  // The 38 bytes are the partition number (4), start (8), size (8), signature (16), table format
  // (1) and signature type (1). With the 4-byte header the node has 42 bytes.
  Bytes Data(38, 0);
  memcpy(&Data[0], &Partition, 4);
  memcpy(&Data[4], &Start, 8);
  uint64_t Size = 0x1000;
  memcpy(&Data[12], &Size, 8);
  // First of the 16 signature bytes; the others stay 0, so this one byte tells two signatures
  // apart.
  Data[20] = SignatureByte;
  Data[36] = 2;  // GPT
  Data[37] = 2;  // GUID signature
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Data);
}

TEST(BmPartitionMatches, ByNumberAndSignatureNotPlace) {
  BootManagerPlatform M;
  Bytes Disk = Path({Pci(1, 0), HardDrive(1, 0x800, 0xAB)});
  // The start differs, 0x9999 against 0x800, and the partition still matches. The two nodes below
  // keep the start and change one deciding field each.
  Bytes SameElsewhere = HardDrive(1, 0x9999, 0xAB);
  Bytes OtherSignature = HardDrive(1, 0x800, 0xCD);
  Bytes OtherNumber = HardDrive(2, 0x800, 0xAB);
  EXPECT_TRUE(BmPartitionMatches(AsPath(Disk), AsPath(SameElsewhere)));
  EXPECT_FALSE(BmPartitionMatches(AsPath(Disk), AsPath(OtherSignature)));
  EXPECT_FALSE(BmPartitionMatches(AsPath(Disk), AsPath(OtherNumber)));
}

TEST(HddpCache, ADamagedCacheIsDeletedAndEveryDiskScanned) {
  const EFI_GUID Hddp = BM_HDDP_GUID;
  struct Case {
    const char *Why;
    Bytes Data;
  } Cases[] = {
      {"3 bytes", {1, 2, 3}},
      {"file node without NUL", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0})})},
      {"end node of 5 bytes", {0x7F, 0xFF, 5, 0, 0}},
      {"node past the end", {1, 1, 40, 0, 0x7F, 0xFF, 4, 0}},
  };
  for (const Case &C : Cases) {
    BootManagerPlatform M;
    // 3 is non-volatile (1) and boot-service access (2). The last damaged value, for one, has a
    // node that claims 40 bytes in a variable of 8.
    ASSERT_EQ(M.P.WriteVariable(u"HDDP", Hddp, 3, C.Data), EFI_SUCCESS);
    Bytes Disk = Path({Pci(2, 0)});
    Bytes PartitionPath = Path({Pci(2, 0), HardDrive(1, 0x800, 0x11)});
    // The disk itself has no file system; only its partition below offers one to boot from.
    AddDevice(Disk, WithBlockIo);
    AddDevice(PartitionPath, WithBlockIo | Partition | WithFileSystem);
    Bytes ShortForm = Path({HardDrive(1, 0x800, 0x11)});
    EFI_DEVICE_PATH_PROTOCOL *Found = BmNextBootFilePath(AsPath(ShortForm), nullptr);
    ASSERT_NE(Found, nullptr) << C.Why;
    // The partition's own file system, found by the scan; the cache names the partition.
    Bytes Expected = Path({Pci(2, 0), HardDrive(1, 0x800, 0x11), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    // Expected ends with the end node, so equal bytes also mean that the found path stops at the
    // same place.
    EXPECT_EQ(Bytes((uint8_t *)Found, (uint8_t *)Found + Expected.size()), Expected) << C.Why;
    PoolFree(Found);
    Bytes Cache;
    ASSERT_TRUE(M.P.ReadVariable(u"HDDP", Hddp, Cache)) << C.Why;
    // Equality shows that nothing of the damaged value was kept in front of or behind the new
    // entry.
    EXPECT_EQ(Cache, PartitionPath) << C.Why;
  }
}

TEST(BmNextBootFilePath, FileShortFormsTryRemovableThenFixedThenOtherFileSystems) {
  BootManagerPlatform M;
  // The devices are added in the reverse of the expected result, so 3, 2, 1 cannot come from the
  // order in which they were added.
  AddDevice(Path({Vendor(1)}), WithFileSystem);
  AddDevice(Path({Vendor(2)}), WithBlockIo | WithFileSystem);
  AddDevice(Path({Vendor(3)}), WithBlockIo | Removable | WithFileSystem);
  Bytes Short = Path({FileNode(u"\\a.efi")});
  std::vector<int> Order;
  EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  // Each call finds its place from the path returned before. That path must stay allocated until
  // the next call is back and can be freed only then.
  while (EFI_DEVICE_PATH_PROTOCOL *Next = BmNextBootFilePath(AsPath(Short), Previous)) {
    Order.push_back(((const uint8_t *)Next)[19]);
    if (Previous != nullptr) PoolFree(Previous);
    Previous = Next;
    // Three candidates are expected; this keeps a search that never ends from hanging the test.
    if (Order.size() > 5) break;
  }
  if (Previous != nullptr) PoolFree(Previous);
  EXPECT_EQ(Order, (std::vector<int>{3, 2, 1}));  // and none after the last
}

EFI_STATUS EFIAPI MassStorageInterface(EFI_USB_IO_PROTOCOL *, EFI_USB_INTERFACE_DESCRIPTOR *I) {
  memset(I, 0, sizeof(*I));
  // Mass storage (8) with the SCSI command set (6) over bulk-only transport (0x50).
  I->InterfaceClass = 8;
  I->InterfaceSubClass = 6;
  I->InterfaceProtocol = 0x50;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EnglishOnly(EFI_USB_IO_PROTOCOL *, UINT16 **Table, UINT16 *Size) {
  // Static because the caller reads the table through the pointer after the return. The size is in
  // bytes: one 16-bit language, 0x0409 for US English.
  static UINT16 English = 0x0409;
  *Table = &English;
  *Size = 2;
  return EFI_SUCCESS;
}

// A USB device on a port of Parent with a serial string.
FakeDevice &UsbDevice(const Bytes &Parent, uint8_t Port, const std::u16string &Serial) {
  // Flags 0 give the device no file system; the test installs one when it needs it. The node data
  // are the parent port and interface 0.
  FakeDevice &D = AddDevice(Path({Parent, Messaging(MSG_USB_DP, {Port, 0})}), 0);
  GiveUsb(D, u"M", u"P", Serial);
  D.UsbIo.UsbGetInterfaceDescriptor = MassStorageInterface;
  D.UsbIo.UsbGetSupportedLanguages = EnglishOnly;
  return D;
}

TEST(BmNextBootFilePath, UsbShortFormsMatchClassWildcardsAndSerialEnds) {
  BootManagerPlatform M;
  Bytes Host = Pci(0x1D, 0);
  FakeDevice &Long = UsbDevice(Host, 1, u"AB12345");
  FakeDevice &Short = UsbDevice(Host, 2, u"1234");
  (void)Short;
  Bytes Wwid = {0, 0, 0, 0, 0, 0};  // interface 0, vendor 0, product 0
  // The serial follows the three 16-bit fields as UTF-16 without a NUL. It is the tail of the
  // serial: "12345" matches the end of "AB12345", while "1234" has fewer characters than asked
  // for.
  for (char16_t C : std::u16string(u"12345")) Wwid.insert(Wwid.end(), {(uint8_t)C, 0});
  Bytes WwidPath = Path({Messaging(MSG_USB_WWID_DP, Wwid)});
  EFI_DEVICE_PATH_PROTOCOL *Found = BmNextBootFilePath(AsPath(WwidPath), nullptr);
  // The device itself has no file system: nothing to boot on it, so no candidate.
  EXPECT_EQ(Found, nullptr);
  Long.Install(&gEfiSimpleFileSystemProtocolGuid, &Long.FileSystem);
  Found = BmNextBootFilePath(AsPath(WwidPath), nullptr);
  ASSERT_NE(Found, nullptr);
  // The last 4 bytes, the device's end node, are left out, since a candidate may go on with
  // further nodes there.
  EXPECT_EQ(memcmp(Found, Long.DevicePath.data(), Long.DevicePath.size() - 4), 0);
  EXPECT_EQ(BmNextBootFilePath(AsPath(WwidPath), Found), nullptr);  // "1234" is too short
  PoolFree(Found);

  // Any mass-storage device by class, vendor and product wildcards: both, in order.
  Short.Install(&gEfiSimpleFileSystemProtocolGuid, &Short.FileSystem);
  // Vendor and product 0xFFFF and the sub-class and protocol 0xFF match anything, so class 8 alone
  // decides.
  Bytes Class = {0xFF, 0xFF, 0xFF, 0xFF, 8, 0xFF, 0xFF};
  Bytes ClassPath = Path({Host, Messaging(MSG_USB_CLASS_DP, Class)});
  EFI_DEVICE_PATH_PROTOCOL *First = BmNextBootFilePath(AsPath(ClassPath), nullptr);
  ASSERT_NE(First, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Second = BmNextBootFilePath(AsPath(ClassPath), First);
  ASSERT_NE(Second, nullptr);
  // The PCI node takes 6 bytes and the USB node's header 4, so the port is at offset 10.
  EXPECT_EQ(((const uint8_t *)Second)[6 + 4], 2);  // the port of the second device (after the PCI node)
  EXPECT_EQ(BmNextBootFilePath(AsPath(ClassPath), Second), nullptr);
  PoolFree(First);
  PoolFree(Second);
  // Only the class differs from the search above, 7 against 8, so the wildcards alone do not make
  // a match.
  Bytes Printer = {0xFF, 0xFF, 0xFF, 0xFF, 7, 0xFF, 0xFF};
  Bytes PrinterPath = Path({Host, Messaging(MSG_USB_CLASS_DP, Printer)});
  EXPECT_EQ(BmNextBootFilePath(AsPath(PrinterPath), nullptr), nullptr);
}

}  // namespace
