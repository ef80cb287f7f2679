#include <gtest/gtest.h>

#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "ShellInfo.h"
#include "ShellManParser.h"

namespace {

// The help page fixture, as a ".man" file would hold it.
const char *const kLsPage =
    "  .TH ls 0 \"Lists a directory.\"\r\n"
    "text before the first section\r\n"
    ".SH NAME\r\n"
    "ls - lists a directory\r\n"
    "# a comment line\r\n"
    ".SH SYNOPSIS\r\n"
    "ls [-r] [-a[attrib]] [-sfo] [file]\r\n"
    ".SH SYNOPSIS2\r\n"
    "second synopsis\r\n"
    ".SH OPTIONS\r\n"
    "  -r  recursive\r\n"
    ".TH cp 0 \"Copies.\"\r\n"
    ".SH NAME\r\n"
    "cp - copies\r\n";

// A read-only file over bytes, with the members the parser uses.
struct MemoryFile {
  EFI_FILE_PROTOCOL Protocol{};
  std::vector<UINT8> Bytes;
  size_t Position = 0;
  bool Closed = false;
};

MemoryFile *Of(EFI_FILE_PROTOCOL *This) {
  return reinterpret_cast<MemoryFile *>(This);
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  MemoryFile *File = Of(This);
  UINTN Count = std::min<UINTN>(*Size, File->Bytes.size() - File->Position);
  std::memcpy(Buffer, File->Bytes.data() + File->Position, Count);
  File->Position += Count;
  *Size = Count;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  *Position = Of(This)->Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  Of(This)->Position = (size_t)Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  Of(This)->Closed = true;
  return EFI_SUCCESS;
}

void MakeFile(MemoryFile &File, const std::string &Text, bool Ucs2) {
  static_assert(offsetof(MemoryFile, Protocol) == 0);
  File.Protocol.Read = FileRead;
  File.Protocol.GetPosition = FileGetPosition;
  File.Protocol.SetPosition = FileSetPosition;
  File.Protocol.Close = FileClose;
  File.Bytes.clear();
  File.Position = 0;
  if (Ucs2) {
    File.Bytes = {0xFF, 0xFE};
    for (char Character : Text) {
      File.Bytes.push_back((UINT8)Character);
      File.Bytes.push_back(0);
    }
  } else {
    File.Bytes.assign(Text.begin(), Text.end());
  }
}

std::u16string Wide(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

class HelpSearch : public ::testing::Test {
 protected:
  HelpSearch() : Saved_(gHelpSourceServices) {
    gHelpSourceServices = {};
    gShellInfoObject.NewEfiShellProtocol = nullptr;
    Services.BootServices.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                         EFI_HANDLE *) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
  }
  ~HelpSearch() override { gHelpSourceServices = Saved_; }

  // Searches the fixture page held in memory.
  EFI_STATUS Search(const std::string &Page, const char16_t *Command, const char16_t *Sections,
                    std::string *Text) {
    std::u16string WidePage = Wide(Page);
    CHAR16 *Help = nullptr;
    EFI_STATUS Status = SearchHelpPage(WidePage.c_str(), Command, Sections, &Help);
    Text->clear();
    if (Help != nullptr) {
      for (CHAR16 *Walk = Help; *Walk != 0; Walk++) Text->push_back((char)*Walk);
      PoolFree(Help);
    }
    return Status;
  }

  zorn_test::FakeBootServices Services;
  HelpSourceServices Saved_;
};

struct TitleCase {
  const char *Title;
  const char16_t *Command;
  bool Matches;
};
class TitleMatching : public HelpSearch, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(TitleMatching, NamesTheWholeCommand) {
  std::string Page = std::string(GetParam().Title) + "\n.SH NAME\nbody\n";
  std::string Text;
  EFI_STATUS Status = Search(Page, GetParam().Command, nullptr, &Text);
  EXPECT_EQ(Status, GetParam().Matches ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (GetParam().Matches) EXPECT_EQ(Text, "body\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Titles, TitleMatching,
    ::testing::Values(TitleCase{"  .TH ls 0 \"x\"", u"ls", true}, TitleCase{".TH ls 0", u"LS", true},
                      TitleCase{".TH\tls\t0", u"fs0:\\tools/bin\\ls", true},
                      TitleCase{".TH ls", u"ls", false},
                      TitleCase{".TH ls 0", u"lsx", false},  // the title must name the whole command
                      TitleCase{".TH lsx 0", u"ls", false}, TitleCase{".th ls 0", u"ls", false},
                      TitleCase{".THls 0", u"ls", false}));

TEST_F(HelpSearch, FirstTitleLineDecides) {
  std::string Text;
  EXPECT_EQ(Search(kLsPage, u"cp", nullptr, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(Search("no title\n.SH NAME\nx\n", u"ls", nullptr, &Text), EFI_NOT_FOUND);
}

struct SectionCase {
  const char16_t *Sections;
  const char *Text;
  EFI_STATUS Status;
};
class SectionFiltering : public HelpSearch, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionFiltering, ReturnsTheNamedSections) {
  std::string Text;
  EXPECT_EQ(Search(kLsPage, u"ls", GetParam().Sections, &Text), GetParam().Status);
  EXPECT_EQ(Text, GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, SectionFiltering,
    ::testing::Values(
        SectionCase{
            nullptr,
            "ls - lists a directory\r\nls [-r] [-a[attrib]] [-sfo] [file]\r\nsecond synopsis\r\n  -r  "
            "recursive\r\n",
            EFI_SUCCESS},
        SectionCase{u"NAME,SYNOPSIS", "ls - lists a directory\r\nls [-r] [-a[attrib]] [-sfo] [file]\r\n",
                    EFI_SUCCESS},
        SectionCase{u"SYNOPSIS", "ls [-r] [-a[attrib]] [-sfo] [file]\r\n", EFI_SUCCESS},
        SectionCase{u"SYNOPSIS2,OPTIONS", "second synopsis\r\n  -r  recursive\r\n", EFI_SUCCESS},
        SectionCase{u"SYNOPSIS2,SYNOPSIS", "ls [-r] [-a[attrib]] [-sfo] [file]\r\nsecond synopsis\r\n",
                    EFI_SUCCESS},
        SectionCase{u"XNAME", "", EFI_NOT_FOUND}, SectionCase{u"EXAMPLES", "", EFI_NOT_FOUND}));

TEST_F(HelpSearch, LongLinesAreCut) {
  std::string Long(600, 'x');
  std::string Text;
  ASSERT_EQ(Search(".TH ls 0\n.SH NAME\n" + Long + "\nafter\n", u"ls", nullptr, &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, std::string(511, 'x') + "\r\nafter\r\n");
}

TEST_F(HelpSearch, FilesInAsciiAndUcs2) {
  for (bool Ucs2 : {false, true}) {
    MemoryFile File;
    MakeFile(File, kLsPage, Ucs2);
    BOOLEAN Ascii = !Ucs2;
    ASSERT_EQ(FindTitleLine(&File.Protocol, u"ls", &Ascii), EFI_SUCCESS);
    EXPECT_EQ(Ascii, !Ucs2);
    CHAR16 *Help = nullptr;
    UINTN Size = 0;
    ASSERT_EQ(CollectHelpSections(&File.Protocol, u"NAME", &Help, &Size, Ascii), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Help), u"ls - lists a directory\r\n");
    PoolFree(Help);
  }
}

// The sources, in their order.
MemoryFile gManFile;
std::vector<std::u16string> gLocated;
std::u16string gOpened;

CHAR16 *PoolText(const std::u16string &Text) {
  return (CHAR16 *)PoolAllocateCopy((Text.size() + 1) * sizeof(CHAR16), Text.c_str());
}

CHAR16 *LocateMan(CONST CHAR16 *Name) {
  gLocated.push_back(Name);
  std::u16string Text(Name);
  if (Text.size() > 4 && Text.substr(Text.size() - 4) == u".man") return PoolText(u"fs0:\\" + Text);
  return nullptr;
}

EFI_STATUS EFIAPI OpenByName(CONST CHAR16 *Name, SHELL_FILE_HANDLE *File, UINT64) {
  gOpened = Name;
  gManFile.Position = 0;
  *File = &gManFile.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE File) {
  return ((EFI_FILE_PROTOCOL *)File)->Close((EFI_FILE_PROTOCOL *)File);
}

TEST_F(HelpSearch, ManFileIsFoundAlongThePath) {
  EFI_SHELL_PROTOCOL Shell{};
  Shell.OpenFileByName = OpenByName;
  Shell.CloseFile = CloseFile;
  gShellInfoObject.NewEfiShellProtocol = &Shell;
  gHelpSourceServices.LocateFileOnPath = LocateMan;
  MakeFile(gManFile, kLsPage, false);
  gLocated.clear();

  CHAR16 *Help = nullptr;
  ASSERT_EQ(FindHelpText(u"ls", u"ls", u"SYNOPSIS", &Help), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Help), u"ls [-r] [-a[attrib]] [-sfo] [file]\r\n");
  PoolFree(Help);
  EXPECT_EQ(gOpened, u"fs0:\\ls.man");
  EXPECT_TRUE(gManFile.Closed);

  // A page of another command: the image file "tools.efi" is tried next.
  gLocated.clear();
  Help = nullptr;
  EXPECT_EQ(FindHelpText(u"tools.man", u"lsx", nullptr, &Help), EFI_NOT_FOUND);
  EXPECT_EQ(gLocated, (std::vector<std::u16string>{u"tools.man", u"tools.efi"}));
  EXPECT_EQ(Help, nullptr);
  gShellInfoObject.NewEfiShellProtocol = nullptr;
  EXPECT_TRUE(Services.LivePool.empty());
}

CHAR16 *RegisteredPage(CONST CHAR16 *Command) {
  return std::u16string(Command) == u"ls" ? PoolText(Wide(kLsPage)) : nullptr;
}

CHAR16 *EFIAPI DynamicHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, CONST CHAR8 *Language) {
  EXPECT_STREQ(Language, "en");
  return PoolText(u".TH dyn 0\r\n.SH NAME\r\ndynamic\r\n");
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL gDynamic{};
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *LookUpDynamic(CONST CHAR16 *Command) {
  return std::u16string(Command) == u"dyn" ? &gDynamic : nullptr;
}

TEST_F(HelpSearch, RegisteredAndDynamicPagesDecideAlone) {
  gHelpSourceServices.RegisteredCommandPage = RegisteredPage;
  gHelpSourceServices.LookUpDynamicCommand = LookUpDynamic;
  gHelpSourceServices.LocateFileOnPath = LocateMan;
  gDynamic.GetHelp = DynamicHelp;
  gLocated.clear();
  CHAR16 *Help = nullptr;
  ASSERT_EQ(FindHelpText(u"ls", u"ls", u"NAME", &Help), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Help), u"ls - lists a directory\r\n");
  PoolFree(Help);
  ASSERT_EQ(FindHelpText(u"dyn", u"dyn", nullptr, &Help), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Help), u"dynamic\r\n");
  PoolFree(Help);
  // A registered page without the asked-for section is the answer: no file is searched.
  EXPECT_EQ(FindHelpText(u"ls", u"ls", u"EXAMPLES", &Help), EFI_NOT_FOUND);
  EXPECT_TRUE(gLocated.empty());
  EXPECT_EQ(FindHelpText(nullptr, u"ls", nullptr, &Help), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Services.LivePool.empty());
}

}  // namespace
