/*
 * Finds the help text of a command by trying several sources in a fixed order and copying the
 * wanted sections out of a page marked with ".TH" titles and ".SH" headings. LineReader gives
 * lines the same way from a file or from memory. FindTitleIn moves the reader past the title and
 * CollectIn goes on from that position, so they must run in that order on the same reader.
 * FindHelpText picks the source, falling back to the strings inside an image file. Text that is
 * found is pool memory that passes to the caller.
 */
#include "ShellManParser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellInfo.h"

// Each service may stay unset; FindHelpText and SearchImageStrings test a pointer before calling
// it and treat an unset one as a source without an answer.
HelpSourceServices gHelpSourceServices = {nullptr, nullptr, nullptr, nullptr, nullptr};
// Set only while SearchImageStrings runs. It must be null on entry, because
// InstallProtocolInterface creates a new handle only when given a null one.
EFI_HANDLE mHelpPackageDriverHandle = nullptr;
EFI_HII_HANDLE mHelpPackageHiiHandle = nullptr;

namespace {

// The buffer size is in bytes, so it is divided here to get a count of characters, the closing NUL
// included.
constexpr UINTN kLineCharacters = HELP_LINE_BUFFER_SIZE / sizeof(CHAR16);
constexpr UINTN kMaxStringId = 65534;

// The end node must follow the vendor node directly in memory, since a device path is walked by
// adding each node's length.
struct HelpPackageDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// Node lengths are stored low byte first: the vendor node is 4 header bytes plus a 16-byte GUID,
// giving {20, 0}. The object is static because the installed protocol interface points straight at
// it.
HelpPackageDevicePath mHelpPackageDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {(UINT8)sizeof(VENDOR_DEVICE_PATH), 0}},
     {0xF62CCD0C, 0x2449, 0x453C, {0x8A, 0xCB, 0x8C, 0xC5, 0x7C, 0xF0, 0x2A, 0x97}}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

// Lines of a page, from an open file or from a text in memory.
struct LineReader {
  // When set, lines come from this file and the Text fields are ignored. The reader doesn't close
  // it.
  EFI_FILE_PROTOCOL *File = nullptr;
  CONST CHAR16 *Text = nullptr;
  // Counted in characters without the NUL, so the terminator is never handed out as text.
  UINTN TextLength = 0;
  UINTN TextPosition = 0;

  // Gives the next character, or FALSE at the end or on a failure. The two are told apart by
  // *Status, which holds an error only when the file read failed.
  BOOLEAN ReadUnit(BOOLEAN Ascii, CHAR16 *Character, EFI_STATUS *Status) {
    if (File == nullptr) {
      if (TextPosition >= TextLength) return FALSE;
      *Character = Text[TextPosition++];
      return TRUE;
    }
    UINTN Size = Ascii ? 1 : 2;
    UINT8 Bytes[2] = {0, 0};
    *Status = File->Read(File, &Size, Bytes);
    // A successful read of zero bytes is how the file protocol reports the end of the file.
    if (EFI_ERROR(*Status) || Size == 0) return FALSE;
    // A single byte left over at the end of a UTF-16 file is half a character, so it counts as the
    // end.
    if (!Ascii && Size != 2) return FALSE;
    *Character = Ascii ? (CHAR16)Bytes[0] : (CHAR16)(Bytes[0] | (Bytes[1] << 8));
    return TRUE;
  }

  // Reads one line without its line end into Line (kLineCharacters with the NUL).
  // *AtEnd is set when nothing was left. A cut line answers EFI_BUFFER_TOO_SMALL.
  EFI_STATUS ReadLine(CHAR16 *Line, BOOLEAN *Ascii, BOOLEAN *AtEnd) {
    EFI_STATUS Status = EFI_SUCCESS;
    *AtEnd = FALSE;
    Line[0] = 0;
    if (File != nullptr) {
      UINT64 Position = 0;
      Status = File->GetPosition(File, &Position);
      if (EFI_ERROR(Status)) return Status;
      // The encoding is detected only at the very start of the file. Later calls rely on the
      // caller handing back the same *Ascii value, which is why FindTitleIn passes it out for
      // CollectIn.
      if (Position == 0) {
        UINT8 Tag[2] = {0, 0};
        UINTN Size = 2;
        Status = File->Read(File, &Size, Tag);
        if (EFI_ERROR(Status)) return Status;
        // The bytes FF FE mark little-endian UTF-16 and stay consumed. Anything else, even a file
        // shorter than two bytes, is read as one byte per character after going back to the start,
        // so that the tested bytes aren't lost.
        if (Size == 2 && Tag[0] == 0xFF && Tag[1] == 0xFE) {
          *Ascii = FALSE;
        } else {
          *Ascii = TRUE;
          Status = File->SetPosition(File, 0);
          if (EFI_ERROR(Status)) return Status;
        }
      }
    } else if (TextPosition == 0 && TextLength != 0 && Text[0] == 0xFEFF) {
      TextPosition = 1;
    }
    UINTN Stored = 0;
    BOOLEAN Cut = FALSE;
    BOOLEAN Any = FALSE;
    CHAR16 Character = 0;
    while (ReadUnit(*Ascii, &Character, &Status)) {
      Any = TRUE;
      if (Character == CHAR_LINEFEED) break;
      // One place is kept for the NUL. Characters beyond the limit are still read and dropped up
      // to the line feed, so the next call starts on a new line and not in the middle of this one.
      if (Stored + 1 < kLineCharacters) {
        Line[Stored++] = Character;
      } else {
        Cut = TRUE;
      }
    }
    if (EFI_ERROR(Status)) return Status;
    Line[Stored] = 0;
    while (Stored > 0 && Line[Stored - 1] == CHAR_CARRIAGE_RETURN) Line[--Stored] = 0;
    // An empty line still consumed its line feed and so isn't the end. A last line without a line
    // feed is also returned normally, and only the call after it reports the end.
    if (!Any) *AtEnd = TRUE;
    return Cut ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }
};

CHAR16 UpperAscii(CHAR16 Character) {
  return (Character >= u'a' && Character <= u'z') ? (CHAR16)(Character - (u'a' - u'A')) : Character;
}

BOOLEAN IsBlank(CHAR16 Character) {
  return Character == u' ' || Character == u'\t';
}

// Differs is kept apart from NotTitle because a title for another command ends the search, while
// an ordinary line lets it go on.
enum class TitleKind { NotTitle, Matches, Differs };

// Reads a ".TH" title line; the title's name must equal Name as a whole.
TitleKind ScanTitle(CONST CHAR16 *Line, CONST CHAR16 *Name) {
  UINTN Index = 0;
  while (IsBlank(Line[Index])) Index++;
  // The tests run left to right and stop at the first mismatch, so a short line is never read past
  // its NUL.
  if (!(Line[Index] == u'.' && Line[Index + 1] == u'T' && Line[Index + 2] == u'H' &&
        IsBlank(Line[Index + 3]))) {
    return TitleKind::NotTitle;
  }
  Index += 4;
  while (IsBlank(Line[Index])) Index++;
  if (Line[Index] == 0) return TitleKind::NotTitle;
  UINTN NameIndex = 0;
  for (;; Index++) {
    CHAR16 Character = Line[Index];
    if (Character == 0) return TitleKind::Differs;
    if (IsBlank(Character)) return Name[NameIndex] == 0 ? TitleKind::Matches : TitleKind::Differs;
    // Letters a to z compare without case. With Name "ls", the title ".TH LS 0" matches, while
    // ".TH lsx 0" differs at the "x" because Name has already ended.
    if (Name[NameIndex] == 0 || UpperAscii(Character) != UpperAscii(Name[NameIndex]))
      return TitleKind::Differs;
    NameIndex++;
  }
}

// Returns a pointer into Command, not a copy: "fs0:\tools\ls" gives "ls".
CONST CHAR16 *BaseCommandName(CONST CHAR16 *Command) {
  CONST CHAR16 *Name = Command;
  for (CONST CHAR16 *Walk = Command; *Walk != 0; Walk++) {
    if (*Walk == u'\\' || *Walk == u'/' || *Walk == u':') Name = Walk + 1;
  }
  return Name;
}

// Leaves Reader on the line after the title when it succeeds. Only the first title counts: if it
// names another command, the answer is EFI_NOT_FOUND without reading further.
EFI_STATUS FindTitleIn(LineReader &Reader, CONST CHAR16 *Command, BOOLEAN *Ascii) {
  CHAR16 *Line = (CHAR16 *)PoolAllocZeroed(HELP_LINE_BUFFER_SIZE);
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  CONST CHAR16 *Name = BaseCommandName(Command);
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (;;) {
    BOOLEAN AtEnd = FALSE;
    EFI_STATUS Status = Reader.ReadLine(Line, Ascii, &AtEnd);
    // A cut line is still usable here, since the title's name stands near its start.
    if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
      Result = Status;
      break;
    }
    if (AtEnd) break;
    TitleKind Kind = ScanTitle(Line, Name);
    if (Kind != TitleKind::NotTitle) {
      Result = Kind == TitleKind::Matches ? EFI_SUCCESS : EFI_NOT_FOUND;
      break;
    }
  }
  PoolFree(Line);
  return Result;
}

// TRUE when Name is one of the ","-separated items of Sections.
BOOLEAN SectionWanted(CONST CHAR16 *Sections, CONST CHAR16 *Name) {
  CONST CHAR16 *Item = Sections;
  for (;;) {
    UINTN Index = 0;
    while (Item[Index] != 0 && Item[Index] != u',' && Name[Index] == Item[Index]) Index++;
    // Both strings must end together, and case matters. For Sections "NAME,SYNOPSIS", the name
    // "SYN" fails because the second item goes on with "O".
    if ((Item[Index] == 0 || Item[Index] == u',') && Name[Index] == 0) return TRUE;
    while (*Item != 0 && *Item != u',') Item++;
    if (*Item == 0) return FALSE;
    Item++;
  }
}

// Appends to a pool string, with *Size as its capacity in bytes. When growing fails, the old text
// stays intact and still belongs to the caller.
EFI_STATUS AppendGrow(CHAR16 **Text, UINTN *Size, CONST CHAR16 *Addition) {
  UINTN Used = *Text == nullptr ? 0 : StrLen(*Text);
  UINTN Added = StrLen(Addition);
  UINTN Needed = (Used + Added + 1) * sizeof(CHAR16);
  if (*Text == nullptr || Needed > *Size) {
    // Doubling leaves room for later appends. A first "abc" needs 8 bytes and gets 16, so the line
    // end that follows, needing 12 in all, fits without a new allocation.
    UINTN NewSize = Needed * 2;
    CHAR16 *Grown = (CHAR16 *)PoolAllocZeroed(NewSize);
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (*Text != nullptr) {
      MemCopy(Grown, *Text, Used * sizeof(CHAR16));
      PoolFree(*Text);
    }
    *Text = Grown;
    *Size = NewSize;
  }
  MemCopy(*Text + Used, Addition, (Added + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// Expects Reader to stand just after the title line. Text may already have been appended to
// *HelpText when this fails, so the caller must free it in that case too.
EFI_STATUS CollectIn(LineReader &Reader, CONST CHAR16 *Sections, CHAR16 **HelpText, UINTN *HelpSize,
                     BOOLEAN Ascii) {
  CHAR16 *Line = (CHAR16 *)PoolAllocZeroed(HELP_LINE_BUFFER_SIZE);
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  BOOLEAN Reading = FALSE;
  BOOLEAN Copied = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    BOOLEAN AtEnd = FALSE;
    Status = Reader.ReadLine(Line, &Ascii, &AtEnd);
    // An overlong line is kept in its shortened form and doesn't end the collection.
    if (Status == EFI_BUFFER_TOO_SMALL) Status = EFI_SUCCESS;
    if (EFI_ERROR(Status) || AtEnd) break;
    if (Line[0] == u'#') continue;
    // The next title starts the page of another command.
    if (Line[0] == u'.' && Line[1] == u'T' && Line[2] == u'H') break;
    if (Line[0] == u'.' && Line[1] == u'S' && Line[2] == u'H') {
      // Without a section list every section is taken. Heading lines themselves aren't copied, and
      // lines before the first heading are skipped.
      if (Sections == nullptr) {
        Reading = TRUE;
      } else {
        CONST CHAR16 *Name = Line + 3;
        while (*Name == u' ') Name++;
        Reading = SectionWanted(Sections, Name);
      }
      continue;
    }
    if (!Reading) continue;
    Status = AppendGrow(HelpText, HelpSize, Line);
    if (!EFI_ERROR(Status)) Status = AppendGrow(HelpText, HelpSize, u"\r\n");
    if (EFI_ERROR(Status)) break;
    Copied = TRUE;
  }
  PoolFree(Line);
  // A page whose wanted sections are absent or have no lines answers EFI_NOT_FOUND instead of
  // success with a null text.
  if (!Copied) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  return Status;
}

EFI_STATUS SearchReader(LineReader &Reader, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                        CHAR16 **HelpText) {
  BOOLEAN Ascii = FALSE;
  EFI_STATUS Status = FindTitleIn(Reader, Command, &Ascii);
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = 0;
  CHAR16 *Text = nullptr;
  // Uses the same reader and the encoding found with the title, since the file is no longer at its
  // start. *HelpText is written only on success.
  Status = CollectIn(Reader, Sections, &Text, &Size, Ascii);
  if (EFI_ERROR(Status)) {
    if (Text != nullptr) PoolFree(Text);
    return Status;
  }
  *HelpText = Text;
  return EFI_SUCCESS;
}

// Searches a page in pool memory and frees it.
EFI_STATUS SearchOwnedPage(CHAR16 *Page, CONST CHAR16 *Command, CONST CHAR16 *Sections, CHAR16 **HelpText) {
  // Page is freed whatever the result, so the caller must not use it afterwards. The found text is
  // a separate allocation.
  EFI_STATUS Status = SearchHelpPage(Page, Command, Sections, HelpText);
  PoolFree(Page);
  return Status;
}

VOID CloseHelpFile(SHELL_FILE_HANDLE File) {
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  if (Shell != nullptr && Shell->CloseFile != nullptr) {
    Shell->CloseFile(File);
  } else {
    ((EFI_FILE_PROTOCOL *)File)->Close((EFI_FILE_PROTOCOL *)File);
  }
}

BOOLEAN EndsWithMan(CONST CHAR16 *Name, UINTN Length) {
  return Length >= 4 && Name[Length - 4] == u'.' && Name[Length - 3] == u'm' && Name[Length - 2] == u'a' &&
         Name[Length - 1] == u'n';
}

// Searches the HII strings carried in the image file ImageName.
EFI_STATUS SearchImageStrings(CONST CHAR16 *ImageName, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                              CHAR16 **HelpText) {
  // The returned path is pool memory owned by this function and is freed at the end.
  CHAR16 *Path =
      gHelpSourceServices.LocateFileOnPath ? gHelpSourceServices.LocateFileOnPath(ImageName) : nullptr;
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (Shell != nullptr && Shell->GetDevicePathFromFilePath != nullptr) {
    DevicePath = Shell->GetDevicePathFromFilePath(Path);
  }
  EFI_HANDLE Image = nullptr;
  // The image is loaded but not started: loading is enough for the firmware to publish its HII
  // package list on the image handle, and none of its code runs.
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, DevicePath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    *HelpText = nullptr;
    // LoadImage can return a valid handle together with EFI_SECURITY_VIOLATION, and that image has
    // to be unloaded. Clearing Image keeps the cleanup below from unloading it twice.
    if (Status == EFI_SECURITY_VIOLATION && Image != nullptr) gBS->UnloadImage(Image);
    Image = nullptr;
  }
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (!EFI_ERROR(Status)) {
    EFI_HII_PACKAGE_LIST_HEADER *PackageList = nullptr;
    Status = gBS->OpenProtocol(Image, &gEfiHiiPackageListProtocolGuid, (VOID **)&PackageList, gImageHandle,
                               nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) *HelpText = nullptr;
    if (!EFI_ERROR(Status)) {
      // Creates a temporary driver handle carrying the vendor device path, under which the package
      // list is then registered.
      Status = gBS->InstallProtocolInterface(&mHelpPackageDriverHandle, &gEfiDevicePathProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &mHelpPackageDevicePath);
    }
    if (!EFI_ERROR(Status))
      Status = gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, (VOID **)&Database);
    if (!EFI_ERROR(Status)) {
      Status =
          Database->NewPackageList(Database, PackageList, mHelpPackageDriverHandle, &mHelpPackageHiiHandle);
    }
    if (!EFI_ERROR(Status)) {
      Status = EFI_NOT_FOUND;
      // String identifiers start at 1. The walk stops at the first one that yields no string; a
      // string that isn't the wanted page is freed and the next is tried.
      for (UINTN Id = 1; Id <= kMaxStringId; Id++) {
        CHAR16 *Page = gHelpSourceServices.FetchHiiString
                           ? gHelpSourceServices.FetchHiiString(mHelpPackageHiiHandle, (EFI_STRING_ID)Id)
                           : nullptr;
        if (Page == nullptr) {
          Status = EFI_NOT_FOUND;
          break;
        }
        if (!EFI_ERROR(SearchOwnedPage(Page, Command, Sections, HelpText))) {
          Status = EFI_SUCCESS;
          break;
        }
      }
    }
  }
  // Reached on success and failure alike, so each resource is tested before it is released.
  // Resetting both globals lets the next search start from null handles.
  if (mHelpPackageDriverHandle != nullptr) {
    gBS->UninstallProtocolInterface(mHelpPackageDriverHandle, &gEfiDevicePathProtocolGuid,
                                    &mHelpPackageDevicePath);
    mHelpPackageDriverHandle = nullptr;
  }
  if (mHelpPackageHiiHandle != nullptr) {
    if (Database != nullptr) Database->RemovePackageList(Database, mHelpPackageHiiHandle);
    mHelpPackageHiiHandle = nullptr;
  }
  // Unloaded only now because PackageList was obtained from the image's handle and had to remain
  // valid while it was registered.
  if (Image != nullptr) gBS->UnloadImage(Image);
  if (DevicePath != nullptr) PoolFree(DevicePath);
  PoolFree(Path);
  return Status;
}

}  // namespace

// Call this before CollectHelpSections on the same open file, and pass the *Ascii result on to it.
// The file stays open.
EFI_STATUS FindTitleLine(SHELL_FILE_HANDLE File, CONST CHAR16 *Command, BOOLEAN *Ascii) {
  if (File == nullptr || Command == nullptr || Ascii == nullptr) return EFI_INVALID_PARAMETER;
  LineReader Reader;
  Reader.File = (EFI_FILE_PROTOCOL *)File;
  return FindTitleIn(Reader, Command, Ascii);
}

// The file position must be after the title. *HelpText must be null or a pool string whose
// capacity in bytes is *HelpSize, because new text is appended to it.
EFI_STATUS CollectHelpSections(SHELL_FILE_HANDLE File, CONST CHAR16 *Sections, CHAR16 **HelpText,
                               UINTN *HelpSize, BOOLEAN Ascii) {
  if (File == nullptr || HelpText == nullptr || HelpSize == nullptr) return EFI_INVALID_PARAMETER;
  LineReader Reader;
  Reader.File = (EFI_FILE_PROTOCOL *)File;
  return CollectIn(Reader, Sections, HelpText, HelpSize, Ascii);
}

// Page is only read and stays with the caller.
EFI_STATUS SearchHelpPage(CONST CHAR16 *Page, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                          CHAR16 **HelpText) {
  if (Page == nullptr || Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  LineReader Reader;
  Reader.Text = Page;
  Reader.TextLength = StrLen(Page);
  return SearchReader(Reader, Command, Sections, HelpText);
}

EFI_STATUS FindHelpText(CONST CHAR16 *HelpFileName, CONST CHAR16 *Command, CONST CHAR16 *Sections,
                        CHAR16 **HelpText) {
  if (Command == nullptr || HelpText == nullptr || HelpFileName == nullptr) return EFI_INVALID_PARAMETER;

  CHAR16 *Page = gHelpSourceServices.RegisteredCommandPage
                     ? gHelpSourceServices.RegisteredCommandPage(Command)
                     : nullptr;
  // A registered page settles the search: if its title or sections don't match, that error is
  // returned and no later source is tried. The same holds for a dynamic command's page.
  if (Page != nullptr) return SearchOwnedPage(Page, Command, Sections, HelpText);

  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic =
      gHelpSourceServices.LookUpDynamicCommand ? gHelpSourceServices.LookUpDynamicCommand(Command) : nullptr;
  if (Dynamic != nullptr && Dynamic->GetHelp != nullptr) {
    Page = Dynamic->GetHelp(Dynamic, "en");
    if (Page != nullptr) return SearchOwnedPage(Page, Command, Sections, HelpText);
  }

  // The ".man" file: the name as given when it ends in ".man", else with ".man" added.
  UINTN NameLength = StrLen(HelpFileName);
  BOOLEAN HasMan = EndsWithMan(HelpFileName, NameLength);
  UINTN ManLength = HasMan ? NameLength : NameLength + 4;
  // The extra character is the NUL, which the zero-filled allocation supplies, as neither copy
  // below writes one.
  CHAR16 *ManName = (CHAR16 *)PoolAllocZeroed((ManLength + 1) * sizeof(CHAR16));
  if (ManName == nullptr) return EFI_INVALID_PARAMETER;
  MemCopy(ManName, HelpFileName, NameLength * sizeof(CHAR16));
  if (!HasMan) MemCopy(ManName + NameLength, u".man", 4 * sizeof(CHAR16));

  SHELL_FILE_HANDLE File = nullptr;
  EFI_SHELL_PROTOCOL *Shell = gShellInfoObject.NewEfiShellProtocol;
  CHAR16 *Found =
      gHelpSourceServices.LocateFileOnPath ? gHelpSourceServices.LocateFileOnPath(ManName) : nullptr;
  if (Found != nullptr) {
    // A failed open resets File to null, which is what sends the search on to the shell's own
    // device.
    if (Shell != nullptr && Shell->OpenFileByName != nullptr &&
        EFI_ERROR(Shell->OpenFileByName(Found, &File, EFI_FILE_MODE_READ))) {
      File = nullptr;
    }
    PoolFree(Found);
  }
  if (File == nullptr && gHelpSourceServices.OpenFileOnShellDevice != nullptr &&
      EFI_ERROR(gHelpSourceServices.OpenFileOnShellDevice(ManName, &File))) {
    File = nullptr;
  }
  if (File != nullptr) {
    LineReader Reader;
    Reader.File = (EFI_FILE_PROTOCOL *)File;
    EFI_STATUS Status = SearchReader(Reader, Command, Sections, HelpText);
    CloseHelpFile(File);
    // Unlike a command's own page, a file without a match isn't final, and the image strings are
    // tried next.
    if (!EFI_ERROR(Status)) {
      PoolFree(ManName);
      return EFI_SUCCESS;
    }
  }

  // The strings of the image file: the ".man" name ending in ".efi" instead.
  ManName[ManLength - 3] = u'e';
  // Both endings have the same length, so the name is changed in place: "ls.man" has ManLength 6,
  // and positions 3 to 5 turn it into "ls.efi".
  ManName[ManLength - 2] = u'f';
  ManName[ManLength - 1] = u'i';
  EFI_STATUS Status = SearchImageStrings(ManName, Command, Sections, HelpText);
  PoolFree(ManName);
  return Status;
}
