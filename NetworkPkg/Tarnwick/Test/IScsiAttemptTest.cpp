// Attempt slots, their variables and the loading of a controller's attempts, on the host
// platform's variable store; the initiator-name interface; MAC texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IScsiAttempt.h"
#include "TarnwickFixture.h"

namespace {

using tarnwick_test::FakeNic;
using tarnwick_test::TarnwickPlatform;
using Bytes = std::vector<uint8_t>;

// Widens byte by byte, which is enough for ASCII: 3 gives u"Attempt 3".
std::u16string AttemptName(int Index) {
  std::string Text = "Attempt " + std::to_string(Index);
  return std::u16string(Text.begin(), Text.end());
}

class AttemptTest : public ::testing::Test {
 protected:
  // A variable that cannot be read comes back as empty Bytes, the same as one without data.
  Bytes Read(const std::u16string &Name, const EFI_GUID &Guid) {
    Bytes Data;
    if (!Platform.P->ReadVariable(Name, Guid, Data)) Data.clear();
    return Data;
  }
  IScsiAttemptRecord Stored(int Index) {
    IScsiAttemptRecord Record{};
    Bytes Data = Read(AttemptName(Index), gEfiIScsiInitiatorNameProtocolGuid);
    // On a wrong size the test is marked failed and a zeroed record is returned, so the caller's
    // own checks still run on defined values.
    EXPECT_EQ(Data.size(), sizeof(Record));
    if (Data.size() == sizeof(Record)) memcpy(&Record, Data.data(), sizeof(Record));
    return Record;
  }
  // Size cuts the record or pads it with zeros to make a damaged variable. Index chooses the
  // variable's name; 0 takes the index inside the record, and another value lets the name and the
  // record disagree.
  void Store(const IScsiAttemptRecord &Record, size_t Size = sizeof(IScsiAttemptRecord), int Index = 0) {
    Bytes Data((const uint8_t *)&Record, (const uint8_t *)&Record + sizeof(Record));
    Data.resize(Size);
    ASSERT_EQ(Platform.P->WriteVariable(AttemptName(Index != 0 ? Index : Record.AttemptConfigIndex),
                                        gEfiIScsiInitiatorNameProtocolGuid, kIScsiVariableAttributes, Data),
              EFI_SUCCESS);
  }
  // One byte per attempt index, in the order in which the attempts are to be loaded.
  void Order(const Bytes &Indices) {
    ASSERT_EQ(Platform.P->WriteVariable(u"AttemptOrder", gIScsiConfigGuid, kIScsiVariableAttributes, Indices),
              EFI_SUCCESS);
  }
  // Writes the variable directly instead of going through gIScsiInitiatorName.Set, so the loading
  // tests do not depend on that interface.
  void Name() {
    std::string Name = "iqn.2026-01.org.zorn:host";
    Bytes Data(Name.begin(), Name.end());
    // The NUL is part of the stored data; without it the name is refused, as NothingToLoad shows.
    Data.push_back(0);
    ASSERT_EQ(Platform.P->WriteVariable(u"I_NAME", gEfiIScsiInitiatorNameProtocolGuid,
                                        kIScsiVariableAttributes, Data),
              EFI_SUCCESS);
  }
  // A configured attempt for the controller whose MAC text is Mac.
  IScsiAttemptRecord Configured(int Index, const char *Mac, UINT8 Mode = IScsiModeEnabled) {
    IScsiAttemptRecord Record;
    // The defaults fill the whole record first; setting the fields before this call would lose
    // them.
    IScsiDefaultAttempt((UINT8)Index, &Record);
    Record.InUse = TRUE;
    strcpy(Record.MacText, Mac);
    Record.SessionConfigData.Enabled = Mode;
    return Record;
  }
  // Registers the controller, makes it the active one and loads its attempts.
  EFI_STATUS Load(EFI_HANDLE Controller, std::vector<int> &Loaded) {
    // Loading works on the active controller, so both the index and the handle are set between
    // registration and the load. If registration fails, Loaded keeps its old content.
    UINT8 Index = 0;
    EFI_STATUS Status = IScsiAddNic(Controller, &Index);
    if (EFI_ERROR(Status)) return Status;
    mPrivate->ActiveNicIndex = Index;
    mPrivate->ActiveController = Controller;
    Status = IScsiLoadAttemptsForNic();
    Loaded.clear();
    // The list is read whatever Status says: a load can report EFI_NOT_FOUND and still leave a
    // disabled attempt in the list.
    for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
         Link = ListNext(&mPrivate->AttemptList, Link)) {
      // The cast from link to record holds only while the link is the record's first member.
      Loaded.push_back(reinterpret_cast<IScsiAttemptRecord *>(Link)->AttemptConfigIndex);
    }
    return Status;
  }
  // Built anew for each test, so variables stored by one test are not there for the next.
  TarnwickPlatform Platform;
};

TEST(AttemptRecord, MacTexts) {
  struct Case {
    Bytes Mac;
    UINT16 Vlan;
    EFI_STATUS Status;
    // Left empty where the text is not compared. The MAC's digits are upper case, those of the
    // VLAN lower case: 0xABC becomes a backslash and "0abc".
    std::string Text;
  } Cases[] = {
      {{0x02, 0x00, 0x5e, 0x10, 0xAB, 0x01}, 0, EFI_SUCCESS, "02:00:5E:10:AB:01"},
      {{0x02, 0x00, 0x5e, 0x10, 0xAB, 0x01}, 5, EFI_SUCCESS, "02:00:5E:10:AB:01\\0005"},
      {{0xFF}, 0xABC, EFI_SUCCESS, "FF\\0abc"},
      {Bytes(32, 0xA5), 0, EFI_SUCCESS, ""},  // 95 characters and the NUL: the field exactly
      {Bytes(32, 0xA5), 1, EFI_BUFFER_TOO_SMALL, ""},
  };
  for (const Case &C : Cases) {
    // Eight guard bytes follow the part the function is told about; they must still be '#' after
    // success and after EFI_BUFFER_TOO_SMALL alike.
    CHAR8 Field[kIScsiMacTextSize + 8];
    memset(Field, '#', sizeof(Field));
    EXPECT_EQ(IScsiFormatMacText(C.Mac.data(), C.Mac.size(), C.Vlan, Field, kIScsiMacTextSize), C.Status);
    for (size_t I = kIScsiMacTextSize; I < sizeof(Field); I++)
      ASSERT_EQ(Field[I], '#') << "written past the field";
    if (C.Status == EFI_SUCCESS && !C.Text.empty()) {
      EXPECT_EQ(std::string(Field), C.Text);
    }
    // 32 bytes take 64 digits and 31 colons, 95 characters. Any VLAN suffix would pass the end,
    // hence the failing case with VLAN 1.
    if (C.Mac.size() == 32 && C.Status == EFI_SUCCESS) {
      EXPECT_EQ(strlen(Field), 95u);
    }
  }
}

TEST_F(AttemptTest, InitiatorNames) {
  struct Case {
    std::string Name;
    UINTN Size;  // 0: the name and its NUL
    EFI_STATUS Status;
    // What Set leaves in Size: 225 is lowered to 224, the largest size accepted, and the other
    // cases keep the size they passed.
    UINTN SizeAfter;
  } Cases[] = {
      {"iqn.2026-01.org.zorn:a", 225, EFI_INVALID_PARAMETER, 224},
      {"IQN.1999-01.A.B:C", 0, EFI_SUCCESS, 18},
      {"eui.0123456789ABCDEF", 0, EFI_PROTOCOL_ERROR, 21},
      {"iqn.with space", 0, EFI_PROTOCOL_ERROR, 15},
      {"iqn", 0, EFI_PROTOCOL_ERROR, 4},
      {"iqn.unterminated", 16, EFI_PROTOCOL_ERROR, 16},  // no NUL within the size
  };
  for (const Case &C : Cases) {
    // Larger than the 225 bytes one case claims, so reading the claimed size stays inside the
    // buffer.
    CHAR8 Buffer[300] = {};
    memcpy(Buffer, C.Name.data(), C.Name.size());
    // "iqn.unterminated" has 16 characters, so a size of 16 ends just before the NUL that the
    // zeroed buffer does hold.
    UINTN Size = C.Size != 0 ? C.Size : C.Name.size() + 1;
    EXPECT_EQ(gIScsiInitiatorName.Set(&gIScsiInitiatorName, &Size, Buffer), C.Status) << C.Name;
    EXPECT_EQ(Size, C.SizeAfter) << C.Name;
  }
  CHAR8 Out[kIScsiNameMaxSize];
  UINTN Size = sizeof(Out);
  // The accepted name comes second in the table and the refused ones follow it, so this also
  // proves that a refused name does not replace the stored one. The name comes back in lower case.
  ASSERT_EQ(gIScsiInitiatorName.Get(&gIScsiInitiatorName, &Size, Out), EFI_SUCCESS);
  EXPECT_STREQ(Out, "iqn.1999-01.a.b:c");
  Size = 3;
  EXPECT_EQ(gIScsiInitiatorName.Get(&gIScsiInitiatorName, &Size, Out), EFI_BUFFER_TOO_SMALL);
  // The call that fails reports the size needed: 17 characters and the NUL.
  EXPECT_EQ(Size, 18u);
  EXPECT_EQ(gIScsiInitiatorName.Get(&gIScsiInitiatorName, nullptr, Out), EFI_INVALID_PARAMETER);
}

TEST_F(AttemptTest, SlotsAreCreatedOnceAndNeverOverwritten) {
  ASSERT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  // The list holds one byte per slot, and its length tells which slots exist.
  EXPECT_EQ(Read(u"InitialAttemptOrder", gIScsiConfigGuid), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int Index = 1; Index <= 8; Index++) {
    IScsiAttemptRecord R = Stored(Index);
    EXPECT_EQ(R.AttemptConfigIndex, Index);
    // A record of 1,049 bytes is packed, and gtest takes its arguments by reference; the cast
    // hands it a copy instead of a possibly misaligned field.
    EXPECT_EQ((int)R.SessionConfigData.TargetTcpPort, 3260);
    EXPECT_EQ((int)R.SessionConfigData.ConnectTimeout, 1000);
    EXPECT_EQ(R.AuthenticationType, IScsiAuthChap);
    EXPECT_EQ(R.AuthConfigData.CHAPType, IScsiChapOneWay);
    EXPECT_EQ(std::string(R.AttemptName), "Attempt " + std::to_string(Index));
    // InUse is FALSE in a default record, which makes it the mark for the steps below: TRUE means
    // the stored record was kept, FALSE that a default was written.
    EXPECT_FALSE(R.InUse);
  }
  // A configured slot survives the next load.
  Store(Configured(3, "02:00:00:00:00:01"));
  // With all eight slots listed, the second call has nothing to make.
  ASSERT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  EXPECT_TRUE(Stored(3).InUse);

  // A list cut short by an interrupted first load: the missing slots are made, the
  // named ones keep their records, and no index is listed twice.
  ASSERT_EQ(Platform.P->WriteVariable(u"InitialAttemptOrder", gIScsiConfigGuid, kIScsiVariableAttributes,
                                      {1, 2, 3}),
            EFI_SUCCESS);
  // Slots 4 to 8 still have their records although the list names just 1 to 3; the call has to add
  // them to the list without doubling any.
  ASSERT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  EXPECT_EQ(Read(u"InitialAttemptOrder", gIScsiConfigGuid), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(Stored(3).InUse);

  // The list lost altogether: sound records stay, a damaged slot gets the default.
  Platform.P->WriteVariable(u"InitialAttemptOrder", gIScsiConfigGuid, kIScsiVariableAttributes, {});
  // One byte short makes slot 5 damaged. Its InUse is TRUE in the bytes stored, so FALSE
  // afterwards can only come from a new default record.
  Store(Configured(5, "02:00:00:00:00:01"), sizeof(IScsiAttemptRecord) - 1);
  ASSERT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  EXPECT_EQ(Read(u"InitialAttemptOrder", gIScsiConfigGuid), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(Stored(3).InUse);
  EXPECT_FALSE(Stored(5).InUse);
}

// Covers which attempts belong to a controller, the order they get in the list and what a repeated
// load does with them.
TEST_F(AttemptTest, LoadsInAttemptOrder) {
  FakeNic Nic({0x02, 0, 0, 0, 0, 0x01});
  Name();
  ASSERT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  Store(Configured(1, "02:00:00:00:00:01"));
  Store(Configured(2, "02:00:00:00:00:01\\0005"));  // the same MAC on VLAN 5: another controller
  Store(Configured(3, "02:00:00:00:00:01"));
  Store(Configured(4, "02:00:00:00:00:01", IScsiModeDisabled));
  Order({3, 2, 1, 4});
  std::vector<int> Loaded;
  ASSERT_EQ(Load(Nic.Handle, Loaded), EFI_SUCCESS);
  // Attempt 2 is dropped because its MAC text names VLAN 5. Attempt 4 is disabled but belongs to
  // the controller, so it is loaded too.
  EXPECT_EQ(Loaded, (std::vector<int>{3, 1, 4}));
  // Counts the enabled attempts, 3 and 1; the disabled attempt 4 is in the list but not in this
  // number.
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 2);
  EXPECT_EQ(mPrivate->SinglePathRemaining, 2);
  EXPECT_EQ(std::string(mPrivate->InitiatorName), "iqn.2026-01.org.zorn:host");
  // A later start of the same controller keeps the records and their order.
  Order({1, 3});
  ASSERT_EQ(Load(Nic.Handle, Loaded), EFI_SUCCESS);
  // The list was 3, 1, 4. Moving each attempt of the new order to the end gives 3, 4, 1 and then
  // 4, 1, 3; attempt 4, no longer named, stays in the list.
  EXPECT_EQ(Loaded, (std::vector<int>{4, 1, 3}));

  // Forgetting the controller takes its attempts along, the disabled one included, and brings the
  // counts back to 0. A second call no longer finds it.
  ASSERT_EQ(IScsiForgetNic(Nic.Handle), EFI_SUCCESS);
  EXPECT_EQ(mPrivate->AttemptCount, 0);
  EXPECT_EQ(mPrivate->SinglePathAttemptCount, 0);
  EXPECT_EQ(mPrivate->NicCount, 0);
  EXPECT_EQ(IScsiForgetNic(Nic.Handle), EFI_NOT_FOUND);
}

// The conditions are met one at a time, so each load fails for a later reason than the one before;
// the order of the steps matters.
TEST_F(AttemptTest, NothingToLoad) {
  FakeNic Nic({0x02, 0, 0, 0, 0, 0x01});
  std::vector<int> Loaded;
  EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_NOT_FOUND) << "no AttemptOrder";
  Order({1});
  EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_NOT_FOUND) << "no initiator name";
  // Five bytes and no NUL.
  ASSERT_EQ(Platform.P->WriteVariable(u"I_NAME", gEfiIScsiInitiatorNameProtocolGuid, kIScsiVariableAttributes,
                                      {'i', 'q', 'n', '.', 'x'}),
            EFI_SUCCESS);
  EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_PROTOCOL_ERROR) << "an initiator name without its NUL";
  Name();
  Store(Configured(1, "02:00:00:00:00:01", IScsiModeDisabled));
  EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_NOT_FOUND) << "only a disabled attempt";
  // The disabled attempt is in the list even though the load reported that there was nothing to
  // connect.
  EXPECT_EQ(Loaded, (std::vector<int>{1}));
}

// Damaged variables are skipped with a message; the other attempts still load.
TEST_F(AttemptTest, DamagedAttemptsAreSkipped) {
  FakeNic Nic({0x02, 0, 0, 0, 0, 0x01});
  Name();
  struct Case {
    const char *Name;
    size_t Size;
    int StoredIndex;  // the index inside the record
    const char *Message;
  } Cases[] = {
      {"short record", sizeof(IScsiAttemptRecord) - 1, 2, "has 1048 bytes, not 1049: skipped"},
      {"long record", sizeof(IScsiAttemptRecord) + 16, 2, "has 1065 bytes, not 1049: skipped"},
      {"another index", sizeof(IScsiAttemptRecord), 5, "holds index 5: skipped"},
      {"empty", 0, 2, "has 0 bytes"},
  };
  for (const Case &C : Cases) {
    // Each case starts from newly initialised private data, before the controller is registered
    // again.
    IScsiPrivateInit(Platform.P->FirmwareHandle());
    Store(Configured(1, "02:00:00:00:00:01"));
    // The record carries StoredIndex but is stored under the name of attempt 2, which is how the
    // third case gets a name and an index that differ.
    IScsiAttemptRecord Bad = Configured(C.StoredIndex, "02:00:00:00:00:01");
    // Store would assert success, while here the result is left unchecked: writing no data deletes
    // a variable under UEFI's rules.
    if (C.Size == 0) {
      Platform.P->WriteVariable(AttemptName(2), gEfiIScsiInitiatorNameProtocolGuid, kIScsiVariableAttributes,
                                {});
    } else {
      Store(Bad, C.Size, 2);
    }
    // The damaged attempt is named first, so a load that gave up on it would never reach attempt
    // 1.
    Order({2, 1});
    std::vector<int> Loaded;
    EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Loaded, (std::vector<int>{1})) << C.Name;
    // For the empty variable just the loaded list is checked, not the log.
    if (C.Size != 0) {
      EXPECT_NE(Platform.P->DebugLog().find(C.Message), std::string::npos) << C.Name << "\n"
                                                                           << Platform.P->DebugLog();
    }
  }
}

// A record whose text fields have no NUL is read with each one ended inside its field.
TEST_F(AttemptTest, TextFieldsEndInsideTheirFields) {
  FakeNic Nic({0x02, 0, 0, 0, 0, 0x01});
  Name();
  IScsiAttemptRecord Record = Configured(1, "02:00:00:00:00:01");
  // Each field is filled to its last byte, so reading it as a string would run on into whatever
  // follows it in the record.
  memset(Record.SessionConfigData.TargetName, 'n', sizeof(Record.SessionConfigData.TargetName));
  memset(Record.AuthConfigData.CHAPName, 'c', sizeof(Record.AuthConfigData.CHAPName));
  memset(Record.AuthConfigData.CHAPSecret, 's', sizeof(Record.AuthConfigData.CHAPSecret));
  memset(Record.SessionConfigData.TargetUrl, 'u', sizeof(Record.SessionConfigData.TargetUrl));
  Store(Record);
  Order({1});
  std::vector<int> Loaded;
  ASSERT_EQ(Load(Nic.Handle, Loaded), EFI_SUCCESS);
  IScsiAttemptRecord *A = IScsiFindAttemptByIndex(1);
  ASSERT_NE(A, nullptr);
  // One less than the field: its last byte has become the NUL and the other characters are kept.
  EXPECT_EQ(strlen(A->SessionConfigData.TargetName), sizeof(A->SessionConfigData.TargetName) - 1);
  EXPECT_EQ(strlen(A->SessionConfigData.TargetUrl), sizeof(A->SessionConfigData.TargetUrl) - 1);
  EXPECT_EQ(strlen(A->AuthConfigData.CHAPName), sizeof(A->AuthConfigData.CHAPName) - 1);
  EXPECT_EQ(strlen(A->AuthConfigData.CHAPSecret), sizeof(A->AuthConfigData.CHAPSecret) - 1);
}

// A 32-byte address on a VLAN has no MAC text that fits the record: no attempt can be its own.
TEST_F(AttemptTest, ControllerWhoseMacTextDoesNotFit) {
  FakeNic Nic(Bytes(32, 0xA5), 7);
  Name();
  // The MAC text is left empty here and filled in below.
  IScsiAttemptRecord Record = Configured(1, "");
  CHAR8 Text[kIScsiMacTextSize];
  // Without a VLAN the text takes 96 bytes with its NUL and just fits; the suffix for VLAN 7 would
  // not.
  ASSERT_EQ(IScsiFormatMacText(Bytes(32, 0xA5).data(), 32, 0, Text, sizeof(Text)), EFI_SUCCESS);
  memcpy(Record.MacText, Text, sizeof(Text));  // the text without its VLAN part
  Store(Record);
  Order({1});
  std::vector<int> Loaded;
  // The stored text equals the controller's up to the VLAN part. Matching on a shortened text
  // would wrongly give this controller the attempt of the one without a VLAN.
  EXPECT_EQ(Load(Nic.Handle, Loaded), EFI_NOT_FOUND);
  EXPECT_TRUE(Loaded.empty());
  EXPECT_NE(Platform.P->DebugLog().find("does not fit: no attempts"), std::string::npos);
}

}  // namespace
