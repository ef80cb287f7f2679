// The file explorer in process: listings through the stand-in browser, walking the
// directories, creating files and folders, question ids, and the path texts.
#include <Library/MemoryAllocationLib.h>

#include "../FileExplorerInternal.h"
#include "ExplorerSession.h"

namespace explorer_test {
namespace {

using S = ExplorerSession;

// These three prompts open each directory page, ahead of the entries themselves. The volume list
// has none of them.
const std::vector<std::string> kNew = {"***NEW FILE***", "***NEW FOLDER***", " "};

// Works on a copy of kNew, so the cases spell out just the directory's own entries.
std::vector<std::string> WithNew(std::vector<std::string> Entries) {
  std::vector<std::string> All = kNew;
  All.insert(All.end(), Entries.begin(), Entries.end());
  return All;
}

// \EFI\BOOT with a sub-directory and files of every kind the filter tells apart.
void WriteBootDirectory(ExplorerSession &Session) {
  // The names mix upper and lower case extensions, a shorter extension that is the start of
  // another, and README with none, so one directory serves the four filters.
  for (const char *Name : {"EFI/BOOT/HostProbe.efi", "EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/a.ef",
                           "EFI/BOOT/notes.txt", "EFI/BOOT/README", "EFI/BOOT/Sub/deep.efi"})
    Session.Write(Name);
}

Step PickVolume() {
  return S::PickVolume();
}

// README has no extension and is expected under each filter, as are the directories. Letter case
// plays no part: ".efi" keeps BOOTX64.EFI, and "a.ef" sorts before it. The filter ".ef" must drop
// both .efi files, so a shared beginning is no match.
TEST(FileExplorer, ListingsPutDirectoriesFirstAndFilterByWholeExtensions) {
  struct Case {
    const CHAR16 *FileType;
    std::vector<std::string> Boot;
  } Cases[] = {
      {nullptr, {"<.>", "<..>", "<Sub>", "a.ef", "BOOTX64.EFI", "HostProbe.efi", "notes.txt", "README"}},
      // "a.ef" is not ".efi", though its extension lies inside the filter's text.
      {u".efi", {"<.>", "<..>", "<Sub>", "BOOTX64.EFI", "HostProbe.efi", "README"}},
      {u".EFI;.txt", {"<.>", "<..>", "<Sub>", "BOOTX64.EFI", "HostProbe.efi", "notes.txt", "README"}},
      {u".ef", {"<.>", "<..>", "<Sub>", "a.ef", "README"}},
  };
  // A fresh session per case gives each filter its own volume and an empty record of displays.
  for (const Case &C : Cases) {
    ExplorerSession Session;
    WriteBootDirectory(Session);
    std::string Path;
    EFI_STATUS Status = Session.Choose(
        C.FileType, nullptr, {PickVolume(), S::Pick("<EFI>"), S::Pick("<BOOT>"), S::Leave()}, &Path);
    EXPECT_EQ(Status, EFI_SUCCESS);
    // One display is recorded per step, so Displays[N] is what step N saw: 0 is the volume list, 1
    // the root, 2 \EFI and 3 \EFI\BOOT. The count is asserted first because the lines below index
    // up to 3.
    ASSERT_EQ(Session.Displays.size(), 4u);
    EXPECT_EQ(Session.Displays[1].Prompts, WithNew({"<EFI>"}));  // the root has no "." or ".."
    EXPECT_EQ(Session.Displays[2].Prompts, WithNew({"<.>", "<..>", "<BOOT>"}));
    EXPECT_EQ(Session.Displays[3].Prompts, WithNew(C.Boot));
    EXPECT_EQ(Path, "");                   // left without a choice
    EXPECT_EQ(Session.SaveQuestions, 0u);  // nothing to save
    EXPECT_EQ(Session.OpenHandles(), 0u);
  }
}

// Keeping the dots in the entry and resolving them later are two separate promises. The inner step
// checks the first while the \EFI\BOOT page is still up; the displays and the returned path check
// the second.
TEST(FileExplorer, DotDotWalksUpAndTheChosenPathIsResolved) {
  ExplorerSession Session;
  WriteBootDirectory(Session);
  std::string Kept;
  // Wraps an ordinary Pick: it reads the live menu before the choice is made, then hands the same
  // view and input on. Index 1 is the ".." entry because the menu counts neither the two creation
  // prompts nor the blank line.
  Step CheckDotDot = [&](const Shown &View, FormDisplayUserInput *Input) {
    // The ".." entry keeps its dots; the listing it leads to is that of \EFI.
    file_explorer::MenuEntry *Entry =
        file_explorer::ExplorerMenuEntryAt(file_explorer::gFileExplorerPrivate.CurrentMenu, 1);
    Kept = host::Utf8FromUcs2(reinterpret_cast<char16_t *>(Entry->Context->FileName));
    return S::Pick("<..>")(View, Input);
  };
  std::string Path;
  EXPECT_EQ(Session.Choose(nullptr, nullptr,
                           {PickVolume(), S::Pick("<EFI>"), S::Pick("<BOOT>"), CheckDotDot, S::Pick("<BOOT>"),
                            S::Pick("HostProbe.efi")},
                           &Path),
            EFI_SUCCESS);
  EXPECT_EQ(Kept, "\\EFI\\BOOT\\..");
  // Displays 0 to 3 are the volume list, the root, \EFI and \EFI\BOOT, so 4 is the page that
  // picking ".." led to.
  EXPECT_EQ(Session.Displays[4].Prompts, WithNew({"<.>", "<..>", "<BOOT>"}));
  // The expected ending is 24 characters long: the slash, "\EFI\BOOT\" with 10, and
  // "HostProbe.efi" with 13. Without this check a shorter path would make the subtraction below
  // wrap. What precedes the slash is the volume's device path.
  ASSERT_GE(Path.size(), 24u);
  EXPECT_EQ(Path.substr(Path.size() - 24), "/\\EFI\\BOOT\\HostProbe.efi") << Path;
  EXPECT_EQ(Session.OpenHandles(), 0u);
}

// Every page takes ids that the page before did not use, all with bit 15, however many
// pages one choice shows; an id outside the page's entries changes nothing.
TEST(FileExplorer, EveryPageTakesFreshIdsThatKeepBit15) {
  ExplorerSession Session;
  WriteBootDirectory(Session);
  std::vector<Step> Steps = {PickVolume(), S::Pick("<EFI>")};
  // Picking "." lists \EFI again, so each of these steps asks for a new page with the same three
  // entries.
  for (int I = 0; I < 300; I++) Steps.push_back(S::Pick("<.>"));
  Steps.push_back([](const Shown &, FormDisplayUserInput *Input) {
    // Below the page's base and past its entries: both ignored.
    auto &Private = file_explorer::gFileExplorerPrivate;
    // Request starts as NONE and RetIsAnswer as false, so a callback that acted on either id would
    // show up in one of them.
    EFI_IFR_TYPE_VALUE Value{};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Entry ids run from 0x8000 + QuestionIdBase up to that plus MenuNumber - 1. With a base of 10
    // and 3 entries they are 0x800A to 0x800C, so Stale is 0x8009 and Past is 0x800D.
    EFI_QUESTION_ID Stale = (EFI_QUESTION_ID)(0x8000 + Private.QuestionIdBase - 1);
    EFI_QUESTION_ID Past =
        (EFI_QUESTION_ID)(0x8000 + Private.QuestionIdBase + Private.CurrentMenu->MenuNumber);
    for (EFI_QUESTION_ID Id : {Stale, Past}) {
      EXPECT_EQ(Private.FeConfigAccess.Callback(&Private.FeConfigAccess, EFI_BROWSER_ACTION_CHANGED, Id, 0,
                                                &Value, &Request),
                EFI_SUCCESS);
      EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_NONE);
      EXPECT_FALSE(Private.RetIsAnswer);
    }
    Input->Request = ActionExit;
    return true;
  });
  EXPECT_EQ(Session.Choose(nullptr, nullptr, Steps, nullptr), EFI_SUCCESS);
  std::vector<uint16_t> Previous;
  // Starts at 2 because the volume list and the root come first and have a different number of
  // entries. From there on each display is \EFI.
  for (size_t D = 2; D < Session.Displays.size(); D++) {
    std::vector<uint16_t> Ids;
    // Skips the two creation gotos and the blank line, whose ids do not belong to entries.
    for (size_t I = 3; I < Session.Displays[D].QuestionIds.size(); I++)
      Ids.push_back(Session.Displays[D].QuestionIds[I]);
    ASSERT_EQ(Ids.size(), 3u);
    for (uint16_t Id : Ids) {
      EXPECT_NE(Id & 0x8000, 0) << "display " << D;
      // Ids are compared with the page just before and no further back, so an id may return on a
      // later page. On the first pass Previous is empty.
      for (uint16_t Old : Previous) EXPECT_NE(Id, Old) << "display " << D;
    }
    // The naming gotos keep their ids on every page.
    EXPECT_EQ(Session.Displays[D].QuestionIds[0], 0x5000);
    EXPECT_EQ(Session.Displays[D].QuestionIds[1], 0x6000);
    Previous = Ids;
  }
  EXPECT_EQ(Session.OpenHandles(), 0u);
}

// Each case walks to \EFI, opens a naming form, types a name if there is one and picks the commit
// line. Folder is read just for cases that create something.
TEST(FileExplorer, NewFilesAndFoldersAreCreatedInTheListedDirectory) {
  struct Case {
    std::string Options;  // of the volume
    std::string Goto, Name, Commit;
    bool Created;
    bool Folder;
  } Cases[] = {
      {"", "***NEW FILE***", "twenty-characters-xy", "Create File and Exit", true, false},
      {"", "***NEW FOLDER***", "Folder", "Create Folder and Exit", true, true},
      {"", "***NEW FILE***", "", "Create File and Exit", false, false},  // nothing typed
      {"", "***NEW FILE***", "gone.txt", "Discard Create and Exit", false, false},
      {",ro", "***NEW FILE***", "locked.txt", "Create File and Exit", false, false},
      {",ro", "***NEW FOLDER***", "Locked", "Create Folder and Exit", false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name + C.Options + " " + C.Commit);
    ExplorerSession Session(C.Options);
    WriteBootDirectory(Session);
    std::vector<Step> Steps = {PickVolume(), S::Pick("<EFI>"), S::Pick(C.Goto)};
    // With no name the typing step is left out altogether, so the form is committed with its field
    // untouched.
    if (!C.Name.empty()) Steps.push_back(S::Type(C.Name));
    Steps.push_back(S::Pick(C.Commit));
    std::string Path;
    // Success is expected even when nothing gets created. A failed or discarded creation shows in
    // the empty path and the absent file, not in the status.
    EXPECT_EQ(Session.Choose(nullptr, nullptr, Steps, &Path), EFI_SUCCESS);
    fs::path Made = Session.Root() / "EFI" / C.Name;
    // For the empty name Made is the EFI directory itself, which exists, so the name has to be
    // tested first.
    EXPECT_EQ(!C.Name.empty() && fs::exists(Made), C.Created);
    if (C.Created) {
      EXPECT_EQ(fs::is_directory(Made), C.Folder);
      // The 6 counts "/\EFI\", so "Folder" is compared with the last 12 characters of the path.
      ASSERT_GE(Path.size(), C.Name.size() + 6);
      EXPECT_EQ(Path.substr(Path.size() - C.Name.size() - 6), "/\\EFI\\" + C.Name);
    } else {
      EXPECT_EQ(Path, "");
    }
    EXPECT_EQ(Session.OpenHandles(), 0u);
  }
}

// An empty volume still offers to create entries at its root.
TEST(FileExplorer, AnEmptyRootOffersNewEntries) {
  ExplorerSession Session;
  std::string Path;
  EXPECT_EQ(Session.Choose(nullptr, nullptr,
                           {PickVolume(), S::Pick("***NEW FOLDER***"), S::Type("First"),
                            S::Pick("Create Folder and Exit")},
                           &Path),
            EFI_SUCCESS);
  EXPECT_EQ(Session.Displays[1].Prompts, kNew);
  EXPECT_TRUE(fs::is_directory(Session.Root() / "First"));
  EXPECT_EQ(Path.substr(Path.size() - 7), "/\\First");
}

// A volume's line: its label (or the text for none) and its device path.
TEST(FileExplorer, VolumesAreListedWithTheirLabels) {
  for (const char *Options : {",label=ESP", ""}) {
    ExplorerSession Session(Options);
    std::string Label = *Options != 0 ? "ESP" : "NO VOLUME LABEL";
    EXPECT_EQ(Session.Choose(nullptr, nullptr, {S::Leave()}, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Session.Displays.size(), 1u);
    // One volume gives one line; nothing can be created at this level, so no creation prompts
    // appear.
    ASSERT_EQ(Session.Displays[0].Prompts.size(), 1u);
    const std::string &Line = Session.Displays[0].Prompts[0];
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(Line.rfind(Label + ", [PciRoot(0x0)/", 0), 0u) << Line;
    EXPECT_EQ(Line.back(), ']');
    EXPECT_EQ(Session.OpenHandles(), 0u);
  }
}

// The handler receives a path and no context, so what it saw has to live outside the test. The
// test clears both variables before it starts.
std::vector<std::string> gHandled;
UINTN gHandlerAnswers = 0;
// Answers FALSE for the first choice, which keeps the explorer open, and TRUE from the second on,
// which ends it. The text is pool memory that the handler frees after copying it; the path itself
// is left alone.
BOOLEAN EFIAPI SecondPickLeaves(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  CHAR16 *Text = DevicePathAsText(FilePath, FALSE, FALSE);
  gHandled.push_back(host::Utf8FromUcs2(reinterpret_cast<char16_t *>(Text)));
  PoolFree(Text);
  return ++gHandlerAnswers >= 2;
}

// The HostProbe.efi step can run only if the FALSE given for README left the \EFI\BOOT page in
// use.
TEST(FileExplorer, AHandlerDecidesWhetherTheExplorerLeaves) {
  ExplorerSession Session;
  WriteBootDirectory(Session);
  gHandled.clear();
  gHandlerAnswers = 0;
  std::vector<Step> Steps = {PickVolume(), S::Pick("<EFI>"), S::Pick("<BOOT>")};
  Steps.push_back(S::Pick("README"));
  Steps.push_back(S::Pick("HostProbe.efi"));
  std::string Path;
  EXPECT_EQ(Session.Choose(u".efi", SecondPickLeaves, Steps, &Path), EFI_SUCCESS);
  ASSERT_EQ(gHandled.size(), 2u);
  EXPECT_NE(gHandled[0].find("\\EFI\\BOOT\\README"), std::string::npos);
  // The caller gets its own copy of the last choice.
  EXPECT_EQ(Path, gHandled[1]);
  EXPECT_EQ(Session.OpenHandles(), 0u);
}

// Calls the protocol directly, without running the explorer. Argument errors come before the
// answer that nothing was found, and Progress then points at the start of the request, meaning
// that none of it was consumed.
TEST(FileExplorer, ConfigurationAccessHasNothingToGive) {
  ExplorerSession Session;
  auto &Access = file_explorer::gFileExplorerPrivate.FeConfigAccess;
  CHAR16 Request[] = u"GUID=00&NAME=00&PATH=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(Access.ExtractConfig(&Access, Request, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access.ExtractConfig(&Access, Request, &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Request);
  EXPECT_EQ(Access.RouteConfig(&Access, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access.RouteConfig(&Access, Request, &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Access.Callback(&Access, EFI_BROWSER_ACTION_FORM_OPEN, 0x8000, 0, nullptr, nullptr),
            EFI_UNSUPPORTED);
  EFI_IFR_TYPE_VALUE Value{};
  EXPECT_EQ(Access.Callback(&Access, EFI_BROWSER_ACTION_CHANGED, 0x2002, 0, &Value, nullptr),
            EFI_INVALID_PARAMETER);
  // A root directory is not supported.
  EXPECT_EQ(
      ExplorerChooseFile(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Request), nullptr, nullptr, nullptr),
      EFI_UNSUPPORTED);
}

// Dots are resolved when another name is joined after them, not when they are the last part.
// "\EFI\BOOT\..\.." with "x.efi" loses BOOT, then EFI, and becomes "\x.efi"; going up from the
// root stays at the root.
TEST(FileExplorerPath, JoinsAndResolvesDots) {
  ExplorerSession Session;  // for the pool
  struct Case {
    const CHAR16 *Path, *Name;
    std::string Joined;
  } Cases[] = {
      {u"\\", u"EFI", "\\EFI"},
      {u"\\EFI", u"BOOT", "\\EFI\\BOOT"},
      {u"\\EFI\\BOOT", u"..", "\\EFI\\BOOT\\.."},  // a trailing "\.." stays
      {u"\\EFI\\BOOT\\..", u"BOOT", "\\EFI\\BOOT"},
      {u"\\EFI\\BOOT\\..\\..", u"x.efi", "\\x.efi"},
      {u"\\EFI\\.", u"a", "\\EFI\\a"},
      {u"\\EFI", u".", "\\EFI\\."},
      {u"\\..", u"a", "\\a"},
      {u"", u"a", "\\a"},
  };
  for (const Case &C : Cases) {
    CHAR16 *Joined = JoinFilePathText(C.Path, C.Name);
    ASSERT_NE(Joined, nullptr);
    EXPECT_EQ(host::Utf8FromUcs2(reinterpret_cast<char16_t *>(Joined)), C.Joined)
        << host::Utf8FromUcs2(reinterpret_cast<const char16_t *>(C.Path));
    // Each joined path is a new pool allocation that the caller has to free.
    PoolFree(Joined);
  }
  EXPECT_EQ(JoinFilePathText(nullptr, u"a"), nullptr);
}

}  // namespace
}  // namespace explorer_test
