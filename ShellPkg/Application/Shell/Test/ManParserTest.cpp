/*
 * Checks how a command's help text is found and cut into sections. The first tests hand a page to
 * the parser directly, in memory or as an ASCII or UCS-2 file; the later ones call FindHelpText
 * and watch it go through its sources: registered page, dynamic command, .man file on the path,
 * then the strings of an .efi image. The sources are function pointers filled with fakes that keep
 * their state in globals. Help texts come from the pool and are freed by the caller, so an empty
 * LivePool at the end shows that nothing leaked.
 */
#include <gtest/gtest.h>

#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiDatabase.h>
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
  // Must stay the first member: Of casts the protocol pointer that the parser holds back to the
  // whole file.
  EFI_FILE_PROTOCOL Protocol{};
  std::vector<UINT8> Bytes;
  size_t Position = 0;
  bool Closed = false;
};

MemoryFile *Of(EFI_FILE_PROTOCOL *This) {
  return reinterpret_cast<MemoryFile *>(This);
}

// Cuts the request down to the bytes that remain. At the end of the file this returns success with
// a Size of 0, which is how a UEFI file read reports the end.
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
// Closing just sets a flag that a test can check; the storage belongs to whoever declared the
// file.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  Of(This)->Closed = true;
  return EFI_SUCCESS;
}

void MakeFile(MemoryFile &File, const std::string &Text, bool Ucs2) {
  // Of relies on this offset, so a reordering of the members stops the build here.
  static_assert(offsetof(MemoryFile, Protocol) == 0);
  File.Protocol.Read = FileRead;
  File.Protocol.GetPosition = FileGetPosition;
  File.Protocol.SetPosition = FileSetPosition;
  File.Protocol.Close = FileClose;
  File.Bytes.clear();
  File.Position = 0;
  if (Ucs2) {
    // FF FE is the little-endian byte order mark. Each character follows low byte first, so a dot
    // becomes 2E 00.
    File.Bytes = {0xFF, 0xFE};
    for (char Character : Text) {
      File.Bytes.push_back((UINT8)Character);
      File.Bytes.push_back(0);
    }
  } else {
    File.Bytes.assign(Text.begin(), Text.end());
  }
}

// Widens char by char, which is right for the ASCII text used here.
std::u16string Wide(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

class HelpSearch : public ::testing::Test {
 protected:
  // Saves the real help sources, then empties them, so a test sees just the ones it sets.
  // LoadImage is made to fail, so a search that gets as far as an image file ends in
  // EFI_NOT_FOUND.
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
    // Cleared before the check on Help, so a failed search leaves an empty text instead of the one
    // from an earlier call.
    Text->clear();
    if (Help != nullptr) {
      for (CHAR16 *Walk = Help; *Walk != 0; Walk++) Text->push_back((char)*Walk);
      // The help text is a pool allocation that passes to the caller.
      PoolFree(Help);
    }
    return Status;
  }

  zorn_test::FakeBootServices Services;
  HelpSourceServices Saved_;
};

// One title line, the command asked for, and whether the two belong together.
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
  // The page has bare line feeds, yet the text comes back with CR LF: lines are taken apart and
  // written out with a fixed ending.
  if (GetParam().Matches) EXPECT_EQ(Text, "body\r\n");
}

// Blanks before the title, tabs as separators, letter case in the command and a path in front of
// it do not matter. The .TH itself is case-sensitive, needs a blank after it, and the name must be
// followed by a further blank: ".TH ls" alone fails.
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
  // The page does hold a title for cp further down, but the search gives up once the first title
  // names another command.
  EXPECT_EQ(Search(kLsPage, u"cp", nullptr, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(Search("no title\n.SH NAME\nx\n", u"ls", nullptr, &Text), EFI_NOT_FOUND);
}

// Sections is a comma-separated list of names, or null for the whole page. Text is what must come
// back, empty when the status is an error.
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

// Sections come back in page order, not in the order asked for, as the SYNOPSIS2,SYNOPSIS row
// shows. Names must match whole: SYNOPSIS does not bring in SYNOPSIS2, nor XNAME the NAME section.
// The null row also shows that the comment line and the text before the first section are dropped,
// and that the page ends at the title for cp.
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
  // Of the 600 characters, 511 are kept. The other 89 are thrown away and do not turn up as a line
  // of their own, so the next line is still read whole.
  EXPECT_EQ(Text, std::string(511, 'x') + "\r\nafter\r\n");
}

TEST_F(HelpSearch, FilesInAsciiAndUcs2) {
  for (bool Ucs2 : {false, true}) {
    MemoryFile File;
    MakeFile(File, kLsPage, Ucs2);
    BOOLEAN Ascii = !Ucs2;
    // Must come before CollectHelpSections: it settles the encoding and moves the file position
    // past the title, and the sections are read from there on.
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
// Names looked up on the path, in order, including those not found. It keeps its contents between
// tests unless it is cleared.
std::vector<std::u16string> gLocated;
std::u16string gOpened;

// Copies the text with its terminator into the pool, because the code under test frees what these
// fakes return.
CHAR16 *PoolText(const std::u16string &Text) {
  return (CHAR16 *)PoolAllocateCopy((Text.size() + 1) * sizeof(CHAR16), Text.c_str());
}

// Finds any name that has something before .man and places it in the root of fs0:. Other names,
// such as tools.efi, are recorded and not found.
CHAR16 *LocateMan(CONST CHAR16 *Name) {
  gLocated.push_back(Name);
  std::u16string Text(Name);
  if (Text.size() > 4 && Text.substr(Text.size() - 4) == u".man") return PoolText(u"fs0:\\" + Text);
  return nullptr;
}

// Hands out the same file for any name, rewound so that a second open reads from the start.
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
  // The bare name ls had .man added before the lookup, and the file was opened by the full path
  // that the lookup returned.
  EXPECT_EQ(gOpened, u"fs0:\\ls.man");
  EXPECT_TRUE(gManFile.Closed);

  // A page of another command: the image file "tools.efi" is tried next.
  gLocated.clear();
  Help = nullptr;
  // A name that already ends in .man is used as it stands. The page's title names ls, not lsx, so
  // the search moves on to tools.efi, which LocateMan does not find.
  EXPECT_EQ(FindHelpText(u"tools.man", u"lsx", nullptr, &Help), EFI_NOT_FOUND);
  EXPECT_EQ(gLocated, (std::vector<std::u16string>{u"tools.man", u"tools.efi"}));
  EXPECT_EQ(Help, nullptr);
  // Shell is a local of this test, so the global must not keep pointing at it.
  gShellInfoObject.NewEfiShellProtocol = nullptr;
  EXPECT_TRUE(Services.LivePool.empty());
}

// Knows ls alone; null for another command lets the search go on to the next source.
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
  // A path lookup that would succeed is installed on purpose: if the search went on to files,
  // gLocated would show it.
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

// The strings of an image file: loaded without starting, its package list registered
// under a handle of its own, searched string by string, and everything undone.
struct ImageFixture {
  // Counts of each step and of the step that undoes it, compared in pairs by ExpectUndone.
  int Loads = 0, Unloads = 0, Installs = 0, Uninstalls = 0, Registered = 0, Removed = 0;
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  // What the image file holds; string id 1 is element 0.
  std::vector<std::u16string> Strings;
  std::vector<EFI_STRING_ID> Fetched;
};
ImageFixture gImage;
// The two tokens serve by address alone, as distinct handles, so the fakes can tell which one they
// are given.
int gImageToken;
int gDriverToken;
EFI_HII_PACKAGE_LIST_HEADER gPackageList{};
EFI_HII_DATABASE_PROTOCOL gDatabase{};

// Finds no .man file, which sends the search for tools on to the image.
CHAR16 *LocateEfi(CONST CHAR16 *Name) {
  gLocated.push_back(Name);
  return std::u16string(Name) == u"tools.efi" ? PoolText(u"fs0:\\tools.efi") : nullptr;
}

// Ids count from 1, so id 2 reads Strings[1]. An id past the last string gives null, which ends
// the search; the id is recorded even then.
CHAR16 *FetchImageString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  EXPECT_EQ(Handle, (EFI_HII_HANDLE)&gPackageList);
  gImage.Fetched.push_back(Id);
  return Id <= gImage.Strings.size() ? PoolText(gImage.Strings[Id - 1]) : nullptr;
}

class ImageHelp : public HelpSearch {
 protected:
  ImageHelp() {
    // The fakes below are lambdas without captures, since they must convert to plain function
    // pointers. They therefore count in this global, which starts afresh for each test.
    gImage = ImageFixture();
    gHelpSourceServices.LocateFileOnPath = LocateEfi;
    gHelpSourceServices.FetchHiiString = FetchImageString;
    auto &Bs = Services.BootServices;
    Bs.LoadImage = [](BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *, VOID *Source, UINTN,
                      EFI_HANDLE *Image) EFIAPI -> EFI_STATUS {
      EXPECT_FALSE(BootPolicy);
      EXPECT_EQ(Source, nullptr);
      gImage.Loads++;
      *Image = &gImageToken;
      // The image handle is set even when the status is an error, as UEFI does for
      // EFI_SECURITY_VIOLATION: the image is then in memory and has to be unloaded.
      return gImage.LoadStatus;
    };
    Bs.UnloadImage = [](EFI_HANDLE Image) EFIAPI -> EFI_STATUS {
      EXPECT_EQ(Image, &gImageToken);
      gImage.Unloads++;
      return EFI_SUCCESS;
    };
    Bs.OpenProtocol = [](EFI_HANDLE Handle, EFI_GUID *, VOID **Interface, EFI_HANDLE, EFI_HANDLE,
                         UINT32 Attributes) EFIAPI -> EFI_STATUS {
      // An interface opened this way needs no matching CloseProtocol, so there is no close to
      // count.
      EXPECT_EQ(Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
      *Interface = &gPackageList;
      return EFI_SUCCESS;
    };
    Bs.InstallProtocolInterface = [](EFI_HANDLE *Handle, EFI_GUID *, EFI_INTERFACE_TYPE, VOID *Path)
                                      EFIAPI -> EFI_STATUS {
      // Read as raw bytes: type, subtype, then the low byte of the length. The 20 bytes are a
      // 4-byte header and a 16-byte GUID.
      const UINT8 *Node = (const UINT8 *)Path;
      EXPECT_EQ(Node[0], 1);  // hardware vendor node, 20 bytes
      EXPECT_EQ(Node[1], 4);
      EXPECT_EQ(Node[2], 20);
      gImage.Installs++;
      *Handle = &gDriverToken;
      return EFI_SUCCESS;
    };
    Bs.UninstallProtocolInterface = [](EFI_HANDLE Handle, EFI_GUID *, VOID *) EFIAPI -> EFI_STATUS {
      EXPECT_EQ(Handle, &gDriverToken);
      gImage.Uninstalls++;
      return EFI_SUCCESS;
    };
    Bs.LocateProtocol = [](EFI_GUID *, VOID *, VOID **Interface) EFIAPI -> EFI_STATUS {
      *Interface = &gDatabase;
      return EFI_SUCCESS;
    };
    gDatabase.NewPackageList = [](CONST EFI_HII_DATABASE_PROTOCOL *, CONST EFI_HII_PACKAGE_LIST_HEADER *,
                                  EFI_HANDLE Driver, EFI_HII_HANDLE *Handle) EFIAPI -> EFI_STATUS {
      // The package list must be registered under the handle made by the install step, not under
      // the image's own.
      EXPECT_EQ(Driver, &gDriverToken);
      gImage.Registered++;
      *Handle = (EFI_HII_HANDLE)&gPackageList;
      return EFI_SUCCESS;
    };
    gDatabase.RemovePackageList = [](CONST EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE) EFIAPI -> EFI_STATUS {
      gImage.Removed++;
      return EFI_SUCCESS;
    };
  }

  // Compares the counts in pairs instead of with fixed numbers, so it also holds when a step was
  // never reached. Free the help text first, or LivePool is not empty.
  void ExpectUndone() {
    EXPECT_EQ(gImage.Unloads, gImage.Loads);
    EXPECT_EQ(gImage.Uninstalls, gImage.Installs);
    EXPECT_EQ(gImage.Removed, gImage.Registered);
    EXPECT_EQ(mHelpPackageDriverHandle, nullptr);
    EXPECT_EQ(mHelpPackageHiiHandle, nullptr);
    EXPECT_TRUE(Services.LivePool.empty());
  }
};

TEST_F(ImageHelp, SearchesTheImageStringsInTurn) {
  gImage.Strings = {u"not a page", u".TH other 0\n.SH NAME\nother\n", u".TH tools 0\n.SH NAME\ntools page\n"};
  CHAR16 *Help = nullptr;
  ASSERT_EQ(FindHelpText(u"tools", u"tools", u"NAME", &Help), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Help), u"tools page\r\n");
  PoolFree(Help);
  EXPECT_EQ(gLocated, (std::vector<std::u16string>{u"tools.man", u"tools.efi"}));
  // The first string has no title and the second names another command. Id 4 is not asked for, so
  // the search stops at the match.
  EXPECT_EQ(gImage.Fetched, (std::vector<EFI_STRING_ID>{1, 2, 3}));
  EXPECT_EQ(gImage.Loads, 1);
  EXPECT_EQ(gImage.Registered, 1);
  ExpectUndone();
}

TEST_F(ImageHelp, NoPageAmongTheStringsIsNotFound) {
  gImage.Strings = {u".TH other 0\n.SH NAME\nother\n"};
  CHAR16 *Help = nullptr;
  EXPECT_EQ(FindHelpText(u"tools", u"tools", nullptr, &Help), EFI_NOT_FOUND);
  // Id 2 is the request past the single string; its null answer ends the loop.
  EXPECT_EQ(gImage.Fetched, (std::vector<EFI_STRING_ID>{1, 2}));
  ExpectUndone();
}

TEST_F(ImageHelp, RefusedImageIsUnloadedOnce) {
  gImage.LoadStatus = EFI_SECURITY_VIOLATION;
  // Starts as a non-null pointer, so the later check proves that the failing call itself set it to
  // null.
  CHAR16 *Help = (CHAR16 *)&gImage;
  EXPECT_EQ(FindHelpText(u"tools", u"tools", nullptr, &Help), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Help, nullptr);
  // The refused image is still unloaded, exactly once, and nothing was installed or registered for
  // it.
  EXPECT_EQ(gImage.Unloads, 1);
  EXPECT_EQ(gImage.Installs, 0);
  ExpectUndone();
}

}  // namespace
