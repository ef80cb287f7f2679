// Mapping list, path conversions, file patterns, environment, current directory,
// aliases, image start and installation of the shell interface.
#include <Guid/ShellVariableGuid.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "FileHandleWrappers.h"
#include "MappingTestPlatform.h"
#include "ShellEnvVar.h"
#include "ShellManParser.h"
#include "ShellMappings.h"
#include "ShellProtocol.h"

using namespace shell_test;

namespace {

// Three volumes (sorted by path text as 1, 2, 3) and one block device.
class ShellFixture : public ::testing::Test {
 protected:
  Platform P;
  FakeVolume V1, V2, V3;
  // Path1 and Path2 differ just in their last node, and Disk is the prefix they share. Tests use
  // this to check that a disk is not mistaken for the volumes on it.
  Bytes Path1 = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0), HardDrive(1)});
  Bytes Path2 = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0), HardDrive(2)});
  Bytes Path3 = Path({PciRoot(), Pci(2, 0), Scsi(1, 0)});
  Bytes Disk = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0)});

  void SetUp() override {
    // Registered in the order 3, 1, 2, which differs from the order of the path texts, so the FS
    // numbers cannot come out right by following the order of registration.
    P.AddVolume(Path3, V3);
    P.AddVolume(Path1, V1);
    P.AddVolume(Path2, V2);
    P.AddBlockDevice(Disk);
    V1.Add(u"efi\\boot\\bootx64.efi");
    V1.Add(u"a\\b\\c.txt");
    V1.Add(u"a\\empty\\");
    V1.Add(u"a\\d\\e.txt");
    V1.Add(u"a\\d\\f.log");
    V1.Add(u"top.txt");
    gShellInfoObject.NewEfiShellProtocol = &mShellInterfaceRecord;
    gShellInfoObject.ShellInitSettings.OptionFlags = 0;
    ASSERT_EQ(CreateStartupMappings(), EFI_SUCCESS);
  }
  void TearDown() override {
    // Everything that still holds pool memory has to go before the pool is counted below.
    FreeAllMappings();
    FreeDeferredList(&gShellInfoObject.DeferredFreeList);
    FreeEnvVarList(&gShellEnvVarList);
    // Takes the first record each time instead of stepping along the list, because removing a
    // record invalidates its link.
    while (!IsListEmpty(&mOpenFileRecords)) {
      RemoveOpenFileRecord(BASE_CR(GetFirstNode(&mOpenFileRecords), OpenFileRecord, Link)->Pair->FileHandle);
    }
    gShellInfoObject.NewEfiShellProtocol = nullptr;
    // These two checks apply to each test of the fixture: a file handle left open on the first
    // volume, or a pool block not freed, fails a test whose own expectations all passed.
    EXPECT_EQ(V1.OpenHandles, 0u);
    EXPECT_EQ(P.Fake.LivePool.size(), 0u);
  }
  std::vector<std::u16string> MapNames() {
    std::vector<std::u16string> Names;
    for (ListLink *L = GetFirstNode(&mMappingList); !ListIsHead(&mMappingList, L);
         L = ListNext(&mMappingList, L)) {
      Names.push_back(U(BASE_CR(L, ShellMapNode, Link)->MapName));
    }
    return Names;
  }
  std::vector<std::u16string> FullNames(EFI_SHELL_FILE_INFO *List) {
    std::vector<std::u16string> Names;
    // A search that fails leaves its list null, and the callers then expect no names.
    if (List == nullptr) return Names;
    // The walk starts after the head. The head is itself an EFI_SHELL_FILE_INFO, but it only
    // anchors the list and its own name is not collected.
    for (ListLink *L = GetFirstNode(&List->Link); !ListIsHead(&List->Link, L); L = ListNext(&List->Link, L)) {
      Names.push_back(U(BASE_CR(L, EFI_SHELL_FILE_INFO, Link)->FullName));
    }
    return Names;
  }
};

TEST_F(ShellFixture, StartupMappingsNameVolumesInTextOrderThenBlockDevices) {
  // Each volume gets a numbered FS name followed by a second name built from its device path: the
  // 65535 is the 0xFFFF of the Sata node, and the last digit is the number given to HardDrive. The
  // block device comes after all volumes.
  EXPECT_EQ(MapNames(), (std::vector<std::u16string>{u"FS0:", u"HD0a65535a1:", u"FS1:", u"HD0a65535a2:",
                                                     u"FS2:", u"F1b0:", u"BLK0:"}));
  // Three directories for each FS name, in mapping order, with a semicolon between entries but
  // none at the end. The second names and BLK0 add nothing to the search path.
  EXPECT_EQ(P.VariableText(&gEnvVarNamespaceGuid, u"path"),
            u"FS0:\\efi\\tools\\;FS0:\\efi\\boot\\;FS0:\\;FS1:\\efi\\tools\\;FS1:\\efi\\boot\\;FS1:\\;"
            u"FS2:\\efi\\tools\\;FS2:\\efi\\boot\\;FS2:\\");
  // The lookup ignores case, while the node keeps the spelling it was created with.
  ASSERT_NE(FindMappingByName(u"fs0:"), nullptr);
  EXPECT_EQ(U(FindMappingByName(u"fs0:")->MapName), u"FS0:");
}

TEST_F(ShellFixture, MapDevicePathAndShellPathRoundTrip) {
  // The colon may be left out here, unlike in EfiShellSetMap, which refuses a name without it.
  CONST EFI_DEVICE_PATH_PROTOCOL *Map = EfiShellGetDevicePathFromMap(u"fs1");
  ASSERT_NE(Map, nullptr);
  EXPECT_EQ(PathText(Map), PathText(Dp(Path2)));
  // The call moves this pointer past the part of the path that the mapping covers, so it works on
  // a copy and Map keeps its value.
  EFI_DEVICE_PATH_PROTOCOL *Walk = (EFI_DEVICE_PATH_PROTOCOL *)Map;
  EXPECT_EQ(U(EfiShellGetMapFromDevicePath(&Walk)), u"FS1:;HD0a65535a2:");
  // 0x7F is the type of an end node: the mapping covered the whole path and nothing is left over.
  EXPECT_EQ(((UINT8 *)Walk)[0], 0x7F);

  // The disk carries a block mapping and sits below two volumes: only its own name.
  Walk = Dp(Disk);
  EXPECT_EQ(U(EfiShellGetMapFromDevicePath(&Walk)), u"BLK0:");

  // The names use the mappings' own upper-case spelling, because the way back returns that
  // spelling and the comparison is exact. "FS1:\" checks that a bare root survives both
  // conversions.
  for (const char16_t *Shell : {u"FS0:\\a\\b\\c.txt", u"FS2:\\x", u"FS1:\\"}) {
    EFI_DEVICE_PATH_PROTOCOL *Full = EfiShellGetDevicePathFromFilePath((const CHAR16 *)Shell);
    ASSERT_NE(Full, nullptr) << (const char *)nullptr;
    CHAR16 *Back = EfiShellGetFilePathFromDevicePath(Full);
    EXPECT_EQ(U(Back), Shell);
    // Both results are pool memory that belongs to the caller.
    PoolFree(Back);
    PoolFree(Full);
  }
  // Directory and file nodes are joined by exactly one separator.
  Bytes Nodes = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0), HardDrive(1), FilePathNode(u"\\a\\"),
                      FilePathNode(u"b"), FilePathNode(u"c.txt")});
  CHAR16 *Joined = EfiShellGetFilePathFromDevicePath(Dp(Nodes));
  EXPECT_EQ(U(Joined), u"FS0:\\a\\b\\c.txt");
  PoolFree(Joined);
  EXPECT_EQ(EfiShellGetDevicePathFromMap(u"fs9"), nullptr);
}

TEST_F(ShellFixture, OneCharacterAfterMapNameNamesThatFile) {
  EFI_DEVICE_PATH_PROTOCOL *Full = EfiShellGetDevicePathFromFilePath(u"fs0:a");
  ASSERT_NE(Full, nullptr);
  // PathText puts a slash between nodes. The file node holds just "a", since no backslash was
  // typed after the colon.
  EXPECT_EQ(PathText(Full), PathText(Dp(Path1)) + u"/a");
  PoolFree(Full);
  // Deleting "fs0:x" creates and deletes x; the root stays.
  EXPECT_EQ(EfiShellDeleteFileByName(u"fs0:x"), EFI_SUCCESS);
  EXPECT_NE(V1.Find(u"top.txt"), nullptr);
  EXPECT_EQ(V1.Find(u"x"), nullptr);
}

TEST_F(ShellFixture, RelativePathsResolveAgainstCwd) {
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs0:\\a\\b"), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Relative = EfiShellGetDevicePathFromFilePath(u"c");
  ASSERT_NE(Relative, nullptr);
  // The name is joined to the current directory with one separator: "\a\b" and "c" give "\a\b\c",
  // held in a single file node.
  EXPECT_EQ(PathText(Relative), PathText(Dp(Path1)) + u"/\\a\\b\\c");
  PoolFree(Relative);
  EFI_DEVICE_PATH_PROTOCOL *Rooted = EfiShellGetDevicePathFromFilePath(u"\\c");
  ASSERT_NE(Rooted, nullptr);
  // A leading backslash drops the current directory but keeps its volume.
  EXPECT_EQ(PathText(Rooted), PathText(Dp(Path1)) + u"/\\c");
  PoolFree(Rooted);
}

// One search: the pattern, the status it must return and the full names it must find, in any
// order.
struct PatternCase {
  const char16_t *Pattern;
  EFI_STATUS Status;
  std::vector<std::u16string> Names;
};

class FindFilesTest : public ShellFixture, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(FindFilesTest, ExpandsPattern) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  EXPECT_EQ(EfiShellFindFiles((const CHAR16 *)GetParam().Pattern, &List), GetParam().Status);
  std::vector<std::u16string> Names = FullNames(List);
  // Both sides are sorted, so the test does not depend on the order in which a directory is read.
  std::sort(Names.begin(), Names.end());
  std::vector<std::u16string> Expected = GetParam().Names;
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Names, Expected);
  if (List != nullptr) EfiShellFreeFileList(&List);
}

// A pattern without wildcards keeps the typed "fs0:", while a wildcard search answers with the
// mapping's own "FS0:". In "\A\?\[ef].*", "A" finds "a" regardless of case, "?" matches the
// directories b and d but not "empty", and "[ef]" then takes e.txt and f.log and leaves out c.txt.
// A good path without a match is not found. "\a\*" is an invalid parameter because the test sets
// no current directory, and "fs7:" because no such mapping exists.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FindFilesTest,
    ::testing::Values(
        PatternCase{u"fs0:\\", EFI_SUCCESS, {u"fs0:\\"}},
        PatternCase{u"fs0:\\*", EFI_SUCCESS, {u"FS0:\\efi", u"FS0:\\a", u"FS0:\\top.txt"}},
        PatternCase{u"fs0:\\a\\*\\*.txt", EFI_SUCCESS, {u"FS0:\\a\\b\\c.txt", u"FS0:\\a\\d\\e.txt"}},
        PatternCase{u"fs0:\\A\\?\\[ef].*", EFI_SUCCESS, {u"FS0:\\a\\d\\e.txt", u"FS0:\\a\\d\\f.log"}},
        PatternCase{u"fs0:\\a\\*\\*.bin", EFI_NOT_FOUND, {}},
        PatternCase{u"\\a\\*", EFI_INVALID_PARAMETER, {}},
        PatternCase{u"fs7:\\*", EFI_INVALID_PARAMETER, {}}));

TEST_F(ShellFixture, OpenFileListAddsCwdAndOpensEntries) {
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs0:\\a\\d"), EFI_SUCCESS);
  // The caller supplies the list head: an entry without a name whose link is set up as an empty
  // list. Found files are appended to it.
  EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, u"", nullptr, nullptr);
  ListInit(&List->Link);
  // With the current directory in front, this becomes a search of FS0:\a\d, where e.txt matches
  // and f.log does not.
  CHAR16 Pattern[] = u"*.txt";
  ASSERT_EQ(EfiShellOpenFileList(Pattern, EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  EXPECT_EQ(FullNames(List), (std::vector<std::u16string>{u"FS0:\\a\\d\\e.txt"}));
  auto *Entry = BASE_CR(GetFirstNode(&List->Link), EFI_SHELL_FILE_INFO, Link);
  EXPECT_EQ(Entry->Status, EFI_SUCCESS);
  EXPECT_NE(Entry->Handle, nullptr);
  EfiShellFreeFileList(&List);
}

// Every entry of a list is opened, at any depth of the pattern, with the same record of
// the volume's names as a file opened by its name; a second pattern appended to the same
// list opens its own entries and answers success.
TEST_F(ShellFixture, OpenFileListOpensEveryEntryAsByName) {
  EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, u"", nullptr, nullptr);
  ListInit(&List->Link);
  CHAR16 First[] = u"fs0:\\a\\*\\*.txt";
  CHAR16 Second[] = u"fs0:\\top.txt";
  ASSERT_EQ(EfiShellOpenFileList(First, EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  // Passing the same list again must keep the two entries found by the first call and add the new
  // one behind them.
  ASSERT_EQ(EfiShellOpenFileList(Second, EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  EXPECT_EQ(FullNames(List),
            (std::vector<std::u16string>{u"FS0:\\a\\b\\c.txt", u"FS0:\\a\\d\\e.txt", u"FS0:\\top.txt"}));
  SHELL_FILE_HANDLE ByName = nullptr;
  ASSERT_EQ(EfiShellOpenFileByName(u"fs0:\\top.txt", &ByName, EFI_FILE_MODE_READ), EFI_SUCCESS);
  // Checked before the loop, which reads this text on each round.
  ASSERT_NE(PathOfOpenFile(ByName), nullptr);
  for (ListLink *L = GetFirstNode(&List->Link); !ListIsHead(&List->Link, L); L = ListNext(&List->Link, L)) {
    auto *Entry = BASE_CR(L, EFI_SHELL_FILE_INFO, Link);
    EXPECT_EQ(Entry->Status, EFI_SUCCESS);
    ASSERT_NE(Entry->Handle, nullptr);
    ASSERT_NE(PathOfOpenFile(Entry->Handle), nullptr);
    // The record tells which volume a file is on, not which file it is, so c.txt, e.txt and
    // top.txt all compare equal to the one handle opened by name.
    EXPECT_EQ(U(PathOfOpenFile(Entry->Handle)), U(PathOfOpenFile(ByName)));
  }
  EfiShellClose(ByName);
  // Freeing the list has to close the entries' handles too, or the teardown would still count them
  // as open on the volume.
  EfiShellFreeFileList(&List);
}

TEST_F(ShellFixture, RemoveDupKeepsFirstOfNamesEqualButForCase) {
  EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, u"", nullptr, nullptr);
  ListInit(&List->Link);
  for (const CHAR16 *Name : {u"FS0:\\A", u"fs0:\\a", u"FS0:\\b"}) {
    // The list takes over each entry, so freeing the list at the end also covers the entries made
    // here.
    ListAppend(&List->Link, &NewShellFileInfo(nullptr, Name, nullptr, nullptr)->Link);
  }
  // The second name equals the first but for case, so it is dropped and the first spelling stays.
  // The dropped entry has to be freed by the call, since nothing else refers to it when the
  // teardown counts the pool.
  ASSERT_EQ(EfiShellRemoveDupInFileList(&List), EFI_SUCCESS);
  EXPECT_EQ(FullNames(List), (std::vector<std::u16string>{u"FS0:\\A", u"FS0:\\b"}));
  EfiShellFreeFileList(&List);
}

TEST_F(ShellFixture, SpecialNames) {
  SHELL_FILE_HANDLE Handle = nullptr;
  // Special names yield the address of one of the shell's own file objects instead of a file on a
  // volume, so the test closes none of them.
  EXPECT_EQ(EfiShellOpenFileByName(u"nul", &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
  EXPECT_EQ(Handle, &ShellNulFile);
  // ">o" names an output, so opening it for reading is refused.
  EXPECT_EQ(EfiShellOpenFileByName(u">o", &Handle, EFI_FILE_MODE_READ), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiShellOpenFileByName(u">e", &Handle, EFI_FILE_MODE_WRITE), EFI_SUCCESS);
  EXPECT_EQ(Handle, &ShellStdErrFile);
  EXPECT_EQ(EfiShellOpenFileByName(u"fs0:\\nothere", &Handle, EFI_FILE_MODE_READ), EFI_NOT_FOUND);
  // Handle still pointed at ShellStdErrFile before the failed open, so the null proves that the
  // call clears its result on failure.
  EXPECT_EQ(Handle, nullptr);
}

TEST_F(ShellFixture, CreateFileMakesTheFileAndOpensAnExistingOne) {
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(EfiShellCreateFile(u"fs0:\\a\\n.txt", 0, &Handle), EFI_SUCCESS);
  EXPECT_NE(V1.Find(u"a\\n.txt"), nullptr);
  EXPECT_EQ(EfiShellClose(Handle), EFI_SUCCESS);
  // An existing file is no error for the create call: it is opened and returned like a new one,
  // and has to be closed the same way.
  ASSERT_EQ(EfiShellCreateFile(u"fs0:\\top.txt", 0, &Handle), EFI_SUCCESS);
  EXPECT_EQ(EfiShellClose(Handle), EFI_SUCCESS);
}

TEST_F(ShellFixture, CurrentMappingNeverOutlivesItsNode) {
  // SetUp adds no "x" to this volume, and the call still succeeds.
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs1:\\x"), EFI_SUCCESS);
  ASSERT_EQ(U(mCurrentMapping->MapName), u"FS1:");
  // Rebuilding re-finds the current mapping by the name in "cwd".
  ASSERT_EQ(CreateStartupMappings(), EFI_SUCCESS);
  ASSERT_NE(mCurrentMapping, nullptr);
  EXPECT_EQ(U(mCurrentMapping->MapName), u"FS1:");
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs1:\\x"), EFI_SUCCESS);
  // Replacing it keeps it current, with its directory.
  ASSERT_EQ(EfiShellSetMap(Dp(Path3), u"FS1:"), EFI_SUCCESS);
  ASSERT_NE(mCurrentMapping, nullptr);
  EXPECT_EQ(PathText(mCurrentMapping->DevicePath), PathText(Dp(Path3)));
  EXPECT_EQ(U(mCurrentMapping->CurrentDirectoryPath), u"\\x");
  // Deleting it clears it.
  ASSERT_EQ(EfiShellSetMap(nullptr, u"fs1:"), EFI_SUCCESS);
  EXPECT_EQ(mCurrentMapping, nullptr);
  // The same name is now unknown, while a name without its colon is malformed; the two mistakes
  // give different results.
  EXPECT_EQ(EfiShellSetMap(nullptr, u"fs1:"), EFI_NOT_FOUND);
  EXPECT_EQ(EfiShellSetMap(nullptr, u"fs1"), EFI_INVALID_PARAMETER);
}

TEST_F(ShellFixture, SetMapNeedsAStorageDevice) {
  // No handle carries this path, so there is no storage device to map. The disk below does have
  // one and can be given a second name beside BLK0.
  Bytes Nowhere = Path({PciRoot(), Pci(9, 0)});
  EXPECT_EQ(EfiShellSetMap(Dp(Nowhere), u"x:"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiShellSetMap(Dp(Disk), u"mine:"), EFI_SUCCESS);
  EXPECT_EQ(PathText(EfiShellGetDevicePathFromMap(u"MINE:")), PathText(Dp(Disk)));
}

// A null FileSystem means that Dir may carry the mapping name itself.
struct CurDirCase {
  const char16_t *FileSystem;
  const char16_t *Dir;
  EFI_STATUS Status;
  const char16_t *Cwd;  // "cwd" afterwards
};

class SetCurDirTest : public ShellFixture, public ::testing::WithParamInterface<CurDirCase> {};

TEST_P(SetCurDirTest, SetsDirectoryAndCwd) {
  // Gives each case the same starting point, FS0:\a, which is also what the refused cases must
  // leave in place.
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs0:\\a"), EFI_SUCCESS);
  EXPECT_EQ(EfiShellSetCurDir((const CHAR16 *)GetParam().FileSystem, (const CHAR16 *)GetParam().Dir),
            GetParam().Status);
  EXPECT_EQ(U(EfiShellGetCurDir(nullptr)), GetParam().Cwd);
}

// "fs0:" alone selects the mapping and keeps its directory, while "fs0:\" goes to the root, shown
// without a backslash. In "\a\b\..\d\" the ".." removes b and the last separator is dropped,
// giving "\a\d"; forward slashes become backslashes. With a separate file system, "q" counts from
// the root and gives "\q", not "\a\q". Naming the mapping in both arguments is refused, and
// setting a directory on FS1 leaves the current one alone.
INSTANTIATE_TEST_SUITE_P(Cases, SetCurDirTest,
                         ::testing::Values(CurDirCase{nullptr, u"fs0:", EFI_SUCCESS, u"FS0:\\a"},
                                           CurDirCase{nullptr, u"fs0:\\", EFI_SUCCESS, u"FS0:"},
                                           CurDirCase{nullptr, u"fs0:\\a\\b\\..\\d\\", EFI_SUCCESS,
                                                      u"FS0:\\a\\d"},
                                           CurDirCase{nullptr, u"fs1:/x/y", EFI_SUCCESS, u"FS1:\\x\\y"},
                                           CurDirCase{nullptr, u"\\b", EFI_SUCCESS, u"FS0:\\b"},
                                           CurDirCase{nullptr, u"fs9:\\", EFI_NOT_FOUND, u"FS0:\\a"},
                                           CurDirCase{u"fs0:", u"fs0:\\x", EFI_INVALID_PARAMETER, u"FS0:\\a"},
                                           CurDirCase{u"fs1:", u"z", EFI_SUCCESS, u"FS0:\\a"},
                                           CurDirCase{u"fs0:", u"q", EFI_SUCCESS, u"FS0:\\q"},
                                           CurDirCase{nullptr, nullptr, EFI_INVALID_PARAMETER, u"FS0:\\a"}));

TEST_F(ShellFixture, SetCurDirOnAnotherMappingKeepsCurrent) {
  ASSERT_EQ(EfiShellSetCurDir(nullptr, u"fs0:\\a"), EFI_SUCCESS);
  ASSERT_EQ(EfiShellSetCurDir(u"fs1:", u"z\\"), EFI_SUCCESS);
  // Each mapping remembers its own directory. "z\" gains the leading backslash and loses the one
  // at the end.
  EXPECT_EQ(U(EfiShellGetCurDir(u"fs1:")), u"FS1:\\z");
  EXPECT_EQ(U(mCurrentMapping->MapName), u"FS0:");
}

TEST_F(ShellFixture, SetEnvRefusesReadOnlyNamesWithCase) {
  // These spellings are reserved for the shell itself, and the comparison is exact: "LastError"
  // below is an ordinary variable.
  for (const CHAR16 *Name : {u"cwd", u"lasterror", u"profiles", u"uefishellsupport", u"uefishellversion",
                             u"uefiversion", u"nonesting"}) {
    EXPECT_EQ(EfiShellSetEnv(Name, u"1", TRUE), EFI_INVALID_PARAMETER) << U(Name).size();
  }
  EXPECT_EQ(EfiShellSetEnv(u"", u"1", TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiShellSetEnv(u"LastError", u"1", TRUE), EFI_SUCCESS);
  // With the no-nesting option on, "nonesting" becomes writable; in the loop above it was refused.
  gShellInfoObject.ShellInitSettings.OptionFlags = SHELL_OPTION_NO_NEST;
  EXPECT_EQ(EfiShellSetEnv(u"nonesting", u"True", TRUE), EFI_SUCCESS);
  gShellInfoObject.ShellInitSettings.OptionFlags = 0;
}

TEST_F(ShellFixture, EnvironmentLayout) {
  ASSERT_EQ(EfiShellSetEnv(u"abc", u"xyz", FALSE), EFI_SUCCESS);
  auto &Stored =
      P.Variables[std::make_pair(Platform::GuidKey(&gEnvVarNamespaceGuid), std::u16string(u"abc"))];
  // Three characters of two bytes each: the value is stored without its terminator, yet reading it
  // back through the shell gives terminated text.
  EXPECT_EQ(Stored.Data.size(), 6u);
  // FALSE for the last argument asked for a non-volatile variable, so the non-volatile bit joins
  // boot-service access.
  EXPECT_EQ(Stored.Attributes, 3u);
  UINT32 Attributes = 0;
  EXPECT_EQ(U(EfiShellGetEnvEx(u"abc", &Attributes)), u"xyz");
  EXPECT_EQ(Attributes, 3u);
  // The names list: "path" (from the mappings), "abc", each with its NUL, then one more.
  const CHAR16 *Names = EfiShellGetEnv(nullptr);
  // The length is given because the text contains terminators: 4 + 1 for "path", 3 + 1 for "abc"
  // and the closing one make 10.
  EXPECT_EQ(std::u16string(Names, 10), std::u16string(u"path\0abc\0\0", 10));
  // A null value deletes the variable from the store, and the lookup afterwards must not find an
  // old cached copy.
  ASSERT_EQ(EfiShellSetEnv(u"abc", nullptr, TRUE), EFI_SUCCESS);
  EXPECT_FALSE(P.HasVariable(&gEnvVarNamespaceGuid, u"abc"));
  EXPECT_EQ(EfiShellGetEnv(u"abc"), nullptr);
  // A failed write leaves nothing cached.
  P.FailVariableWrites = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(EfiShellSetEnv(u"abc", u"1", TRUE), EFI_OUT_OF_RESOURCES);
  P.FailVariableWrites = EFI_SUCCESS;
  EXPECT_EQ(EnvCacheFind(u"abc"), nullptr);
}

TEST_F(ShellFixture, AliasesAreStoredLoweredAndNotReplacedSilently) {
  // Either side of a fixed alias of the registry is refused, in any case.
  ASSERT_EQ(AddAliasEntry(u"ls", u"dir"), EFI_SUCCESS);
  EXPECT_EQ(EfiShellSetAlias(u"ls", u"Dir", FALSE, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(EfiShellSetAlias(u"echo", u"LS", TRUE, TRUE), EFI_ACCESS_DENIED);
  ASSERT_EQ(EfiShellSetAlias(u"echo hi", u"Greet", FALSE, TRUE), EFI_SUCCESS);
  // The name is stored in lower case. The value is 7 characters and its terminator, 8 in all,
  // whereas environment values are stored without one.
  EXPECT_EQ(P.VariableText(&gAliasNamespaceGuid, u"greet"), std::u16string(u"echo hi\0", 8));
  BOOLEAN Volatile = FALSE;
  EXPECT_EQ(U(EfiShellGetAlias(u"GREET", &Volatile)), u"echo hi");
  EXPECT_TRUE(Volatile);
  // Without Replace an alias whose command is itself an alias is refused; with Replace
  // it is stored.
  EXPECT_EQ(EfiShellSetAlias(u"Greet", u"hello", FALSE, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(EfiShellGetAlias(u"hello", nullptr), nullptr);
  EXPECT_EQ(EfiShellSetAlias(u"greet", u"hello", TRUE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(U(EfiShellGetAlias(u"hello", nullptr)), u"greet");
  // An existing alias of the same name is replaced, with or without Replace.
  EXPECT_EQ(EfiShellSetAlias(u"echo bye", u"greet", FALSE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(U(EfiShellGetAlias(u"greet", nullptr)), u"echo bye");
  EXPECT_EQ(EfiShellSetAlias(u"echo ciao", u"greet", TRUE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(U(EfiShellGetAlias(u"greet", nullptr)), u"echo ciao");
  // With a null second argument, the first one names the alias to delete.
  ASSERT_EQ(EfiShellSetAlias(u"hello", nullptr, TRUE, TRUE), EFI_SUCCESS);
  ASSERT_EQ(EfiShellSetAlias(u"mkdir", u"md", FALSE, FALSE), EFI_SUCCESS);
  // The list holds alias names without their commands, each followed by a semicolon, the last one
  // too. The fixed alias "ls" is not a stored variable and does not appear.
  EXPECT_EQ(U(EfiShellGetAlias(nullptr, nullptr)), u"greet;md;");
  // The registry entry added at the start of this test is not covered by the fixture's teardown,
  // so it is released here, before the pool is counted.
  ShellCommandLibDestructor(nullptr, nullptr);
}

// The help source is a plain function pointer that cannot carry state, so the name it was asked
// for is left in a global.
std::u16string gAskedPage;
CHAR16 *RecordAskedPage(CONST CHAR16 *Command) {
  gAskedPage = U(Command);
  // Null means that there is no page, which makes GetHelpText answer not found after the name has
  // been recorded.
  return nullptr;
}

TEST_F(ShellFixture, HelpTextOfAnImageNameDropsTheEfiEnding) {
  // Clears the other help sources, so that the recording function is the only one set.
  gHelpSourceServices = {};
  gHelpSourceServices.RegisteredCommandPage = RecordAskedPage;
  CHAR16 *Text = nullptr;
  // The ending is recognised in any case, and the rest of the name keeps its spelling.
  EXPECT_EQ(mShellInterfaceRecord.GetHelpText(u"Tool.EFI", nullptr, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(gAskedPage, u"Tool");
  // Here the ending is the whole name; removing it would leave nothing to look up, so it is passed
  // on as it is.
  EXPECT_EQ(mShellInterfaceRecord.GetHelpText(u".efi", nullptr, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(gAskedPage, u".efi");
  EXPECT_EQ(Text, nullptr);
  gHelpSourceServices = {};
}

TEST_F(ShellFixture, DeviceNameFallsBackToThePathText) {
  EFI_HANDLE Volume = P.AddVolume(Path({PciRoot(), Pci(7, 0)}), V3);
  CHAR16 *Name = nullptr;
  // Without any flag there is no source to take a name from, and the call is refused before it
  // looks at the device.
  EXPECT_EQ(mShellInterfaceRecord.GetDeviceName(Volume, (EFI_SHELL_DEVICE_NAME_FLAGS)0, nullptr, &Name),
            EFI_INVALID_PARAMETER);
  // No driver names the device: component names alone find nothing, the path text does.
  EXPECT_EQ(mShellInterfaceRecord.GetDeviceName(Volume, EFI_DEVICE_NAME_USE_COMPONENT_NAME, nullptr, &Name),
            EFI_NOT_FOUND);
  EXPECT_EQ(Name, nullptr);
  ASSERT_EQ(
      mShellInterfaceRecord.GetDeviceName(
          Volume,
          (EFI_SHELL_DEVICE_NAME_FLAGS)(EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH),
          nullptr, &Name),
      EFI_SUCCESS);
  // The volume added above is the last handle, so its path is the one the name must show.
  EXPECT_EQ(U(Name), PathText((EFI_DEVICE_PATH_PROTOCOL *)P.Handles.back()->DevicePath.data()));
  PoolFree(Name);
}

TEST_F(ShellFixture, ImageThatIsNotAnApplicationIsRefused) {
  UINTN Printed = 0;
  // The hook is a plain function pointer, so the lambda cannot capture Printed and reaches it
  // through this static pointer instead.
  static UINTN *Seen;
  Seen = &Printed;
  gShellCoreHooks.PrintCoreMessage = [](UINTN Id) { *Seen = Id; };
  // Makes the loaded image count as boot-services code, as a driver would be, instead of an
  // application.
  P.NextImageCodeType = EfiBootServicesCode;
  EFI_HANDLE Parent = &P;
  EFI_STATUS Code = EFI_SUCCESS;
  Bytes Image = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0), HardDrive(1), FilePathNode(u"\\drv.efi")});
  EXPECT_EQ(RunImageWithArguments(&Parent, Dp(Image), u"drv.efi", nullptr, &Code),
            SHELL_IMAGE_NOT_APPLICATION_STATUS);
  // The caller gets the refusal twice, as the return value and as the image's exit code.
  EXPECT_EQ(Code, SHELL_IMAGE_NOT_APPLICATION_STATUS);
  EXPECT_EQ(Printed, 20u);
  // The image is loaded before its type is known, so refusing it has to unload it again.
  EXPECT_EQ(P.Unloaded, 1u);
  // The hook outlives the test while Seen points at one of its locals, so it must not stay
  // installed.
  gShellCoreHooks.PrintCoreMessage = nullptr;
}

TEST_F(ShellFixture, ExecuteStartsTheShellImageNested) {
  Bytes Device = Path({PciRoot(), Pci(1, 0), Sata(0, 0xFFFF, 0), HardDrive(1)});
  Bytes File = Path({FilePathNode(u"\\efi\\boot\\shell.efi")});
  // Both point into local buffers and are cleared before the test ends. The device and file parts
  // together give the shell image's name, the first argument below.
  gShellInfoObject.ShellDevicePath = Dp(Device);
  gShellInfoObject.ShellFilePath = Dp(File);
  // The started shell's own status arrives in Code, while the call itself reports success because
  // the start worked.
  P.StartStatus = EFI_ABORTED;
  EFI_HANDLE Parent = &P;
  EFI_STATUS Code = EFI_SUCCESS;
  CHAR16 Line[] = u"echo ^#x";
  EXPECT_EQ(EfiShellExecute(&Parent, Line, nullptr, &Code), EFI_SUCCESS);
  EXPECT_EQ(Code, EFI_ABORTED);
  // "-exit" comes before the command, and the command line is split into words. The caret in "^#x"
  // only escapes the "#" and is removed.
  EXPECT_EQ(P.StartedArguments,
            (std::vector<std::u16string>{u"FS0:\\efi\\boot\\shell.efi", u"-exit", u"echo", u"#x"}));
  gShellInfoObject.ShellDevicePath = nullptr;
  gShellInfoObject.ShellFilePath = nullptr;
}

TEST_F(ShellFixture, ExecuteUnderNoNestRunsInThisShell) {
  // The option and the variable are both set here; the line then goes to the hook and no image is
  // started.
  gShellInfoObject.ShellInitSettings.OptionFlags = SHELL_OPTION_NO_NEST;
  ASSERT_EQ(StoreShellVariable(u"nonesting", u"true", TRUE), EFI_SUCCESS);
  static std::u16string Ran;
  gShellCoreHooks.ExecuteCommandLine = [](CONST CHAR16 *Line, EFI_STATUS *Status) -> EFI_STATUS {
    Ran = U(Line);
    // The command's result is kept apart from the hook's own, so a command that was not found
    // still ends in a successful call.
    if (Status != nullptr) *Status = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  };
  EFI_HANDLE Parent = &P;
  EFI_STATUS Code = EFI_SUCCESS;
  CHAR16 Line[] = u"ls";
  EXPECT_EQ(EfiShellExecute(&Parent, Line, nullptr, &Code), EFI_SUCCESS);
  EXPECT_EQ(Ran, u"ls");
  EXPECT_EQ(Code, EFI_NOT_FOUND);
  EXPECT_TRUE(P.StartedArguments.empty());
  gShellCoreHooks.ExecuteCommandLine = nullptr;
  gShellInfoObject.ShellInitSettings.OptionFlags = 0;
}

TEST_F(ShellFixture, InstallOverParentShellAndPutItBack) {
  EFI_SHELL_PROTOCOL Parent{};
  EFI_HANDLE ParentHandle = P.AddHandle({});
  // Plays the shell that was started earlier and already has its interface on a handle.
  P.AddProtocol(ParentHandle, &gEfiShellProtocolGuid, &Parent);
  EFI_SHELL_PROTOCOL *Installed = nullptr;
  ASSERT_EQ(InstallShellProtocolInstance(&Installed), EFI_SUCCESS);
  EXPECT_EQ(Installed, &mShellInterfaceRecord);
  EXPECT_EQ(Installed->MajorVersion, 2u);
  EXPECT_EQ(Installed->MinorVersion, 2u);
  VOID *Now = nullptr;
  ASSERT_EQ(P.Fake.BootServices.HandleProtocol(ParentHandle, &gEfiShellProtocolGuid, &Now), EFI_SUCCESS);
  // The same handle now gives out this shell's interface, so programs that look the protocol up
  // there reach the new shell.
  EXPECT_EQ(Now, &mShellInterfaceRecord);
  ASSERT_EQ(RestoreOldShellProtocols(&Installed), EFI_SUCCESS);
  ASSERT_EQ(P.Fake.BootServices.HandleProtocol(ParentHandle, &gEfiShellProtocolGuid, &Now), EFI_SUCCESS);
  EXPECT_EQ(Now, &Parent);
  // The parent's interface was remembered in this list, and putting it back removes the entry.
  EXPECT_TRUE(IsListEmpty(&gShellInfoObject.OldShellList));
}

// Stays outside ShellFixture, whose setup requires that mappings are found, and therefore cleans
// up its globals itself.
TEST(ShellMappingsEmptyTest, NoDevicesMeansNotFoundAndNoPath) {
  Platform P;
  gShellInfoObject.NewEfiShellProtocol = &mShellInterfaceRecord;
  EXPECT_EQ(CreateStartupMappings(), EFI_NOT_FOUND);
  EXPECT_TRUE(IsListEmpty(&mMappingList));
  EXPECT_FALSE(P.HasVariable(&gEnvVarNamespaceGuid, u"path"));
  // Without mappings there is no current directory to return, and none can be set.
  EXPECT_EQ(EfiShellGetCurDir(nullptr), nullptr);
  EXPECT_EQ(EfiShellSetCurDir(nullptr, u"fs0:"), EFI_NOT_FOUND);
  FreeEnvVarList(&gShellEnvVarList);
  gShellInfoObject.NewEfiShellProtocol = nullptr;
}

}  // namespace
