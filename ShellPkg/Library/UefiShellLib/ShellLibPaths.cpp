// Tidying, qualifying and searching paths.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

namespace {

// Removes Count characters at Position by moving the rest of the text down.
void RemoveCharacters(CHAR16 *Position, UINTN Count) {
  // The text must have at least Count characters at Position. Copying upwards from the lowest
  // index is safe for this overlap, and the last step moves the terminator.
  UINTN Rest = StrLen(Position + Count);
  for (UINTN Index = 0; Index <= Rest; Index++) Position[Index] = Position[Index + Count];
}

// Replaces every occurrence of Search (repeating until none is left) by its first
// character: the text only ever shrinks.
void CollapseToFirstCharacter(CHAR16 *Path, CONST CHAR16 *Search) {
  UINTN SearchLength = StrLen(Search);
  // Each search starts again from the front because a removal can form a new match: "\.\.\"
  // becomes "\.\" and then "\". Search needs two or more characters, or nothing would be removed
  // and the loop would not end.
  for (CHAR16 *Hit = StrStr(Path, Search); Hit != nullptr; Hit = StrStr(Path, Search)) {
    RemoveCharacters(Hit + 1, SearchLength - 1);
  }
}

// A new pool string holding First followed by Second (either may be empty).
CHAR16 *JoinTwo(CONST CHAR16 *First, UINTN FirstLength, CONST CHAR16 *Second) {
  UINTN SecondLength = StrLen(Second);
  // The zeroed allocation supplies the terminator. FirstLength may be less than the length of
  // First, which lets callers cut out a mapping or a list element.
  CHAR16 *Joined = (CHAR16 *)PoolAllocZeroed((FirstLength + SecondLength + 1) * sizeof(CHAR16));
  if (Joined == nullptr) return nullptr;
  MemCopy(Joined, First, FirstLength * sizeof(CHAR16));
  MemCopy(Joined + FirstLength, Second, SecondLength * sizeof(CHAR16));
  return Joined;
}

CHAR16 *DuplicateText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

// A hit of the path search: a copy of Candidate when it names a file (not a directory).
CHAR16 *CopyWhenRegularFile(CHAR16 *Candidate) {
  // Candidate is handed over to this function: a hit returns that same string and a miss frees it.
  // Null is accepted, so a failed join can be passed straight in.
  if (Candidate != nullptr && PathIsRegularFile(Candidate) == EFI_SUCCESS) return Candidate;
  if (Candidate != nullptr) PoolFree(Candidate);
  return nullptr;
}

}  // namespace

extern "C" CHAR16 *EFIAPI TidyPathText(CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  // Slashes are converted first because the searches below look for backslashes only.
  for (CHAR16 *Walker = Path; *Walker != 0; Walker++) {
    if (*Walker == u'/') *Walker = u'\\';
  }
  CollapseToFirstCharacter(Path, u"\\\\");
  CollapseToFirstCharacter(Path, u"\\.\\");
  UINTN Length = StrLen(Path);
  // A final "\." has no closing backslash for the search above to match; only its dot is dropped.
  if (Length >= 2 && Path[Length - 2] == u'\\' && Path[Length - 1] == u'.') Path[Length - 1] = 0;

  for (CHAR16 *Hit = StrStr(Path, u"\\.."); Hit != nullptr; Hit = StrStr(Path, u"\\..")) {
    CHAR16 After = Hit[3];
    if (After != u'\\' && After != 0) break;
    // What follows the "\.." and its own "\" is kept aside while the element before it
    // is cut off; it moves down into place afterwards (the text never grows).
    CHAR16 *Rest = (After == 0) ? Hit + 3 : Hit + 4;
    // The text now ends in the backslash before "..", which DropLastPathElement passes over to
    // remove the element in front. "fs0:\a\b\..\c" is cut to "fs0:\a\b\", then to "fs0:\a\", and
    // "c" is moved up to it. At "fs0:\" nothing can be dropped, so the ".." just disappears.
    Hit[1] = 0;
    DropLastPathElement(Path);
    UINTN Kept = StrLen(Path);
    UINTN RestLength = StrLen(Rest);
    for (UINTN Index = 0; Index <= RestLength; Index++) Path[Kept + Index] = Rest[Index];
  }
  return Path;
}

// Cuts in place and keeps the separator before the removed element: "fs0:\a\b" and "fs0:\a\b\"
// both become "fs0:\a\". FALSE means there was nothing to cut, as for "fs0:\".
extern "C" BOOLEAN EFIAPI DropLastPathElement(CHAR16 *Path) {
  if (Path == nullptr) return FALSE;
  CHAR16 *Cut = nullptr;
  for (CHAR16 *Walker = Path; *Walker != 0; Walker++) {
    if (Walker[1] == 0) break;  // the final character is never a cut point
    // A colon counts only when no backslash follows; otherwise "fs0:\" would lose its root
    // separator.
    if (*Walker == u'\\' || (*Walker == u':' && Walker[1] != u'\\')) Cut = Walker + 1;
  }
  if (Cut == nullptr) return FALSE;
  *Cut = 0;
  return TRUE;
}

extern "C" CHAR16 *EFIAPI QualifyPath(CONST CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  CONST CHAR16 *WorkingDirectory = nullptr;
  CONST CHAR16 *Input = Path;
  CONST CHAR16 *Colon = StrStr(Path, u":");
  if (Colon != nullptr) {
    // The mapping keeps its colon, so "fs1:x" asks for the current directory of "fs1:" and leaves
    // "x" as the input.
    CHAR16 *Mapping = JoinTwo(Path, (UINTN)(Colon - Path) + 1, u"");
    if (Mapping != nullptr) {
      WorkingDirectory = CurrentDirectoryText(Mapping);
      PoolFree(Mapping);
    }
    Input = Colon + 1;
  } else {
    WorkingDirectory = ReadShellVariable(u"cwd");
  }

  CHAR16 *Result = nullptr;
  if (WorkingDirectory != nullptr) {
    // A rooted input replaces the directory but keeps its mapping: "\b" with "fs0:\a" gives
    // "fs0:\b".
    if (Input[0] == u'\\' || Input[0] == u'/') {
      CONST CHAR16 *DirColon = StrStr(WorkingDirectory, u":");
      UINTN Keep = DirColon != nullptr ? (UINTN)(DirColon - WorkingDirectory) + 1 : 0;
      Result = JoinTwo(WorkingDirectory, Keep, Input);
    } else {
      // The separator is added even if the directory already ends in one; TidyPathText collapses
      // the pair.
      CHAR16 *WithSeparator = JoinTwo(WorkingDirectory, StrLen(WorkingDirectory), u"\\");
      if (WithSeparator != nullptr) {
        Result = JoinTwo(WithSeparator, StrLen(WithSeparator), Input);
        PoolFree(WithSeparator);
      }
    }
  }
  // With no working directory, or after a failed join, the path is only tidied as given. If this
  // copy fails too, the null passes through TidyPathText.
  if (Result == nullptr) Result = DuplicateText(Path);
  return TidyPathText(Result);
}

// Tries the name as given, then under the working directory, then under each element of the search
// path. The first regular file wins, and the caller owns the returned string.
extern "C" CHAR16 *EFIAPI LocateFileOnPath(CONST CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  CHAR16 *Found = CopyWhenRegularFile(DuplicateText(FileName));
  if (Found != nullptr) return Found;

  CONST CHAR16 *WorkingDirectory = ReadShellVariable(u"cwd");
  if (WorkingDirectory != nullptr) {
    CHAR16 *WithSeparator = JoinTwo(WorkingDirectory, StrLen(WorkingDirectory), u"\\");
    if (WithSeparator != nullptr) {
      Found = CopyWhenRegularFile(JoinTwo(WithSeparator, StrLen(WithSeparator), FileName));
      PoolFree(WithSeparator);
      if (Found != nullptr) return Found;
    }
  }

  CONST CHAR16 *SearchPath = ReadShellVariable(u"path");
  if (SearchPath == nullptr) return nullptr;
  CONST CHAR16 *Name = FileName;
  for (CONST CHAR16 *Element = SearchPath;;) {
    CONST CHAR16 *End = Element;
    while (*End != 0 && *End != u';') End++;
    UINTN ElementLength = (UINTN)(End - Element);
    if (*Name == u'\\') Name++;
    // The length test keeps an empty element from reading the character before it.
    BOOLEAN HasSeparator = ElementLength > 0 && Element[ElementLength - 1] == u'\\';
    CHAR16 *Directory = JoinTwo(Element, ElementLength, HasSeparator ? u"" : u"\\");
    if (Directory == nullptr) return nullptr;
    Found = CopyWhenRegularFile(JoinTwo(Directory, StrLen(Directory), Name));
    PoolFree(Directory);
    if (Found != nullptr) return Found;
    // Tested before stepping on, since only a semicolon may be skipped.
    if (*End == 0) break;
    Element = End + 1;
  }
  return nullptr;
}

extern "C" CHAR16 *EFIAPI LocateFileWithExtensions(CONST CHAR16 *FileName) {
  static CONST CHAR16 Extensions[] = u".NSH;.EFI";
  CHAR16 *Found = LocateFileOnPath(FileName);
  if (Found != nullptr || FileName == nullptr) return Found;
  for (CONST CHAR16 *Extension = Extensions;;) {
    CONST CHAR16 *End = Extension;
    while (*End != 0 && *End != u';') End++;
    CHAR16 *ExtensionText = JoinTwo(Extension, (UINTN)(End - Extension), u"");
    if (ExtensionText == nullptr) return nullptr;
    CHAR16 *Candidate = JoinTwo(FileName, StrLen(FileName), ExtensionText);
    PoolFree(ExtensionText);
    if (Candidate == nullptr) return nullptr;
    // Each extension goes through the whole search before the next is tried, so an ".NSH" file
    // late in the search path is preferred to an ".EFI" file in the working directory.
    Found = LocateFileOnPath(Candidate);
    PoolFree(Candidate);
    if (Found != nullptr || *End == 0) return Found;
    Extension = End + 1;
  }
}
