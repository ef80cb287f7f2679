// The form-building routines against the forms that Tools/HiiFormPackage.py generates
// from Setup.forms, on the host platform's HII database.
#include <HostDevices/HiiServices.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/HiiPackageWalk.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SorvaneHiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/FormBrowser2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"
#include "SetupForms.h"
#include "SetupStrings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only a base value: NextGuid changes Data1 for each list registered.
EFI_GUID ListGuid = {0x0A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// Serves as the target of the form-set gotos and as the second form set in the label update cases.
EFI_GUID OtherFormSetGuid = {0x6A7B8C9D, 0x0E1F, 0x4A2B, {0x9C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93}};

// Splits opcodes back to back (a test-side reader: each length from its header).
std::vector<Bytes> SplitOpCodes(const uint8_t *Data, size_t Size) {
  std::vector<Bytes> Out;
  size_t At = 0;
  while (At + 2 <= Size) {
    size_t Length = Data[At + 1] & 0x7F;
    // A length below 2 would not advance, and one past the end would read outside the data. Either
    // ends the split without an error, so callers see just the opcodes before it.
    if (Length < 2 || At + Length > Size) break;
    Out.emplace_back(Data + At, Data + At + Length);
    At += Length;
  }
  return Out;
}

Bytes Label(uint16_t Number) {
  // The length of 21 is the 2-byte header, the 16-byte GUID and 3 bytes of label data.
  Bytes L = {0x5F, 21};
  const uint8_t Guid[] = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                          0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
  L.insert(L.end(), Guid, Guid + 16);
  // The extend code 0 marks a label, and the number follows low byte first: 0x102 gives 00 02 01.
  L.insert(L.end(), {0, uint8_t(Number), uint8_t(Number >> 8)});
  return L;
}

// The forms package of the generated array (behind its UINT32 length).
const uint8_t *GeneratedPackage() {
  return SetupHiiForms + 4;
}

// The opcodes of the generated package, its header left out.
std::vector<Bytes> GeneratedOpCodes() {
  uint32_t Length = 0;
  std::memcpy(&Length, GeneratedPackage(), 4);
  // The upper byte of the header is the package type and is masked off. The remaining length
  // includes the 4 header bytes already skipped, hence the subtraction.
  return SplitOpCodes(GeneratedPackage() + 4, (Length & 0xFFFFFF) - 4);
}

// The opcodes strictly between two labels, the first pair of the whole package.
std::vector<Bytes> Between(const std::vector<Bytes> &Ops, uint16_t First, uint16_t Last) {
  std::vector<Bytes> Out;
  bool Inside = false;
  for (const Bytes &Op : Ops) {
    if (Op == Label(First)) {
      Inside = true;
    } else if (Op == Label(Last) && Inside) {
      // An end label counts only after a start label, so an earlier stray one is passed over, and
      // a later pair is not reached.
      return Out;
    } else if (Inside) {
      Out.push_back(Op);
    }
  }
  // Without a complete pair the result is empty, the same as for two labels side by side.
  return {};
}

// Each test runs on its own fake machine, boot services and HII database. SetUp connects the
// libraries to them, the helpers register package lists and read them back, and TearDown removes
// the lists and checks that no pool is left. Tests that add a list themselves must push its handle
// to Registered.
class HiiForms : public ::testing::Test {
 protected:
  void SetUp() override {
    EFI_HANDLE Handle = Services.NewHandle();
    Services.InstallProtocol(Handle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
    Services.InstallProtocol(Handle, gEfiHiiStringProtocolGuid, Hii.String());
    Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathUtilitiesProtocolGuid, &Paths.Utilities);
    // The library constructors are called by hand, since no UEFI loader runs them here, and after
    // the protocols they look up are installed.
    UefiHiiServicesLibConstructor(gImageHandle, gST);
    DevicePathLibConstructor(gImageHandle, gST);
  }
  void TearDown() override {
    // The lists go before the leak check below, so that memory held on their behalf is not
    // reported as leaked.
    for (EFI_HII_HANDLE Handle : Registered) Hii.Database()->RemovePackageList(Hii.Database(), Handle);
    // These library globals outlive the fixture, while the protocols behind them are its members.
    // Clearing them keeps a later test from using a destroyed object.
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    gHiiConfigRouting = nullptr;
    mDevicePathLibDevicePathUtilities = nullptr;
    // This makes freeing part of every test: a buffer or string that a test does not release fails
    // it here.
    EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool";
  }

  // A list GUID of its own for each list, as the database refuses a second list of one
  // GUID for one driver.
  EFI_GUID *NextGuid() {
    Guid = ListGuid;
    // The number of registered lists makes the GUID differ: the first list gets Data1 0x0A1B2C3E,
    // the second 0x0A1B2C3F. A handle missing from Registered would make the next list repeat its
    // GUID. The result points to one shared member that the next call overwrites.
    Guid.Data1 += static_cast<UINT32>(Registered.size()) + 1;
    return &Guid;
  }

  // Forms must begin with the 4-byte total length that precedes the package, as the generated
  // arrays do. The strings are the same for every list.
  EFI_HII_HANDLE Register(const UINT8 *Forms = SetupHiiForms) {
    EFI_HII_HANDLE Handle = HiiPackagesAdd(NextGuid(), nullptr, Forms, SetupHiiStrings, nullptr);
    EXPECT_NE(Handle, nullptr);
    Registered.push_back(Handle);
    return Handle;
  }

  // The exported list's forms package as opcodes.
  std::vector<Bytes> FormsOf(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    // Called with size 0 to learn how many bytes the list takes; the second call fills a buffer of
    // that size.
    Hii.Database()->ExportPackageLists(Hii.Database(), Handle, &Size, nullptr);
    Bytes List(Size);
    EXPECT_EQ(
        Hii.Database()->ExportPackageLists(Hii.Database(), Handle, &Size,
                                           reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
        EFI_SUCCESS);
    // Skips the list header, a 16-byte GUID and a 4-byte length, to reach the first package.
    size_t At = 20;
    while (At + 4 <= List.size()) {
      uint32_t Header = 0;
      std::memcpy(&Header, List.data() + At, 4);
      uint32_t Length = Header & 0xFFFFFF;
      // A length below the 4-byte header would keep the loop at the same place or wrap the
      // subtraction in the next line.
      if (Length < 4) break;
      if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) return SplitOpCodes(List.data() + At + 4, Length - 4);
      At += Length;
    }
    return {};
  }

  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeDevicePathProtocols Paths;
  // Must stay below Services, whose boot services it receives: members are built in this order and
  // destroyed in the reverse one.
  host_devices::HiiServices Hii{&Services.BootServices};
  std::vector<EFI_HII_HANDLE> Registered;
  EFI_GUID Guid{};
};

// Every creator against the generator's bytes for the same question: the creator table
// of Setup.forms form 1, in order.
TEST_F(HiiForms, CreatorsEmitTheGeneratorsBytes) {
  HiiOpCodeBuffer *Ops = HiiOpBufferNew();
  ASSERT_NE(Ops, nullptr);
  std::vector<std::pair<std::string, size_t>> Rows;  // name, opcodes it emitted
  auto Row = [&](const std::string &Name, const std::function<UINT8 *()> &Create) {
    // The opcodes are split again from Ops each time and no pointer is kept, because a creator may
    // have moved the buffer by growing it.
    std::vector<Bytes> Before = SplitOpCodes(Ops->Buffer, Ops->Position);
    EXPECT_NE(Create(), nullptr) << Name;
    // One row can emit several opcodes: a one-of with a single option adds three, namely the
    // one-of, the option and the end.
    Rows.push_back({Name, SplitOpCodes(Ops->Buffer, Ops->Position).size() - Before.size()});
  };
  auto OneOf = [&](EFI_QUESTION_ID Id, UINT16 Offset, UINT8 QuestionFlags, UINT8 Flags,
                   const std::vector<std::tuple<UINT8, UINT8, UINT64>> &Options) {
    // The options are built in a buffer of their own, as CreateOneOfOpCode expects. It copies them
    // into Ops, so releasing the buffer before returning does not affect At.
    HiiOpCodeBuffer *OptionOps = HiiOpBufferNew();
    for (auto [OptionFlags, Type, Value] : Options)
      CreateOneOfOptionOpCode(OptionOps, STR_OPTION, OptionFlags, Type, Value);
    UINT8 *At =
        CreateOneOfOpCode(Ops, Id, 0x1000, Offset, STR_PROMPT, STR_HELP, QuestionFlags, Flags, OptionOps);
    HiiOpBufferRelease(OptionOps);
    return At;
  };
  // The rows must follow the order of the questions in the generated form, since the comparison at
  // the end goes by index alone.
  Row("form goto",
      [&] { return CreateFormGotoOpCode(Ops, 2, STR_PROMPT, STR_HELP, EFI_IFR_FLAG_CALLBACK, 0x10); });
  Row("form-set goto without path (Sorvane)", [&] {
    return sorvane::CreateFormSetGotoOpCode(Ops, STR_PROMPT, STR_HELP, 0x11, &OtherFormSetGuid, 0);
  });
  Row("form-set goto with path (Sorvane)", [&] {
    return sorvane::CreateFormSetGotoOpCode(Ops, STR_PROMPT, STR_HELP, 0x12, &OtherFormSetGuid, STR_PATH);
  });
  Row("checkbox (Sorvane)", [&] {
    return sorvane::CreateCheckBoxOpCode(Ops, 0x13, 4, STR_PROMPT, STR_HELP, EFI_IFR_FLAG_CALLBACK,
                                         EFI_IFR_CHECKBOX_DEFAULT);
  });
  Row("subtitle (Sorvane)", [&] { return sorvane::CreateSubtitleOpCode(Ops, STR_PROMPT, 0); });
  Row("action (Sorvane)", [&] { return sorvane::CreateActionOpCode(Ops, 0x14, STR_PROMPT, STR_HELP); });
  Row("one-of width 1", [&] { return OneOf(0x15, 8, 0, 0, {{0x10, 0, 0x7F}}); });
  Row("one-of width 2", [&] { return OneOf(0x16, 10, EFI_IFR_FLAG_RESET_REQUIRED, 1, {{0x20, 1, 0x1234}}); });
  Row("one-of width 4", [&] { return OneOf(0x17, 12, 0, 2, {{0, 2, 0x12345678}}); });
  Row("one-of width 8", [&] { return OneOf(0x18, 16, 0, 3, {{0x30, 3, 0x1122334455667788}}); });
  Row("options of the other types", [&] {
    // The values fill the widths of types 4 to 7: one byte, three bytes, four bytes and two bytes,
    // the last being a string id. The one-of's own width is 1 here, so option widths do not depend
    // on it.
    return OneOf(0x19, 24, 0, 0, {{0, 4, 1}, {0, 5, 0x3B1E0C}, {0, 6, 0x0C1F07E8}, {0, 7, STR_OPTION}});
  });
  Row("label", [&] { return IfrGuidLabelOpCode(Ops, 0x102); });
  Row("extension GUID (class)", [&] {
    UINT8 *At = HiiOpExtensionGuid(Ops);
    if (At != nullptr) {
      // Bytes 18 to 20 are the three that HiiOpExtensionGuid leaves to its caller: first the
      // extend code, then the class as a 16-bit value, low byte first.
      At[18] = EFI_IFR_EXTEND_OP_CLASS;
      At[19] = 7;
      At[20] = 0;
    }
    return At;
  });
  Row("string", [&] {
    return CreateStringOpCode(Ops, 0x1A, 0x1000, 32, STR_PROMPT, STR_HELP, EFI_IFR_FLAG_CALLBACK, 0, 2, 20);
  });
  Row("numeric 8-bit",
      [&] { return CreateNumericOpCode(Ops, 0x1B, 0x1000, 72, STR_PROMPT, STR_HELP, 0, 0, 0, 0, 0); });
  // The boot maintenance page's time-out: a 20-byte numeric opcode.
  Row("numeric 16-bit, decimal", [&] {
    // Flags 0x11 carry the width in their low two bits, 01 for two bytes, and the decimal display
    // in 0x10.
    return CreateNumericOpCode(Ops, 0x1012, 0x1000, 0, STR_AUTO_BOOT, STR_AUTO_BOOT_HELP,
                               EFI_IFR_FLAG_CALLBACK, 0x11, 0, 0xFFFF, 0);
  });
  Row("numeric 32-bit, hexadecimal", [&] {
    // The low bits of 0x22 are 10, so each value takes four bytes and the opcode 14 + 3 * 4 = 26.
    return CreateNumericOpCode(Ops, 0x1C, 0x1000, 76, STR_PROMPT, STR_HELP, 0, 0x22, 1, 0x10000, 16);
  });
  Row("numeric 64-bit", [&] {
    // The maximum needs six bytes and is stored in eight, so this row also covers the zero upper
    // bytes of a wide value.
    return CreateNumericOpCode(Ops, 0x1D, 0x1000, 80, STR_PROMPT, STR_HELP, 0, 3, 2, 0xFFFFFFFFFFFF, 2);
  });

  std::vector<Bytes> Created = SplitOpCodes(Ops->Buffer, Ops->Position);
  // Labels 0x100 and 0x101 enclose the creator table in the generated form and are not part of the
  // result.
  std::vector<Bytes> Generated = Between(GeneratedOpCodes(), 0x100, 0x101);
  // A fatal check, because the loop below uses one index for both vectors.
  ASSERT_EQ(Created.size(), Generated.size());
  size_t Index = 0;
  for (auto &[Name, Count] : Rows) {
    for (size_t I = 0; I < Count; I++, Index++) {
      EXPECT_EQ(Created[Index], Generated[Index]) << Name << ", opcode " << I;
    }
  }
  // The lengths the table fixes.
  EXPECT_EQ(Created[0].size(), 15u);
  EXPECT_EQ(Created[1].size(), 33u);
  // Two bytes more than the goto before it, which is the device path string id.
  EXPECT_EQ(Created[2].size(), 35u);
  // The six rows before the first one-of emit one opcode each, so it has index 6. Each one-of with
  // one option takes three places, hence the steps to 9, 12 and 15.
  EXPECT_EQ(Created[6].size(), 17u);   // one-of, width 1
  EXPECT_EQ(Created[9].size(), 20u);   // one-of, width 2
  EXPECT_EQ(Created[12].size(), 26u);  // one-of, width 4
  EXPECT_EQ(Created[15].size(), 38u);  // one-of, width 8
  // Counted from the end: each of the last three rows emits one opcode, so this is the 16-bit
  // numeric.
  EXPECT_EQ(Created[Created.size() - 3].size(), 20u);
  // The top bit of the length byte is the scope flag, and a numeric without nested opcodes must
  // leave it clear.
  EXPECT_EQ(Created[Created.size() - 3][1] & 0x80, 0);
  HiiOpBufferRelease(Ops);
}

TEST_F(HiiForms, BufferGrowsByTheRequestPlus512AndRefusesOverlongOpcodes) {
  HiiOpCodeBuffer *Ops = HiiOpBufferNew();
  ASSERT_NE(Ops, nullptr);
  EXPECT_EQ(Ops->BufferSize, 512u);
  EXPECT_EQ(Ops->Position, 0u);
  // 500 bytes fit into the initial 512, so the size stays as it is.
  ASSERT_NE(HiiOpBufferReserve(Ops, 500), nullptr);
  EXPECT_EQ(Ops->BufferSize, 512u);
  // Only 12 bytes are free now, so a request for 20 makes the buffer grow to 512 + 20 + 512 =
  // 1044.
  ASSERT_NE(HiiOpBufferReserve(Ops, 20), nullptr);
  EXPECT_EQ(Ops->BufferSize, 512u + 20 + 512);
  EXPECT_EQ(Ops->Position, 520u);

  // An opcode longer than 0x7F bytes is an assertion and leaves the buffer as it was.
  UINT8 Template[0x80] = {};
  // 0x70 + 0x10 = 0x80 is one more than the seven length bits can hold. The refusal comes before
  // anything is reserved, so the position does not move.
  EXPECT_EQ(HiiOpAppendExt(Ops, Template, EFI_IFR_GUID_OP, 0x70, 0x10, 0), nullptr);
  EXPECT_EQ(Ops->Position, 520u);
  // The fake machine records failed assertions and lets execution go on, so both the assertion and
  // the null result can be checked.
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("(OpCodeSize + ExtensionSize) <= 0x7F"), std::string::npos);

  // A failed growth is an assertion; the opcodes already there stay.
  Machine.Assertions.clear();
  // Marks the first byte to show that the failed growth leaves the contents in place.
  Ops->Buffer[0] = 0xAB;
  Services.FailAllocationsAfter = 0;
  // 1044 - 520 = 524 bytes are free, so 600 needs a reallocation, which the line before makes
  // fail. Setting the counter back to -1 lets allocations succeed again.
  EXPECT_EQ(HiiOpBufferReserve(Ops, 600), nullptr);
  Services.FailAllocationsAfter = -1;
  EXPECT_EQ(Ops->Position, 520u);
  EXPECT_EQ(Ops->Buffer[0], 0xAB);
  EXPECT_EQ(Machine.Assertions.size(), 1u);

  // A buffer appended to itself doubles.
  HiiOpBufferRelease(Ops);
  Ops = HiiOpBufferNew();
  IfrGuidLabelOpCode(Ops, 1);
  IfrGuidLabelOpCode(Ops, 2);
  // HiiOpAppendRaw reads the source's size before it reserves. Taken afterwards, the size would
  // include the new room: 84 bytes instead of the 42 that the two labels take.
  ASSERT_NE(HiiOpAppendRaw(Ops, Ops), nullptr);
  EXPECT_EQ(SplitOpCodes(Ops->Buffer, Ops->Position),
            (std::vector<Bytes>{Label(1), Label(2), Label(1), Label(2)}));

  Machine.Assertions.clear();
  HiiOpBufferRelease(nullptr);
  EXPECT_EQ(CreateOneOfOpCode(Ops, 1, 0, 0, 0, 0, 0, 0, nullptr), nullptr);
  // One assertion comes from releasing null and one from the missing options buffer, in that
  // order. Their texts show NULL as the host's macro expands it.
  ASSERT_EQ(Machine.Assertions.size(), 2u);
  EXPECT_NE(Machine.Assertions[0].find("OpCodeHandle != ((void *) 0)"), std::string::npos);
  EXPECT_NE(Machine.Assertions[1].find("OptionsOpCodeHandle != ((void *) 0)"), std::string::npos);
  HiiOpBufferRelease(Ops);
}

// One form to update and what must come of it. The form set and form id select the target, and
// LinesBetween matters only where success is expected.
struct LabelCase {
  const char *Name;
  const EFI_GUID *FormSet;
  EFI_FORM_ID Form;
  bool WithNewContent;
  EFI_STATUS Expected;
  // The form's opcodes between its first start label and the next end label, after.
  size_t LinesBetween;
};

// A text opcode of the new content, and what each case finds between the anchors.
Bytes NewText() {
  // Eight bytes: the header, then the prompt, help and second text ids of two bytes each. Only the
  // low byte of STR_PROMPT is stored, so the id must stay below 256.
  return {EFI_IFR_TEXT_OP, 8, uint8_t(STR_PROMPT), 0, 0, 0, 0, 0};
}

TEST_F(HiiForms, LabelUpdateReplacesOnlyTheFirstPairOfTheChosenForm) {
  const LabelCase Cases[] = {
      {"new content between the anchors", &SetupFormSetGuid, MainForm, true, EFI_SUCCESS, 1},
      {"a start buffer with only its label removes everything", &SetupFormSetGuid, MainForm, false,
       EFI_SUCCESS, 0},
      {"start anchor without an end anchor", &SetupFormSetGuid, 2, true, EFI_NOT_FOUND, 0},
      {"two anchor pairs: the first is replaced", &SetupFormSetGuid, 3, true, EFI_SUCCESS, 1},
      {"the same labels in another form set", &OtherFormSetGuid, MainForm, true, EFI_SUCCESS, 1},
      {"a form id that no form has", &SetupFormSetGuid, 9, true, EFI_NOT_FOUND, 0},
  };
  for (const LabelCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case registers a fresh list, so a change made by one case is not seen by the next. The
    // lists stay in the database until TearDown.
    EFI_HII_HANDLE Handle = Register();
    std::vector<Bytes> Before = FormsOf(Handle);
    HiiOpCodeBuffer *Start = HiiOpBufferNew();
    HiiOpCodeBuffer *End = HiiOpBufferNew();
    // The start buffer holds the label to find, followed by the new content. The end buffer holds
    // only its label.
    IfrGuidLabelOpCode(Start, StartLabel);
    if (C.WithNewContent) {
      Bytes Text = NewText();
      // The append writes type and length into the template it is given, so it gets a writable
      // local. The bytes written equal those already there, and NewText can still be compared with
      // the result.
      HiiOpAppend(Start, Text.data(), EFI_IFR_TEXT_OP, Text.size());
    }
    IfrGuidLabelOpCode(End, EndLabel);
    EXPECT_EQ(HiiFormLabelUpdate(Handle, C.FormSet, C.Form, Start, End), C.Expected);
    HiiOpBufferRelease(Start);
    HiiOpBufferRelease(End);

    std::vector<Bytes> After = FormsOf(Handle);
    if (C.Expected != EFI_SUCCESS) {
      // A failed update has to leave the form exactly as it was.
      EXPECT_EQ(After, Before);
      continue;
    }
    // Exactly one pair changed: the new form differs from the old only there.
    size_t Old = Before.size();
    size_t Removed = 1;  // every anchor pair of Setup.forms holds one old text line
    // One old line goes and LinesBetween new ones come: the count stays the same with new content
    // and drops by one without.
    EXPECT_EQ(After.size(), Old - Removed + C.LinesBetween);
    size_t Changed = 0;
    // Walks the old and new opcodes in step. A replaced line differs once and the walk stays
    // aligned; a removed line needs the extra step below to realign.
    for (size_t I = 0, J = 0; I < Before.size() && J < After.size(); I++, J++) {
      if (Before[I] != After[J]) {
        Changed++;
        if (C.LinesBetween == 1) {
          EXPECT_EQ(After[J], NewText());
          EXPECT_EQ(Before[I][0], EFI_IFR_TEXT_OP);
        } else {
          // With the old line skipped, the opcode after it must equal the current new one. Without
          // this step everything behind the removal would count as changed.
          I++;  // the old line is gone
          EXPECT_EQ(Before[I], After[J]);
        }
      }
    }
    EXPECT_EQ(Changed, 1u);
  }
}

TEST_F(HiiForms, LabelUpdateLeavesMalformedPackagesAlone) {
  // Forms packages whose opcodes lie about their lengths: each ends the walk, the form
  // stays as it was and the answer is EFI_NOT_FOUND.
  Bytes Good(SetupHiiForms, SetupHiiForms + SetupHiiFormsSize);
  std::vector<Bytes> Ops = GeneratedOpCodes();
  // Where the final opcode starts in the whole array, the 4-byte length prefix included, so the
  // cases can patch its length byte at LastOffset + 1.
  size_t LastOffset = SetupHiiFormsSize - Ops.back().size();
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Break;
  } Cases[] = {
      {"an opcode of length 0 (it would loop)", [&](Bytes &B) { B[LastOffset + 1] = 0; }},
      {"an opcode of length 1", [&](Bytes &B) { B[LastOffset + 1] = 1; }},
      {"the last opcode runs past its package", [&](Bytes &B) { B[LastOffset + 1] = 0x7F; }},
      {"the package ends inside an opcode header",
       [&](Bytes &B) {
         // The final END opcode loses its second byte; both lengths say so.
         B.pop_back();
         uint32_t Total = uint32_t(B.size()), Header = 0;
         // The prefix counts itself, so it is simply the array's new size.
         std::memcpy(B.data(), &Total, 4);
         std::memcpy(&Header, B.data() + 4, 4);
         // The length occupies the low 24 bits and is greater than zero, so subtracting 1 does not
         // borrow from the type byte.
         Header -= 1;
         std::memcpy(B.data() + 4, &Header, 4);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Bad = Good;
    // Works on a copy, so each case starts from the intact array and carries one defect only.
    C.Break(Bad);
    EFI_HII_HANDLE Handle = Register(Bad.data());
    // The split stops at the malformed opcode, so this comparison covers the opcodes in front of
    // it.
    std::vector<Bytes> Before = FormsOf(Handle);
    HiiOpCodeBuffer *Start = HiiOpBufferNew();
    HiiOpCodeBuffer *End = HiiOpBufferNew();
    IfrGuidLabelOpCode(Start, StartLabel);
    IfrGuidLabelOpCode(End, EndLabel);
    EXPECT_EQ(HiiFormLabelUpdate(Handle, &SetupFormSetGuid, MainForm, Start, End), EFI_NOT_FOUND);
    EXPECT_EQ(FormsOf(Handle), Before);
    HiiOpBufferRelease(Start);
    HiiOpBufferRelease(End);
  }
}

TEST_F(HiiForms, FormSetOpCodesAndTheirClassGuids) {
  EFI_HII_HANDLE Handle = Register();
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  // The opcodes come back in a pool buffer that the caller frees, as done below.
  ASSERT_EQ(HiiFormSetOpCodes(Handle, &Buffer, &Size), EFI_SUCCESS);
  // One forms package: its first form set only.
  ASSERT_EQ(Size, 23u + 16);
  // The size checked above is the 23 fixed bytes of a form-set opcode plus one 16-byte class GUID,
  // so the result stops before the form set's first form.
  EXPECT_EQ(Buffer[0], EFI_IFR_FORM_SET_OP);
  EXPECT_EQ(std::memcmp(Buffer + 2, &SetupFormSetGuid, 16), 0);
  EXPECT_EQ(HiiFormSetClassGuidCount(Buffer), 1u);
  EXPECT_TRUE(HiiFormSetHasClassGuid(Buffer, &gEfiHiiPlatformSetupFormsetGuid));
  EXPECT_FALSE(HiiFormSetHasClassGuid(Buffer, &gEfiHiiDriverHealthFormsetGuid));
  PoolFree(Buffer);

  // The count in the flags is capped by what the opcode's length holds.
  struct {
    uint8_t Length;
    uint8_t Flags;
    UINTN Count;
  } Counts[] = {{23, 3, 0}, {22, 1, 0}, {39, 3, 1}, {55, 3, 2}, {71, 3, 3}, {71, 1, 1}, {0x7F, 3, 3}};
  // The expected count is the smaller of the flags' low two bits and the whole GUIDs behind the 23
  // fixed bytes. Length 39 with flags 3 holds (39 - 23) / 16 = 1, while length 0x7F has room for
  // six and is held to 3 by the flags.
  for (auto C : Counts) {
    Bytes Op(0x80, 0xEE);
    Op[0] = EFI_IFR_FORM_SET_OP;
    // The scope bit is set in every case, so a reader that forgets to mask it would see a length
    // too large by 0x80.
    Op[1] = C.Length | 0x80;
    Op[22] = C.Flags;
    EXPECT_EQ(HiiFormSetClassGuidCount(Op.data()), C.Count) << int(C.Length) << "/" << int(C.Flags);
    EFI_GUID Guid;
    // Valid indexes end at Count - 1, so asking for index Count must be refused.
    EXPECT_EQ(HiiFormSetClassGuidAt(Op.data(), C.Count, &Guid), FALSE);
  }

  // A handle the database does not know is an answer, not an internal error.
  Machine.Assertions.clear();
  // The value is no handle of the database; it is only to be compared, not followed.
  EXPECT_EQ(HiiFormSetOpCodes(reinterpret_cast<EFI_HII_HANDLE>(0x1234), &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_TRUE(Machine.Assertions.empty());

  // A list without forms has none.
  EFI_HII_HANDLE StringsOnly = HiiPackagesAdd(NextGuid(), nullptr, SetupHiiStrings, nullptr);
  Registered.push_back(StringsOnly);
  EXPECT_EQ(HiiFormSetOpCodes(StringsOnly, &Buffer, &Size), EFI_NOT_FOUND);
  // Buffer still held the address freed earlier, so null here shows that a failing call resets the
  // output pointer.
  EXPECT_EQ(Buffer, nullptr);

  EFI_HII_HANDLE *Handles = HiiHandleList();
  ASSERT_NE(Handles, nullptr);
  // The handles come in the order of registration and end with a null entry. The array is a pool
  // allocation of its own.
  EXPECT_EQ(Handles[0], Handle);
  EXPECT_EQ(Handles[1], StringsOnly);
  EXPECT_EQ(Handles[2], nullptr);
  PoolFree(Handles);
}

TEST_F(HiiForms, HiiHandleListIsNullForAnEmptyDatabase) {
  // The fixture registers nothing by itself, so the database is still empty here and no array is
  // allocated.
  EXPECT_EQ(HiiHandleList(), nullptr);
}

std::u16string Text(EFI_HII_HANDLE Handle, const char *Language, EFI_STRING_ID Id) {
  UINTN Size = 0;
  // A null buffer with size 0 asks only for the size. Any other answer, such as that for an
  // unknown id or language, becomes a marker text the tests can compare with.
  if (gHiiString->GetString(gHiiString, Language, Handle, Id, nullptr, &Size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return u"<none>";
  }
  std::u16string Out(Size / 2, u'\0');
  gHiiString->GetString(gHiiString, Language, Handle, Id, Out.data(), &Size, nullptr);
  // Size counts bytes and includes the terminator. Returning through c_str() cuts the text at the
  // terminator, so it compares equal to a plain literal.
  return Out.c_str();
}

// A string package of one language holding one string (id 1).
Bytes StringPackage(const std::string &Language, const std::u16string &Text) {
  // The fixed part of a string package header is 46 bytes: three 4-byte fields, sixteen 2-byte
  // language windows and the 2-byte language name id. The language text follows, so with "en-US"
  // the header comes to 46 + 5 + 1 = 52.
  Bytes P(46, 0);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  uint32_t HeaderSize = uint32_t(P.size());
  // The header size and the offset of the string blocks are the same number, because the blocks
  // start right behind the header.
  std::memcpy(P.data() + 4, &HeaderSize, 4);
  std::memcpy(P.data() + 8, &HeaderSize, 4);
  P.push_back(EFI_HII_SIBT_STRING_UCS2);
  for (char16_t C : Text) P.insert(P.end(), {uint8_t(C), uint8_t(C >> 8)});
  // The two zero bytes terminate the UCS-2 string, and the end block closes the package.
  P.insert(P.end(), {0, 0, EFI_HII_SIBT_END});
  // The total length goes into the low 24 bits and the package type into the top byte, so this has
  // to wait until all bytes are in.
  uint32_t Header = uint32_t(P.size()) | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(P.data(), &Header, 4);
  return P;
}

TEST_F(HiiForms, StringStoreSkipsKeywordLanguagesAndSharesOneId) {
  // Leaves room for the 4-byte total length, which is filled in once the packages have been added.
  Bytes Array = {0, 0, 0, 0};
  for (const auto &P :
       {StringPackage("en-US", u"one"), StringPackage("x-UEFI-ns", u"key"), StringPackage("fr-FR", u"un")}) {
    Array.insert(Array.end(), P.begin(), P.end());
  }
  uint32_t Total = uint32_t(Array.size());
  std::memcpy(Array.data(), &Total, 4);
  EFI_HII_HANDLE Handle = HiiPackagesAdd(NextGuid(), nullptr, Array.data(), nullptr);
  ASSERT_NE(Handle, nullptr);
  Registered.push_back(Handle);

  EXPECT_EQ(HiiStringStore(Handle, 1, u"changed"), 1);
  EXPECT_EQ(Text(Handle, "en-US", 1), u"changed");
  EXPECT_EQ(Text(Handle, "fr-FR", 1), u"changed");
  // The keyword language stands between the other two in the array, so this also shows that
  // skipping it does not end the loop early.
  EXPECT_EQ(Text(Handle, "x-UEFI-ns", 1), u"key");

  EFI_STRING_ID New = HiiStringStore(Handle, 0, u"fresh");
  // Id 1 is taken, so the first language creates id 2, and the same id is then set in the next
  // language.
  EXPECT_EQ(New, 2);
  EXPECT_EQ(Text(Handle, "en-US", New), u"fresh");
  EXPECT_EQ(Text(Handle, "fr-FR", New), u"fresh");

  // Only keyword languages: nothing is stored.
  Bytes Keywords = StringPackage("x-UEFI-ns", u"key");
  Keywords.insert(Keywords.begin(), 4, 0);
  Total = uint32_t(Keywords.size());
  std::memcpy(Keywords.data(), &Total, 4);
  EFI_HII_HANDLE KeywordsOnly = HiiPackagesAdd(NextGuid(), nullptr, Keywords.data(), nullptr);
  Registered.push_back(KeywordsOnly);
  EXPECT_EQ(HiiStringStore(KeywordsOnly, 0, u"fresh"), 0);
  // An existing id makes no difference: HiiStringStore returns the id only after it has stored the
  // string in at least one language.
  EXPECT_EQ(HiiStringStore(KeywordsOnly, 1, u"fresh"), 0);
  EXPECT_EQ(Text(KeywordsOnly, "x-UEFI-ns", 1), u"key");
  EXPECT_EQ(Text(KeywordsOnly, "x-UEFI-ns", 2), u"<none>");

  // A replacement of an id the list lacks fails.
  EXPECT_EQ(HiiStringStore(Handle, 40, u"nowhere"), 0);
}

// Frees the pool string after copying it, which keeps the leak check in TearDown satisfied. The
// marker text tells a null result from an empty string.
std::u16string Take(CHAR16 *Text) {
  std::u16string Out = Text == nullptr ? u"<null>" : std::u16string(Text);
  if (Text != nullptr) PoolFree(Text);
  return Out;
}

TEST_F(HiiForms, ConfigHeadersAreLowerCaseHexAfterEachEquals) {
  EXPECT_EQ(Take(sorvane::BuildConfigHeader(nullptr)),
            u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d0044006100740061&PATH=");
  EFI_GUID Guid = {0x4B47D616, 0xA8D6, 0x4552, {0x9D, 0x44, 0xCC, 0xAD, 0x2E, 0x0F, 0x4C, 0xF9}};
  // The GUID is printed in memory order, so its first three fields appear with their bytes
  // reversed: 0x4B47D616 becomes 16d6474b. The name takes four digits per character, high digits
  // first: "AZ" gives 0041005a.
  EXPECT_EQ(Take(BuildConfigHeader(&Guid, u"AZ", nullptr)),
            u"GUID=16d6474bd6a852459d44ccad2e0f4cf9&NAME=0041005a&PATH=");

  // A driver handle gives its device path, end node included.
  EFI_HANDLE Driver = Services.NewHandle();
  // A node of type 1, subtype 1 with two data bytes has length 6 and prints as 010106000a1f. The
  // end node adds 7fff0400.
  Bytes Path = zorn_test::DevicePathBuilder().Node(0x01, 0x01, {0x0A, 0x1F}).Build();
  Services.InstallProtocol(Driver, gEfiDevicePathProtocolGuid, Path.data());
  EXPECT_EQ(Take(BuildConfigHeader(&Guid, u"", Driver)),
            u"GUID=16d6474bd6a852459d44ccad2e0f4cf9&NAME=&PATH=010106000a1f7fff0400");
  // A handle without a device path gives none.
  EXPECT_EQ(Take(BuildConfigHeader(&Guid, u"", Services.NewHandle())), u"<null>");
}

TEST_F(HiiForms, ConfigHeaderMatchesComparesGuidAndNameOnly) {
  // The first two rows differ in what follows PATH= and both match, but a header without PATH=
  // does not. The comparison is case-sensitive, so upper-case GUID digits fail, as does a name one
  // character short.
  struct {
    const char16_t *Header;
    bool Matches;
  } Cases[] = {
      {u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d0044006100740061&PATH=0101", true},
      {u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d0044006100740061&PATH=&OFFSET=0", true},
      {u"GUID=C7372264D4352D47836512E0CCF27A22&NAME=0042006d006d0044006100740061&PATH=", false},
      {u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d004400610074&PATH=", false},
      {u"GUID=c7372264d4352d47836512e0ccf27a23&NAME=0042006d006d0044006100740061&PATH=", false},
      {u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d0044006100740061", false},
      {u"NAME=0042006d006d0044006100740061&PATH=", false},
      {u"", false},
  };
  for (auto C : Cases) {
    EXPECT_EQ(sorvane::ConfigHeaderMatches((const CHAR16 *)C.Header), C.Matches)
        << std::string(C.Header, C.Header + std::char_traits<char16_t>::length(C.Header));
  }
  // The element runs from "B=" to the next "&", and the text around it is ignored. An element
  // without its closing "&" does not count as equal, nor do two strings that lack "B=" altogether.
  struct {
    const char16_t *First, *Second;
    bool Equal;
  } Elements[] = {
      {u"A=1&B=22&C", u"X&B=22&D", true}, {u"A&B=22&C", u"A&B=23&C", false}, {u"B=&C", u"B=&D", true},
      {u"B=2&", u"B=22&", false},         {u"B=2", u"B=2&", false},          {u"A=1&", u"B=1&", false},
      {u"B=ab&", u"B=AB&", false},
  };
  for (auto E : Elements) {
    EXPECT_EQ(ConfigElementsEqual((const CHAR16 *)E.First, (const CHAR16 *)E.Second, u"B=", u"&"), E.Equal)
        << std::string(E.First, E.First + std::char_traits<char16_t>::length(E.First));
  }
}

// A form browser that keeps one varstore's uncommitted text.
struct BrowserFake {
  EFI_FORM_BROWSER2_PROTOCOL Protocol{nullptr, Callback};
  std::u16string Data;
  EFI_STATUS FirstStatus = EFI_BUFFER_TOO_SMALL;
  std::vector<UINTN> Sizes;
  const EFI_GUID *LastGuid = nullptr;
  std::u16string LastName;
  // The callback is static and finds the fake through this pointer, so it must be set before the
  // protocol is first called.
  static BrowserFake *Current;

  static EFI_STATUS EFIAPI Callback(CONST EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results,
                                    BOOLEAN Retrieve, CONST EFI_GUID *Guid, CONST CHAR16 *Name) {
    BrowserFake &B = *Current;
    // The incoming size is recorded before it is overwritten, so a test can see each request as
    // the library made it.
    B.Sizes.push_back(*Size);
    B.LastGuid = Guid;
    B.LastName = Name != nullptr ? std::u16string(Name) : u"<none>";
    if (!Retrieve) {
      // On a write, Results is the caller's input text, which replaces the stored copy.
      B.Data = Results;
      return EFI_SUCCESS;
    }
    UINTN Needed = (B.Data.size() + 1) * sizeof(CHAR16);
    // The needed size is reported with FirstStatus, which a test can set to a refusal. Empty data
    // answers EFI_SUCCESS even though nothing is copied.
    if (*Size < Needed) {
      *Size = Needed;
      return B.Data.empty() ? EFI_SUCCESS : B.FirstStatus;
    }
    std::memcpy(Results, B.Data.c_str(), Needed);
    *Size = Needed;
    return EFI_SUCCESS;
  }
};
BrowserFake *BrowserFake::Current = nullptr;

TEST_F(HiiForms, BrowserDataAccessReadsAndWritesTheUncommittedCopy) {
  // The library keeps the browser it located, so one fake serves the whole run.
  static BrowserFake Browser;
  BrowserFake::Current = &Browser;
  // Resets the contents but keeps the object at its address, which matters because the library may
  // still hold a pointer to its protocol.
  Browser = BrowserFake();
  EXPECT_EQ(Take(sorvane::BrowserDataAccess(nullptr)), u"<null>");  // no browser yet
  Services.InstallProtocol(Services.NewHandle(), gEfiFormBrowser2ProtocolGuid, &Browser.Protocol);

  Browser.Data = u"&OFFSET=0&WIDTH=2&VALUE=0005";
  EXPECT_EQ(Take(sorvane::BrowserDataAccess(nullptr)), u"&OFFSET=0&WIDTH=2&VALUE=0005");
  // The first call asks for the size and the second reads the text: 28 characters and a terminator
  // make 29 * 2 = 58 bytes.
  EXPECT_EQ(Browser.Sizes, (std::vector<UINTN>{0, 58}));
  EXPECT_EQ(Browser.LastName, u"BmmData");

  const CHAR16 *Update = u"&OFFSET=0&WIDTH=2&VALUE=0009";
  // A write returns the pointer passed in, not a new allocation, so the result must not go through
  // Take, which would free a string literal.
  EXPECT_EQ(sorvane::BrowserDataAccess(Update), Update);
  EXPECT_EQ(Browser.Data, u"&OFFSET=0&WIDTH=2&VALUE=0009");

  // No data: an empty text; a refusal: null; no GUID and no name: the current varstore.
  Browser.Data.clear();
  EXPECT_EQ(Take(BrowserDataAccess(nullptr, nullptr, nullptr)), u"");
  EXPECT_EQ(Browser.LastGuid, nullptr);
  EXPECT_EQ(Browser.LastName, u"<none>");
  Browser.Data = u"&X";
  // With data present, the size query now fails with a status other than EFI_BUFFER_TOO_SMALL, and
  // the reader must give up and return null.
  Browser.FirstStatus = EFI_NOT_FOUND;
  EXPECT_EQ(Take(BrowserDataAccess(nullptr, nullptr, nullptr)), u"<null>");
}

}  // namespace
