/*
 * Checks how paths are tidied, cut and made absolute, and how a file is found by extension or
 * along the PATH variable. The first two tables work on plain text and need no shell. The later
 * tests share a fixture with two mappings and different current directories, because the answers
 * depend on both. Results that come back as new buffers go through Take, and the pool checks catch
 * any left behind.
 */
#include "ShellLibFixture.h"

namespace {

struct TidyCase {
  const char16_t *Input;
  const char16_t *Output;
};

class TidyPathTextTest : public ::testing::TestWithParam<TidyCase> {};

TEST_P(TidyPathTextTest, Tidies) {
  // Tidying works in place, so the literal is first copied into a string that may be written to.
  std::u16string Path = GetParam().Input;
  EXPECT_EQ(std::u16string(TidyPathText(Path.data())), std::u16string(GetParam().Output));
}

// In the first row slashes become backslashes, the doubled one and the single dot vanish, and the
// two dots remove c, which leaves fs0:\\a\\b\\. Extra double dots stop at the root, while ..x is
// an ordinary name.
INSTANTIATE_TEST_SUITE_P(Table, TidyPathTextTest,
                         ::testing::Values(TidyCase{u"fs0:/a//b/./c/..", u"fs0:\\a\\b\\"},
                                           TidyCase{u"fs0:\\a\\..\\..\\b", u"fs0:\\b"},
                                           TidyCase{u"fs0:\\a\\.", u"fs0:\\a\\"},
                                           TidyCase{u"fs0:\\a\\b\\..\\c", u"fs0:\\a\\c"},
                                           TidyCase{u"fs0:\\a\\..x", u"fs0:\\a\\..x"},
                                           TidyCase{u"\\\\\\x", u"\\x"}, TidyCase{u"", u""}));

struct DropCase {
  const char16_t *Input;
  const char16_t *Output;
  bool Cut;
};

class DropLastPathElementTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropLastPathElementTest, CutsAfterTheLastSeparator) {
  std::u16string Path = GetParam().Input;
  EXPECT_EQ(DropLastPathElement(Path.data()) != 0, GetParam().Cut);
  // The cut writes a terminator but leaves the string object's length alone, so the comparison
  // must go through c_str() to stop there.
  EXPECT_EQ(std::u16string(Path.c_str()), std::u16string(GetParam().Output));
}

// A colon counts as a separator as well, so fs0:a becomes fs0:. A root has nothing left to cut and
// reports false.
INSTANTIATE_TEST_SUITE_P(Table, DropLastPathElementTest,
                         ::testing::Values(DropCase{u"fs0:\\a\\b", u"fs0:\\a\\", true},
                                           DropCase{u"fs0:\\a\\", u"fs0:\\", true},
                                           DropCase{u"fs0:a", u"fs0:", true},
                                           DropCase{u"fs0:\\", u"fs0:\\", false},
                                           DropCase{u"abc", u"abc", false}));

class QualifyPathTest : public ShellLibFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the mappings are added to what it prepares.
    ShellLibFixture::SetUp();
    Shell.AddMapping(u"fs1:");
    Shell.CurrentDirectories[u"FS1:"] = u"fs1:\\top";
    Shell.SetCurrentDirectory(u"fs0:\\dir");
  }
};

TEST_F(QualifyPathTest, MakesPathsAbsoluteAndTidy) {
  // Paths without a mapping start from fs0:\\dir, and fs1:y starts from the current directory of
  // fs1. So ..\\z climbs out of dir and gives fs0:\\z.
  const TidyCase Cases[] = {{u"\\x", u"fs0:\\x"},    {u"/x", u"fs0:\\x"},
                            {u"x", u"fs0:\\dir\\x"}, {u"fs1:y", u"fs1:\\top\\y"},
                            {u"..\\z", u"fs0:\\z"},  {u"fs1:\\q\\.\\r", u"fs1:\\q\\r"},
                            {u"fs9:a", u"fs9:a"}};  // unknown mapping: tidied copy
  for (const auto &Case : Cases) {
    EXPECT_EQ(Take(QualifyPath((CONST CHAR16 *)Case.Input)), std::u16string(Case.Output));
  }
  // Without a current directory there is nothing to put in front, so the relative path is only
  // tidied.
  Shell.Environment.erase(u"CWD");
  EXPECT_EQ(Take(QualifyPath(u"a//b")), u"a\\b");
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(QualifyPathTest, LocatesFilesInOrderOfPreference) {
  // The files are added from the least to the most preferred, so each addition must change the
  // answer: EFI, then NSH, then the exact name. The extension comes back in the library's upper
  // case although the file was added in lower case.
  Shell.AddFile(u"fs0:\\dir\\startup.efi", "");
  EXPECT_EQ(Take(LocateFileWithExtensions(u"startup")), u"startup.EFI");
  Shell.AddFile(u"fs0:\\dir\\startup.nsh", "");
  EXPECT_EQ(Take(LocateFileWithExtensions(u"startup")), u"startup.NSH");
  Shell.AddFile(u"fs0:\\dir\\startup", "");
  EXPECT_EQ(Take(LocateFileWithExtensions(u"startup")), u"startup");
  EXPECT_EQ(Take(LocateFileWithExtensions(u"missing")), u"<null>");
}

TEST_F(QualifyPathTest, WalksThePathVariableAndSkipsDirectories) {
  Shell.AddDirectory(u"fs1:\\bin");
  Shell.AddDirectory(u"fs1:\\bin\\tool");  // a directory of the name is no hit
  Shell.AddDirectory(u"fs1:\\tools");
  Shell.AddFile(u"fs1:\\tools\\tool", "x");
  // One entry ends with a backslash and the other does not, and the second search has a leading
  // one; none of this may double the separator in the result.
  Shell.Environment[u"PATH"] = u"fs1:\\bin;fs1:\\tools\\";
  EXPECT_EQ(Take(LocateFileOnPath(u"tool")), u"fs1:\\tools\\tool");
  EXPECT_EQ(Take(LocateFileOnPath(u"\\tool")), u"fs1:\\tools\\tool");
  EXPECT_TRUE(Services.LivePool.empty());
}

}  // namespace
