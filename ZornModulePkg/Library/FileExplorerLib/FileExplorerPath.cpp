// Joining a directory's path text with a name, as the explorer keeps its entries' names.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

BOOLEAN At(CONST CHAR16 *String, CONST CHAR16 *Pattern) {
  for (UINTN Index = 0; Pattern[Index] != 0; Index++) {
    if (String[Index] != Pattern[Index]) return FALSE;
  }
  return TRUE;
}

// Moves the text from From (terminator included) down to To.
VOID ShiftDown(CHAR16 *To, CONST CHAR16 *From) {
  do {
    *To++ = *From;
  } while (*From++ != 0);
}

// Resolves "\..\" (with the component before it) and "\.\" in place, left to right.
VOID Normalise(CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  UINTN Index = 0;
  while (Index < Length) {
    if (At(&Text[Index], u"\\..\\")) {
      UINTN Start = Index;
      while (Start > 0 && Text[Start - 1] != u'\\') Start--;
      if (Start > 0) Start--;  // the backslash in front of that component
      // Keep the backslash that follows the dots.
      ShiftDown(&Text[Start], &Text[Index + 3]);
      Length -= Index + 3 - Start;
      Index = Start;
    } else if (At(&Text[Index], u"\\.\\")) {
      ShiftDown(&Text[Index], &Text[Index + 2]);
      Length -= 2;
    } else {
      Index++;
    }
  }
}

}  // namespace

extern "C" CHAR16 *EFIAPI JoinFilePathText(CONST CHAR16 *Path, CONST CHAR16 *Name) {
  if (Path == NULL || Name == NULL) return NULL;
  UINTN PathLength = StrLen(Path);
  UINTN NameLength = StrLen(Name);
  if (PathLength > MAX_UINTN / 4 || NameLength > MAX_UINTN / 4) return NULL;
  BOOLEAN Separator = !(PathLength == 1 && Path[0] == u'\\');
  UINTN Characters = PathLength + (Separator ? 1 : 0) + NameLength + 1;
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAlloc(Characters * sizeof(CHAR16)));
  if (Text == NULL) return NULL;
  MemCopy(Text, Path, PathLength * sizeof(CHAR16));
  UINTN At = PathLength;
  if (Separator) Text[At++] = u'\\';
  MemCopy(&Text[At], Name, NameLength * sizeof(CHAR16));
  Text[At + NameLength] = 0;
  Normalise(Text);
  return Text;
}
