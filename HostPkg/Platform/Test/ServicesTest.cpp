// Boot and runtime services outside images: tables, memory, events and time,
// variables, consoles and key input.
#include <HostPlatform/Platform.h>
#include <Pi/PiDxeServices.h>
#include <Pi/PiHob.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

class Services : public ::testing::Test {
 protected:
  // Declared first because Bs and Rt are initialised from it, in declaration order.
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
};

UINT32 CrcWithFieldZero(EFI_TABLE_HEADER *Header) {
  // Works on a copy, so the live table is not touched. The CRC field is at offset 16, after the
  // 8-byte signature and the 4-byte revision and header size, and counts as zero in its own sum.
  std::vector<uint8_t> Copy((uint8_t *)Header, (uint8_t *)Header + Header->HeaderSize);
  memset(Copy.data() + 16, 0, 4);
  UINT32 Crc = 0;
  host::Platform::Current()->BootServices()->CalculateCrc32(Copy.data(), Copy.size(), &Crc);
  return Crc;
}

TEST_F(Services, TablesCarryCorrectCrcsAndConfiguration) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(St->Hdr.CRC32, CrcWithFieldZero(&St->Hdr));
  EXPECT_EQ(Bs->Hdr.CRC32, CrcWithFieldZero(&Bs->Hdr));
  EXPECT_EQ(Rt->Hdr.CRC32, CrcWithFieldZero(&Rt->Hdr));
  // The well-known CRC of "123456789".
  UINT32 Crc = 0;
  EXPECT_EQ(Bs->CalculateCrc32((void *)"123456789", 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
  bool Hob = false, Dxe = false;
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE &Entry = St->ConfigurationTable[Index];
    if (memcmp(&Entry.VendorGuid, &gEfiHobListGuid, 16) == 0) {
      Hob = ((EFI_HOB_GENERIC_HEADER *)Entry.VendorTable)->HobType == EFI_HOB_TYPE_HANDOFF;
    }
    if (memcmp(&Entry.VendorGuid, &gEfiDxeServicesTableGuid, 16) == 0) {
      Dxe = ((DXE_SERVICES *)Entry.VendorTable)->Hdr.Signature == DXE_SERVICES_SIGNATURE;
    }
  }
  EXPECT_TRUE(Hob);
  EXPECT_TRUE(Dxe);
  // A new configuration table keeps the system table's CRC right.
  static int Table;
  EFI_GUID Guid = {1, 2, 3, {4}};
  EXPECT_EQ(Bs->InstallConfigurationTable(&Guid, &Table), EFI_SUCCESS);
  // The HOB list and the DXE services table were the two entries before; the new one makes three,
  // and as the count is part of the summed header the CRC has to be worked out again.
  EXPECT_EQ(St->NumberOfTableEntries, 3u);
  EXPECT_EQ(St->Hdr.CRC32, CrcWithFieldZero(&St->Hdr));
}

TEST_F(Services, PoolFreesOnlyItsOwnAndInjectsFailures) {
  void *Buffer = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &Buffer), EFI_SUCCESS);
  // EfiConventionalMemory marks free memory and cannot be asked for. The refused call must leave
  // Buffer as it was, since the next line frees the first allocation through it.
  EXPECT_EQ(Bs->AllocatePool(EfiConventionalMemory, 100, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_INVALID_PARAMETER);
  int Local;
  EXPECT_EQ(Bs->FreePool(&Local), EFI_INVALID_PARAMETER);
  // One more allocation works and the next ones fail. Pool and pages draw on the same count, and
  // -1 below turns the limit off.
  P.FailAllocationsAfter(1);
  EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, 8, &Buffer), EFI_SUCCESS);
  void *Other = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiLoaderData, 8, &Other), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_OUT_OF_RESOURCES);
  P.FailAllocationsAfter(-1);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
}

TEST_F(Services, PagesAndTheMemoryMap) {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Pages), EFI_SUCCESS);
  EXPECT_EQ(Pages & EFI_PAGE_MASK, 0u);
  memset((void *)Pages, 0xAA, 3 * EFI_PAGE_SIZE);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  // The map is walked in steps of DescriptorSize and not of the struct's size, as UEFI lets
  // descriptors be larger than the struct.
  ASSERT_GE(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(Version, 1u);
  // The size given leaves room for the map's own buffer, even when that buffer is made of
  // pages and so adds a descriptor.
  EFI_PHYSICAL_ADDRESS MapPages = 0;
  UINTN MapPageCount = EFI_SIZE_TO_PAGES(Size);
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, MapPageCount, &MapPages), EFI_SUCCESS);
  auto *Map = reinterpret_cast<uint8_t *>(MapPages);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  bool Found = false;
  for (UINTN Offset = 0; Offset < Size; Offset += DescriptorSize) {
    auto *Entry = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    Found = Found || (Entry->PhysicalStart == Pages && Entry->NumberOfPages == 3 &&
                      Entry->Type == EfiBootServicesData);
  }
  EXPECT_TRUE(Found);
  EXPECT_EQ(Bs->FreePages(MapPages, MapPageCount), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(Pages + EFI_PAGE_SIZE, 1), EFI_SUCCESS);  // a hole in the middle
  EXPECT_EQ(Bs->FreePages(Pages + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(Pages, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(Pages + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  // Key belongs to the map read before the frees, so it is stale by now.
  EXPECT_EQ(Bs->ExitBootServices(P.FirmwareHandle(), Key), EFI_INVALID_PARAMETER);  // the map changed
}

// Reserved pool is in the map (the pages it spans) for as long as it is allocated; other
// pool is not.
TEST_F(Services, ReservedPoolIsInTheMemoryMap) {
  // True when one reserved descriptor holds the whole range from Buffer for Bytes bytes. It
  // compares addresses only and reads nothing through Buffer, so it can be asked about memory
  // already freed.
  auto Covered = [&](void *Buffer, UINTN Bytes) {
    UINTN Size = 0, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
    // A vector, not pool or pages, so taking the map does not itself change it.
    std::vector<uint8_t> Map(Size);
    EXPECT_EQ(Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize, &Version),
              EFI_SUCCESS);
    uint64_t Start = (uint64_t)(uintptr_t)Buffer;
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      auto *Entry = (EFI_MEMORY_DESCRIPTOR *)(Map.data() + Offset);
      if (Entry->Type == EfiReservedMemoryType && Entry->PhysicalStart <= Start &&
          Start + Bytes <= Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE)
        return true;
    }
    return false;
  };
  void *Reserved = nullptr, *Boot = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiReservedMemoryType, 10000, &Reserved), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 10000, &Boot), EFI_SUCCESS);
  EXPECT_TRUE(Covered(Reserved, 10000));
  EXPECT_FALSE(Covered(Boot, 10000));
  EXPECT_EQ(Bs->FreePool(Reserved), EFI_SUCCESS);
  EXPECT_FALSE(Covered(Reserved, 10000));
  EXPECT_EQ(Bs->FreePool(Boot), EFI_SUCCESS);
}

// Pool and pages come out of the machine's memory: what does not fit fails, what is
// freed can be taken again, and the peak is kept.
TEST(Memory, AllocationsShareTheMachinesMemory) {
  host::PlatformConfig Config;
  Config.MemorySize = 4u << 20;
  host::Platform P(Config);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  void *Pool = nullptr;
  // 3 MiB of the 4 are taken. Another 256 pages of 4 KiB would make exactly 4 MiB on paper and are
  // still refused; 200 pages, 800 KiB, fit.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 3u << 20, &Pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 256, &Pages), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 200, &Pages), EFI_SUCCESS);
  void *More = nullptr;
  // At most 4096 - 3072 - 800 = 224 KiB are left, so 300 KiB cannot fit.
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 300u << 10, &More), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(P.MemoryRefused());
  uint64_t Peak = P.PeakMemory();
  // 3 MiB and 200 pages are 3964928 bytes, the least the peak can be; refused requests must not
  // push it over the machine's 4194304.
  EXPECT_GE(Peak, (3u << 20) + 200 * EFI_PAGE_SIZE);
  EXPECT_LE(Peak, Config.MemorySize);
  EXPECT_EQ(Bs->FreePages(Pages, 200), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Pool), EFI_SUCCESS);
  EXPECT_EQ(P.MemoryInUse(), 0u);
  // 900 pages are 3600 KiB, which fit only because the memory freed above can be used again. That
  // stays below the earlier peak of at least 3872 KiB, so the peak does not move.
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 900, &Pages), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(Pages, 900), EFI_SUCCESS);
  EXPECT_EQ(P.PeakMemory(), Peak);
}

// Notifications record their order here.
std::string gOrder;
// Context is a short string tag, appended when the notification runs, so gOrder shows the order of
// running and not of signalling.
VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
  gOrder += (const char *)Context;
}

TEST_F(Services, NotificationsRunByLevelWhenTheLevelDrops) {
  gOrder.clear();
  EFI_EVENT Callback, Notify, Late;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (void *)"C", &Callback), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, (void *)"N", &Notify), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (void *)"L", &Late), EFI_SUCCESS);
  // At the high level no notification may run, so the four signals below only queue.
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, (EFI_TPL)TPL_APPLICATION);
  Bs->SignalEvent(Callback);
  Bs->SignalEvent(Notify);
  Bs->SignalEvent(Late);
  Bs->SignalEvent(Callback);  // already pending: runs once
  EXPECT_EQ(gOrder, "");
  Bs->RestoreTPL(Old);
  // N runs first for its higher level; C and L share a level and keep the order they were
  // signalled in. RestoreTPL runs them before it returns.
  EXPECT_EQ(gOrder, "NCL");
  // At the callback level, a callback notification waits; a notify one does not.
  gOrder.clear();
  Old = Bs->RaiseTPL(TPL_CALLBACK);
  Bs->SignalEvent(Callback);
  Bs->SignalEvent(Notify);
  EXPECT_EQ(gOrder, "N");
  Bs->RestoreTPL(Old);
  EXPECT_EQ(gOrder, "NC");
  // Bad event kinds.
  EFI_EVENT Bad;
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, &Bad),
            EFI_INVALID_PARAMETER);
  // An event notifies either on signal or on wait, never both.
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_NOTIFY, Record, nullptr, &Bad),
            EFI_INVALID_PARAMETER);
  // A notify-on-signal event cannot be checked or waited for.
  EXPECT_EQ(Bs->CheckEvent(Callback), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Callback), EFI_SUCCESS);
  EXPECT_EQ(Bs->SignalEvent(Callback), EFI_INVALID_PARAMETER);
}

TEST_F(Services, EventGroupsSignalEveryMember) {
  gOrder.clear();
  EFI_EVENT First, Second, Other;
  ASSERT_EQ(
      Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "1", &gEfiEventReadyToBootGuid, &First),
      EFI_SUCCESS);
  ASSERT_EQ(
      Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, "2", &gEfiEventReadyToBootGuid, &Second),
      EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, (void *)"X", &Other),
            EFI_SUCCESS);
  Bs->SignalEvent(Second);
  // Only Second was signalled, yet both members ran, in the order they were created. X is in
  // another group and stays silent until boot services end.
  EXPECT_EQ(gOrder, "12");
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version;
  Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<uint8_t> Map(Size);
  // The key has to match the current map, so nothing may be allocated between this call and
  // ExitBootServices.
  ASSERT_EQ(Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->ExitBootServices(P.FirmwareHandle(), Key), EFI_SUCCESS);
  EXPECT_EQ(gOrder, "12X");
}

// Trigger and Advance are in units of 100 ns, and Fires counts the notifications run by the time
// the clock has moved by Advance.
struct TimerCase {
  const char *Name;
  EFI_TIMER_DELAY Type;
  UINT64 Trigger;
  UINT64 Advance;
  int Fires;
};

class Timers : public Services, public ::testing::WithParamInterface<TimerCase> {};

int gFires;
VOID EFIAPI CountFire(EFI_EVENT Event, VOID *Context) {
  gFires++;
}

TEST_P(Timers, FireAsVirtualTimeAdvances) {
  const TimerCase &Case = GetParam();
  gFires = 0;
  EFI_EVENT Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFire, nullptr, &Timer),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, Case.Type, Case.Trigger), EFI_SUCCESS);
  // Time here is virtual: the test moves the clock by hand and the due notifications run inside
  // this call, so the result does not depend on the machine's speed.
  P.AdvanceTime(Case.Advance);
  EXPECT_EQ(gFires, Case.Fires);
  EXPECT_EQ(P.Now(), Case.Advance);
}

// The periodic timer comes due at 1000, 2000 and so on to 5000, five times in 5500. A period of 0
// means every timer tick: three in 300000 units fits a tick of 100000, or 10 ms.
INSTANTIATE_TEST_SUITE_P(Cases, Timers,
                         ::testing::Values(TimerCase{"RelativeBeforeDue", TimerRelative, 1000, 999, 0},
                                           TimerCase{"RelativeOnce", TimerRelative, 1000, 5000, 1},
                                           TimerCase{"Periodic", TimerPeriodic, 1000, 5500, 5},
                                           TimerCase{"PeriodicZeroIsOneTick", TimerPeriodic, 0, 300000, 3},
                                           TimerCase{"Cancelled", TimerCancel, 1000, 5000, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Services, WaitingAndStallingAdvanceVirtualTime) {
  EFI_EVENT Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 20000000), EFI_SUCCESS);  // two seconds
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY);
  UINTN Index = 9;
  EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  // The wait jumps the clock to the moment the timer is due. Stall counts in microseconds: 1500 of
  // them are 15000 units, which gives the 20015000 below.
  EXPECT_EQ(P.Now(), 20000000u);
  EXPECT_EQ(Bs->Stall(1500), EFI_SUCCESS);
  EXPECT_EQ(P.Now(), 20015000u);
  // Nothing can ever signal it: the wait gives up instead of hanging.
  EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_NOT_READY);
  // Waiting is allowed at application level alone.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_UNSUPPORTED);
  Bs->RestoreTPL(Old);
}

// Variables.
EFI_GUID gVendor = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One SetVariable call made on top of a variable that exists with kNvBs. Size and NullData are
// independent, so a row can claim data and give none.
struct SetCase {
  const char *Name;
  UINT32 Attributes;
  UINTN Size;
  bool NullData;
  EFI_STATUS Expected;
};

class SetVariableCases : public Services, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetVariableCases, Validates) {
  const SetCase &Case = GetParam();
  uint8_t Data[8] = {1, 2, 3};
  ASSERT_EQ(Rt->SetVariable((CHAR16 *)u"Existing", &gVendor, kNvBs, 1, Data), EFI_SUCCESS);
  // The row named DeleteMissing is picked out by its name and is the one aimed at a variable that
  // does not exist; renaming the row changes what it tests.
  EXPECT_EQ(
      Rt->SetVariable((CHAR16 *)(std::strcmp(Case.Name, "DeleteMissing") == 0 ? u"Missing" : u"Existing"),
                      &gVendor, Case.Attributes, Case.Size, Case.NullData ? nullptr : Data),
      Case.Expected);
}

// A size of 0 or attributes without access bits delete the variable, so DeleteByAttributes
// succeeds although it passes 3 bytes. With the append bit, a size of 0 is no delete.
// OtherAttributes is refused because a stored variable keeps the attributes it was made with.
// TooLarge claims 1 MiB though Data has 8 bytes, so it has to be refused before the data is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetVariableCases,
    ::testing::Values(
        SetCase{"Overwrite", kNvBs, 3, false, EFI_SUCCESS},
        SetCase{"DataMissing", kNvBs, 3, true, EFI_INVALID_PARAMETER},
        SetCase{"RuntimeWithoutBoot", EFI_VARIABLE_RUNTIME_ACCESS, 3, false, EFI_INVALID_PARAMETER},
        SetCase{"OtherAttributes", EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, false, EFI_INVALID_PARAMETER},
        SetCase{"Authenticated", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 3, false,
                EFI_UNSUPPORTED},
        SetCase{"TooLarge", kNvBs, 1u << 20, false, EFI_INVALID_PARAMETER},
        SetCase{"DeleteBySize", kNvBs, 0, true, EFI_SUCCESS},
        SetCase{"DeleteByAttributes", 0, 3, false, EFI_SUCCESS},
        SetCase{"DeleteMissing", kNvBs, 0, true, EFI_NOT_FOUND},
        SetCase{"AppendNothing", kNvBs | EFI_VARIABLE_APPEND_WRITE, 0, true, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Services, VariablesSizeQueryAppendDeleteAndEnumeration) {
  uint8_t Data[4] = {1, 2, 3, 4};
  ASSERT_EQ(Rt->SetVariable((CHAR16 *)u"Alpha", &gVendor, kNvBs, 4, Data), EFI_SUCCESS);
  ASSERT_EQ(
      Rt->SetVariable((CHAR16 *)u"Beta", &gEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, Data),
      EFI_SUCCESS);
  // Appending 2 bytes to the 4 stored gives 6: 1, 2, 3, 4, 1, 2.
  ASSERT_EQ(Rt->SetVariable((CHAR16 *)u"Alpha", &gVendor, kNvBs | EFI_VARIABLE_APPEND_WRITE, 2, Data),
            EFI_SUCCESS);
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // The short call still fills in the size and attributes, and Size goes straight into the next
  // call.
  EXPECT_EQ(Rt->GetVariable((CHAR16 *)u"Alpha", &gVendor, &Attributes, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Attributes, kNvBs);
  uint8_t Out[6];
  EXPECT_EQ(Rt->GetVariable((CHAR16 *)u"Alpha", &gVendor, nullptr, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Out, Out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2}));
  EXPECT_EQ(Rt->GetVariable((CHAR16 *)u"Alpha", &gEfiGlobalVariableGuid, nullptr, &Size, Out), EFI_NOT_FOUND);

  // Enumeration: every name once, then NOT_FOUND; a short buffer is sized first.
  std::vector<std::u16string> Names;
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  UINTN FirstSize = 4;
  // An empty name starts the enumeration. 4 bytes are too few for Alpha, which needs 5 characters
  // and a null, 12 bytes; Name must stay empty for the loop to start from the beginning.
  EXPECT_EQ(Rt->GetNextVariableName(&FirstSize, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(FirstSize, sizeof(u"Alpha"));
  for (;;) {
    // Set again on each turn, because the call stores the length of the name it returned there.
    UINTN NameSize = sizeof(Name);
    // Name and Guid carry the position: each call looks up the pair it is given and returns the
    // one after it.
    EFI_STATUS Status = Rt->GetNextVariableName(&NameSize, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    Names.push_back((char16_t *)Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Alpha", u"Beta"}));
  UINTN NameSize = sizeof(Name);
  CHAR16 Unknown[] = u"Nobody";
  EXPECT_EQ(Rt->GetNextVariableName(&NameSize, Unknown, &Guid), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Rt->SetVariable((CHAR16 *)u"Alpha", &gVendor, kNvBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rt->GetVariable((CHAR16 *)u"Alpha", &gVendor, nullptr, &Size, Out), EFI_NOT_FOUND);
}

// The store against a model of it through sets, deletes and re-sets of many variables:
// look-ups, enumeration order (a re-set variable goes last) and the storage left.
TEST_F(Services, ManyVariablesKeepOrderLookupsAndStorage) {
  UINT64 MaxStorage = 0, Remaining = 0, MaxSize = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(EFI_VARIABLE_BOOTSERVICE_ACCESS, &MaxStorage, &Remaining, &MaxSize),
            EFI_SUCCESS);
  const UINT64 Start = Remaining;
  std::vector<std::u16string> Before;  // what was there already, in order
  {
    CHAR16 Name[128] = {0};
    EFI_GUID Guid{};
    for (;;) {
      UINTN NameSize = sizeof(Name);
      if (Rt->GetNextVariableName(&NameSize, Name, &Guid) != EFI_SUCCESS) break;
      Before.push_back((char16_t *)Name);
    }
  }
  std::vector<std::pair<std::u16string, size_t>> Model;  // name and data size, in order
  // Sets a variable in the store and in the model alike: a name the model has keeps its place and
  // takes the new size, a new name goes to the end.
  auto Set = [&](const std::u16string &Name, size_t Size) {
    std::vector<uint8_t> Data(Size, (uint8_t)Name.size());
    ASSERT_EQ(
        Rt->SetVariable((CHAR16 *)Name.c_str(), &gVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Data.data()),
        EFI_SUCCESS);
    for (auto &Entry : Model) {
      if (Entry.first == Name) {
        Entry.second = Size;
        return;
      }
    }
    Model.push_back({Name, Size});
  };
  // Name must be in the model, as the iterator find_if returns goes straight to erase. Attributes
  // 0 and size 0 both ask for a delete.
  auto Delete = [&](const std::u16string &Name) {
    ASSERT_EQ(Rt->SetVariable((CHAR16 *)Name.c_str(), &gVendor, 0, 0, nullptr), EFI_SUCCESS);
    Model.erase(std::find_if(Model.begin(), Model.end(), [&](const auto &E) { return E.first == Name; }));
  };
  auto Name = [](int I) {
    return u"Many" + std::u16string(1, (char16_t)(u'A' + I % 26)) + (char16_t)(u'0' + I / 26);
  };
  for (int I = 0; I < 200; I++) Set(Name(I), 1 + I % 7);
  for (int I = 0; I < 200; I += 3) Delete(Name(I));
  for (int I = 0; I < 200; I += 6) Set(Name(I), 9);  // back, at the end
  // A number deleted above and not put back, such as 21, a multiple of 3 but not of 6, is added at
  // the end here; the model follows either way.
  for (int I = 1; I < 200; I += 5) Set(Name(I), 2);  // changed in place
  Delete(Name(199));

  std::vector<std::u16string> Listed;
  CHAR16 Buffer[128] = {0};
  EFI_GUID Guid{};
  for (;;) {
    UINTN NameSize = sizeof(Buffer);
    EFI_STATUS Status = Rt->GetNextVariableName(&NameSize, Buffer, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    Listed.push_back((char16_t *)Buffer);
  }
  std::vector<std::u16string> Expected = Before;
  UINT64 Used = 0;
  for (const auto &Entry : Model) {
    Expected.push_back(Entry.first);
    // The storage one variable takes: its data, its name with the null at 2 bytes a character, and
    // a fixed 32. ManyA0 with 9 bytes takes 9 + 14 + 32 = 55.
    Used += Entry.second + (Entry.first.size() + 1) * 2 + 32;
    UINTN Size = 0;
    EXPECT_EQ(Rt->GetVariable((CHAR16 *)Entry.first.c_str(), &gVendor, nullptr, &Size, nullptr),
              Entry.second == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, Entry.second);
  }
  EXPECT_EQ(Listed, Expected);
  UINTN Size = 0;
  EXPECT_EQ(Rt->GetVariable((CHAR16 *)Name(3).c_str(), &gVendor, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(Rt->QueryVariableInfo(EFI_VARIABLE_BOOTSERVICE_ACCESS, &MaxStorage, &Remaining, &MaxSize),
            EFI_SUCCESS);
  EXPECT_EQ(Start - Remaining, Used);
}

// A variable file that names some other file leaves that file as it is.
TEST(Variables, AnotherKindOfFileIsNeverReplaced) {
  std::string File = ::testing::TempDir() + "/zorn-notvars-" + std::to_string(getpid());
  FILE *Out = fopen(File.c_str(), "wb");
  ASSERT_NE(Out, nullptr);
  fputs("precious notes\n", Out);
  fclose(Out);
  EXPECT_FALSE(host::VariableFileUsable(File));
  host::PlatformConfig Config;
  Config.VariableFile = File;
  {
    host::Platform P(Config);
    uint8_t Data[1] = {1};
    // A non-volatile variable that cannot be stored in the file is reported as an error, so the
    // caller does not believe it was kept.
    EXPECT_EQ(P.RuntimeServices()->SetVariable((CHAR16 *)u"Kept", &gVendor, kNvBs, 1, Data),
              EFI_DEVICE_ERROR);
  }
  char Text[64] = {};
  // Read after the platform is gone, so a write made while it shuts down would show here too. The
  // text is 15 bytes long.
  FILE *In = fopen(File.c_str(), "rb");
  ASSERT_NE(In, nullptr);
  EXPECT_EQ(fread(Text, 1, sizeof(Text) - 1, In), 15u);
  fclose(In);
  EXPECT_STREQ(Text, "precious notes\n");
  unlink(File.c_str());
}

TEST(Variables, NonVolatileOnesPersistInTheFile) {
  std::string File = ::testing::TempDir() + "/zorn-vars-" + std::to_string(getpid());
  host::PlatformConfig Config;
  Config.VariableFile = File;
  uint8_t Data[3] = {7, 8, 9};
  {
    host::Platform P(Config);
    P.RuntimeServices()->SetVariable((CHAR16 *)u"Kept", &gVendor, kNvBs, 3, Data);
    P.RuntimeServices()->SetVariable((CHAR16 *)u"Lost", &gVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, Data);
  }
  {
    host::Platform P(Config);
    std::vector<uint8_t> Out;
    EXPECT_TRUE(P.ReadVariable(u"Kept", gVendor, Out));
    EXPECT_EQ(Out, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_FALSE(P.ReadVariable(u"Lost", gVendor, Out));
    // One line per variable: GUID, name, attributes in hex, data in hex. Lost has no non-volatile
    // bit and so never reached the file.
    EXPECT_EQ(P.DumpVariables(), "11111111-2222-3333-0102-030405060708 Kept 00000003 070809\n");
  }
  // A damaged file: the platform starts without it rather than reading past its end.
  FILE *Damaged = fopen(File.c_str(), "r+b");
  ASSERT_NE(Damaged, nullptr);
  // The first record starts 8 bytes into the file, and its name count lies 16 + 4 further on.
  fseek(Damaged, 8 + 16 + 4, SEEK_SET);
  uint32_t Huge = 0xFFFFFFF0u;
  fwrite(&Huge, 4, 1, Damaged);
  fclose(Damaged);
  {
    host::Platform P(Config);
    EXPECT_EQ(P.DumpVariables(), "");
  }
  remove(File.c_str());
}

// A damaged record: the intact records before it are used, the file is never rewritten
// (so the records after the damage survive the run), and the damage's offset is known.
TEST(Variables, ADamagedFileIsReadInPartAndNeverRewritten) {
  std::string File = ::testing::TempDir() + "/zorn-vars-damaged-" + std::to_string(getpid());
  host::PlatformConfig Config;
  Config.VariableFile = File;
  uint8_t Data[3] = {7, 8, 9};
  {
    host::Platform P(Config);
    // Three names of equal length with 3 data bytes each make records of one size: 16 + 12 + 6 + 3
    // = 37, and a file of 8 + 3 * 37 = 119 bytes.
    for (const char16_t *Name : {u"One", u"Two", u"Six"})
      ASSERT_EQ(P.RuntimeServices()->SetVariable((CHAR16 *)Name, &gVendor, kNvBs, 3, Data), EFI_SUCCESS);
  }
  std::string Error;
  EXPECT_TRUE(host::VariableFileIntact(File, Error));
  // A record is 16 + 12 + name + data bytes: One's is 37, so Two's starts at 8 + 37. One
  // flipped byte of Two's name count makes it run past the end of the file.
  const long TwoAt = 8 + 37;
  FILE *Damaged = fopen(File.c_str(), "r+b");
  ASSERT_NE(Damaged, nullptr);
  // The last + 1 picks the count's second byte; 0x40 there makes the count at least 16384, far
  // beyond the file.
  fseek(Damaged, TwoAt + 16 + 4 + 1, SEEK_SET);
  fputc(0x40, Damaged);
  fclose(Damaged);
  std::ifstream Before(File, std::ios::binary);
  std::string Original((std::istreambuf_iterator<char>(Before)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(host::VariableFileIntact(File, Error));
  EXPECT_EQ(Error, "the record at offset 45 is damaged");
  {
    host::Platform P(Config);
    // One lies before the damage and is used; Two is damaged, and Six behind it cannot be reached.
    EXPECT_EQ(P.DumpVariables(), "11111111-2222-3333-0102-030405060708 One 00000003 070809\n");
    EXPECT_EQ(P.RuntimeServices()->SetVariable((CHAR16 *)u"New", &gVendor, kNvBs, 3, Data), EFI_DEVICE_ERROR);
    EXPECT_EQ(P.SaveVariables(), EFI_DEVICE_ERROR);
  }
  std::ifstream After(File, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(After)), std::istreambuf_iterator<char>()), Original);
  remove(File.c_str());
}

struct TimeCase {
  const char *Name;
  EFI_TIME Time;
  EFI_STATUS Expected;
};

class SetTimeCases : public Services, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(SetTimeCases, Validates) {
  EFI_TIME Time = GetParam().Time;
  EXPECT_EQ(Rt->SetTime(&Time), GetParam().Expected);
}

// The fields run year, month, day, hour, minute, second, padding, nanosecond, time zone, daylight,
// padding. Each refused row puts one value just out of range: nanoseconds end at 999999999, the
// zone at 1440 minutes, and the daylight bits are 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetTimeCases,
    ::testing::Values(
        TimeCase{"Valid", {2024, 2, 29, 23, 59, 59, 0, 0, 0, 0, 0}, EFI_SUCCESS},
        TimeCase{"NotLeap", {2023, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
        TimeCase{"Month13", {2023, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
        TimeCase{"Hour24", {2023, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
        TimeCase{"Nanoseconds", {2023, 1, 1, 0, 0, 0, 0, 1000000000, 0, 0, 0}, EFI_INVALID_PARAMETER},
        TimeCase{"TimeZone", {2023, 1, 1, 0, 0, 0, 0, 0, 1441, 0, 0}, EFI_INVALID_PARAMETER},
        TimeCase{"Daylight", {2023, 1, 1, 0, 0, 0, 0, 0, 0, 4, 0}, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Time, FixedClockMovesWithVirtualTimeAndSetTime) {
  host::PlatformConfig Config;
  Config.FixedTime = EFI_TIME{2030, 6, 1, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  host::Platform P(Config);
  // Virtual time counts 100 ns units, 10000000 to a second: 65 seconds take 12:00:00 to 12:01:05.
  P.AdvanceTime(65ull * 10000000);
  EFI_TIME Now{};
  ASSERT_EQ(P.RuntimeServices()->GetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Now.Year, 2030);
  EXPECT_EQ(Now.Minute, 1);
  EXPECT_EQ(Now.Second, 5);
  EFI_TIME Set = {1999, 12, 31, 23, 59, 58, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  ASSERT_EQ(P.RuntimeServices()->SetTime(&Set), EFI_SUCCESS);
  // 23:59:58 plus 3 seconds is 00:00:01 on 1 January 2000, so the carry goes through every field
  // up to the year.
  P.AdvanceTime(3ull * 10000000);
  ASSERT_EQ(P.RuntimeServices()->GetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Now.Year, 2000);
  EXPECT_EQ(Now.Second, 1);
}

// Consoles.
TEST_F(Services, TextOutputDrawsIntoTheGridWithAttributesAndScrolling) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = P.SystemTable()->ConOut;
  EXPECT_EQ(Out->Mode->MaxMode, 3);
  UINTN Columns, Rows;
  EXPECT_EQ(Out->QueryMode(Out, 2, &Columns, &Rows), EFI_SUCCESS);
  // Folds both numbers into one check: 100 columns and 31 rows.
  EXPECT_EQ(Columns * 1000 + Rows, 100031u);
  EXPECT_EQ(Out->QueryMode(Out, 3, &Columns, &Rows), EFI_UNSUPPORTED);
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  Out->OutputString(Out, (CHAR16 *)u"ab\r\ncd");
  EXPECT_EQ(P.Cell(0, 0).Char, u'a');
  EXPECT_EQ(P.Cell(0, 0).Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // Cell takes column, then row: d is the second character of the second row.
  EXPECT_EQ(P.Cell(1, 1).Char, u'd');
  EXPECT_EQ(Out->Mode->CursorColumn, 2);
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  Out->SetCursorPosition(Out, 0, 24);
  // Row 24 is the last of 25, so the line break scrolls all rows up by one: last ends on 23, and
  // cd moves from row 1 to row 0.
  Out->OutputString(Out, (CHAR16 *)u"last\r\nscrolled");
  EXPECT_EQ(P.ScreenLines()[23], "last");
  EXPECT_EQ(P.ScreenLines()[24], "scrolled");
  EXPECT_EQ(P.ScreenLines()[0], "cd");
  EXPECT_EQ(Out->SetMode(Out, 2), EFI_SUCCESS);
  EXPECT_EQ(P.Columns(), 100u);
  EXPECT_EQ(P.ScreenText(), "");
}

TEST_F(Services, AWideGlyphKeepsItsBitAndFillsTwoCells) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = P.SystemTable()->ConOut;
  Out->SetAttribute(Out, 0x1F | EFI_WIDE_ATTRIBUTE);
  Out->SetCursorPosition(Out, 0, 0);
  Out->OutputString(Out, (CHAR16 *)u"ab");
  Out->SetAttribute(Out, 0x1F);
  Out->OutputString(Out, (CHAR16 *)u"c");
  // Two wide glyphs of 2 cells and a narrow one of 1 move the cursor to 5.
  EXPECT_EQ(Out->Mode->CursorColumn, 5);
  EXPECT_EQ(P.Cell(0, 0).Char, u'a');
  EXPECT_EQ(P.Cell(0, 0).Attribute, 0x9F);
  EXPECT_EQ(P.Cell(1, 0).Attribute, 0x9F);  // the glyph's right half
  EXPECT_EQ(P.Cell(2, 0).Char, u'b');
  EXPECT_EQ(P.Cell(4, 0).Attribute, 0x1F);
  EXPECT_EQ(P.ScreenLines()[0], "abc");
  // The snapshot holds two hex digits per cell for the attributes: four wide cells, then the
  // narrow c.
  EXPECT_EQ(P.ScreenSnapshot().substr(P.ScreenSnapshot().find("9f9f9f9f1f"), 10), "9f9f9f9f1f");
  // A wide glyph in the last column goes to the next row whole.
  Out->SetAttribute(Out, 0x07 | EFI_WIDE_ATTRIBUTE);
  Out->SetCursorPosition(Out, 79, 2);
  Out->OutputString(Out, (CHAR16 *)u"w");
  // Only one cell is free at column 79, so that one stays blank and w starts row 3.
  EXPECT_EQ(P.Cell(0, 3).Char, u'w');
  EXPECT_EQ(P.Cell(79, 2).Char, u' ');
  Out->SetAttribute(Out, 0x07 | EFI_WIDE_ATTRIBUTE);
  Out->ClearScreen(Out);
  EXPECT_EQ(P.Cell(0, 0).Attribute, 0x07);  // clearing is never wide
}

std::string gNotified;
EFI_STATUS EFIAPI OnKey(EFI_KEY_DATA *Key) {
  gNotified += (char)Key->Key.UnicodeChar;
  return EFI_SUCCESS;
}

TEST_F(Services, KeyScriptFeedsBothInputsAndNotifications) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(St->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, (void **)&InEx),
            EFI_SUCCESS);
  gNotified.clear();
  EFI_KEY_DATA Want{};
  // The shift state in Want is left zero, and the key still matches although it arrives with left
  // Ctrl reported as pressed.
  Want.Key.UnicodeChar = 3;  // Ctrl+C
  void *Handle = nullptr;
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Want, OnKey, &Handle), EFI_SUCCESS);
  P.FeedKeys("a{Ctrl+c}{Wait}{F1}{Shift+Up}");
  EFI_INPUT_KEY Key{};
  // Both protocols read from one queue: a goes through the simple one, the next key through the
  // extended one.
  ASSERT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'a');
  // A key is typed (and notified) only once the image has read the one before it.
  EXPECT_EQ(gNotified, "");
  EFI_KEY_DATA Data{};
  ASSERT_EQ(InEx->ReadKeyStrokeEx(InEx, &Data), EFI_SUCCESS);
  EXPECT_EQ(gNotified, "\x03");
  EXPECT_EQ(Data.Key.UnicodeChar, 3);
  EXPECT_EQ(Data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  // The rest comes once the image goes idle.
  UINTN Index;
  // Waiting with nothing queued is what passes the {Wait} and lets F1 be typed.
  ASSERT_EQ(Bs->WaitForEvent(1, &St->ConIn->WaitForKey, &Index), EFI_SUCCESS);
  ASSERT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_F1);
  ASSERT_EQ(InEx->ReadKeyStrokeEx(InEx, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data.Key.ScanCode, SCAN_UP);
  EXPECT_EQ(Data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED);
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_NOT_READY);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, Handle), EFI_SUCCESS);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, Handle), EFI_INVALID_PARAMETER);
}

// An editor polls CheckEvent on the key event and reads only when it is signalled: that
// poll is waiting for input, so a {Wait} comes free and the clock moves to the next timer.
TEST_F(Services, PollingTheKeyEventWithNothingQueuedIsIdle) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = P.SystemTable()->ConIn;
  P.FeedKeys("a{Wait}b");
  std::string Read;
  // The limit of 100 turns makes a {Wait} that never comes free fail the test and not hang it.
  for (int Turn = 0; Turn < 100 && Read.size() < 2; Turn++) {
    EFI_INPUT_KEY Key{};
    if (Bs->CheckEvent(In->WaitForKey) == EFI_SUCCESS && In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
      Read += (char)Key.UnicodeChar;
    }
  }
  EXPECT_EQ(Read, "ab");
  EFI_EVENT Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 10000000), EFI_SUCCESS);  // 1 s
  // Nothing is left to type, so this poll counts as idle and moves the clock to the timer, 1 s on;
  // that is why the next check finds it signalled without AdvanceTime.
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseEvent(Timer), EFI_SUCCESS);
}

// A busy image that only stalls, checks or waits on some other event still sees its key
// notifications: each of these services takes pending input first.
struct BusyCase {
  const char *Name;
  // A plain function pointer, so the lambdas below cannot capture anything; each gets what it
  // needs as arguments and returns EFI_SUCCESS when the service behaved as expected.
  EFI_STATUS (*Busy)(EFI_BOOT_SERVICES *Bs, EFI_EVENT Timer);
};

class KeyNotifyWhileBusy : public Services, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(KeyNotifyWhileBusy, FiresInsideTheService) {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(P.SystemTable()->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                               (void **)&InEx),
            EFI_SUCCESS);
  gNotified.clear();
  EFI_KEY_DATA Want{};
  Want.Key.UnicodeChar = 3;
  void *Handle = nullptr;
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Want, OnKey, &Handle), EFI_SUCCESS);
  EFI_EVENT Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // 1000 units are 100 microseconds. The timer is the unrelated event the image is busy with:
  // CheckEvent finds it not yet due, WaitForEvent waits until it is.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 1000), EFI_SUCCESS);
  P.FeedKeys("{Ctrl+c}");
  EXPECT_EQ(gNotified, "");  // fed, not yet taken
  EXPECT_EQ(GetParam().Busy(Bs, Timer), EFI_SUCCESS);
  EXPECT_EQ(gNotified, "\x03");
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, Handle), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Services, KeyNotifyWhileBusy,
    ::testing::Values(BusyCase{"Stall", [](EFI_BOOT_SERVICES *Bs, EFI_EVENT) { return Bs->Stall(10); }},
                      BusyCase{"CheckEvent",
                               [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Timer) {
                                 return Bs->CheckEvent(Timer) == EFI_NOT_READY ? EFI_SUCCESS : EFI_ABORTED;
                               }},
                      BusyCase{"WaitForEvent",
                               [](EFI_BOOT_SERVICES *Bs, EFI_EVENT Timer) {
                                 UINTN Index;
                                 return Bs->WaitForEvent(1, &Timer, &Index);
                               }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Services, DebugPortAnswersAndLogs) {
  HOST_MACHINE_MODEL *Model = P.MachineModel();
  EXPECT_EQ(Model->PortIn(Model->Context, 0x402, 1), 0xE9u);
  Model->PortOutString(Model->Context, 0x402, 1, 6, "hello\n");
  EXPECT_EQ(P.DebugLog(), "hello\n");
  // A port without a handler reads as all ones for the width asked, 2 bytes here.
  EXPECT_EQ(Model->PortIn(Model->Context, 0x80, 2), 0xFFFFu);  // nothing there
  int Seen = 0;
  // The range starts at 0x70 and is 2 ports long. The handlers get the port itself, not an offset:
  // writing 1 to 0x71 gives 0x71 + 1 = 0x72.
  P.AddPort(0x70, 2,
            {[](uint16_t, uint8_t) { return 0x12u; },
             [&](uint16_t Port, uint8_t, uint32_t V) { Seen = Port + V; }});
  EXPECT_EQ(Model->PortIn(Model->Context, 0x71, 1), 0x12u);
  Model->PortOut(Model->Context, 0x71, 1, 1);
  EXPECT_EQ(Seen, 0x72);
}

}  // namespace

namespace {

TEST_F(Services, ProcessorStateOfTheMachineModel) {
  HOST_MACHINE_MODEL *Model = P.MachineModel();
  UINT16 Limit = 0;
  UINT64 Base = 0;
  Model->ReadDescriptorTable(Model->Context, HOST_DESCRIPTOR_IDTR, &Limit, &Base);
  // A limit is the size less one: 4096 bytes, which is 256 gates of 16 bytes.
  EXPECT_EQ(Limit, 0x0FFF);
  ASSERT_NE(Base, 0u);
  // Host memory with room below the base for the pre-memory services pointer.
  UINT64 Pointer = 0x1234;
  memcpy((void *)(Base - 8), &Pointer, 8);
  memset((void *)Base, 0, Limit + 1);

  // The base 0x9000 is only stored and read back; nothing in this test reads memory through it.
  Model->LoadDescriptorTable(Model->Context, HOST_DESCRIPTOR_GDTR, 0x37, 0x9000);
  Model->ReadDescriptorTable(Model->Context, HOST_DESCRIPTOR_GDTR, &Limit, &Base);
  EXPECT_EQ(Limit, 0x37);
  EXPECT_EQ(Base, 0x9000u);
  Model->LoadTaskRegister(Model->Context, 0x40);
  EXPECT_EQ(Model->ReadTaskRegister(Model->Context), 0x40);
  Model->WriteControlRegister(Model->Context, 3, 0x5000);
  EXPECT_EQ(Model->ReadControlRegister(Model->Context, 3), 0x5000u);
  // Bit 0 of control register 0 is the protection enable bit.
  EXPECT_NE(Model->ReadControlRegister(Model->Context, 0) & 1, 0u) << "protected mode";
  EXPECT_FALSE(Model->ReadInterruptFlag(Model->Context));
  Model->WriteInterruptFlag(Model->Context, TRUE);
  EXPECT_TRUE(Model->ReadInterruptFlag(Model->Context));
  Model->WriteBackInvalidate(Model->Context);
  Model->Halt(Model->Context);  // returns once the platform has polled
}

}  // namespace
