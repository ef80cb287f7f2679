// ls: lists the entries of a directory that match a pattern, with attribute filters,
// recursion into sub-directories and a standard-format variant for scripts.
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Level2Files.h"

namespace {

// Lists a directory in steps: RunCommandLs turns the command line into a root path, a search
// pattern and an attribute mask, and ListDirectory expands the pattern, filters and prints the
// entries, then hands over to ListSubDirectories when "-r" is given. Those two call each other
// once per directory level and share one Found flag, owned by the outermost call, which decides at
// the end whether anything matched in the whole tree. With "-sfo" the header and volume record
// come first, then bare file records without footers.
const ShellOptionSpec kLsOptions[] = {
    {u"-r", OptionFlag}, {u"-a", OptionPrefix}, {u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};

// Column 0 of the cursor's row, where the listing's records start.
INT32 CursorRow() {
  return gST->ConOut->Mode->CursorRow;
}

// A text shorter than the suffix is turned away first, because the subtraction below would
// otherwise wrap around and point outside the text.
BOOLEAN EndsWithIgnoringCase(CONST CHAR16 *Text, CONST CHAR16 *Suffix) {
  UINTN Length = StrLen(Text), SuffixLength = StrLen(Suffix);
  if (Length < SuffixLength) return FALSE;
  return mCollation->StriColl(mCollation, (CHAR16 *)Text + Length - SuffixLength, (CHAR16 *)Suffix) == 0;
}

BOOLEAN TimeIsConvertible(CONST EFI_TIME &Time) {
  // A zone offset is in minutes, so the accepted range is one day either way. The month is checked
  // as well, so a time field left at zero is not converted.
  return Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && Time.TimeZone >= -1440 && Time.TimeZone <= 1440 &&
         Time.Month >= 1 && Time.Month <= 12;
}

// The volume record of the standard format, read through an open handle of the volume.
VOID PrintVolumeRecord(SHELL_FILE_HANDLE Handle) {
  EFI_FILE_PROTOCOL *File = (EFI_FILE_PROTOCOL *)Handle;
  UINTN Size = 0;
  // The first call passes no buffer and is expected to fail with EFI_BUFFER_TOO_SMALL, which
  // leaves the needed size in Size. Any other outcome, or a size without room for one label
  // character, ends the record silently.
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return;
  // The extra zeroed character keeps VolumeLabel terminated even if the driver fills all Size
  // bytes without a terminator.
  EFI_FILE_SYSTEM_INFO *Info = (EFI_FILE_SYSTEM_INFO *)PoolAllocZeroed(Size + sizeof(CHAR16));
  if (Info == nullptr) return;
  if (!EFI_ERROR(File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, Info))) {
    PrintHiiMessage(0, CursorRow(), nullptr, STR_LS_SFO_VOLUME, mLevel2HiiHandle, Info->VolumeLabel,
                    Info->VolumeSize, Info->ReadOnly ? u"TRUE" : u"FALSE", Info->FreeSpace,
                    (UINT64)Info->BlockSize);
  }
  PoolFree(Info);
}

VOID PrintSfoVolumeRecord(EFI_SHELL_FILE_INFO *List, CONST CHAR16 *RootPath) {
  // The first entry with an open handle is enough, since the volume's data can be read through it.
  // A path is opened below only when no entry has one.
  for (EFI_SHELL_FILE_INFO *Entry = FirstFileOfList(List); Entry != nullptr;
       Entry = NextFileOfList(List, Entry)) {
    if (Entry->Handle != nullptr) {
      PrintVolumeRecord(Entry->Handle);
      return;
    }
  }
  EFI_SHELL_FILE_INFO *First = FirstFileOfList(List);
  // The path comes from the first entry found, or from the root when the list is empty. The text
  // is new and is freed here.
  CHAR16 *Name = BuildListingHeaderPath(First != nullptr ? First->FullName : RootPath);
  if (Name == nullptr) return;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (!EFI_ERROR(OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0))) {
    PrintVolumeRecord(Handle);
    CloseOpenFile(&Handle);
  }
  PoolFree(Name);
}

// Whether the attribute filter lets an entry through.
BOOLEAN ShownByFilter(UINT64 Attribute, UINT64 Attribs, UINTN LetterCount) {
  // Without "-a" the mask is zero, and hidden and system entries are left out.
  if (Attribs == 0) return (Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)) == 0;
  // An entry must carry all requested bits: for "-a hs" one that is hidden but not system fails. A
  // bare "-a" and the five letters "adhrs" both give EFI_FILE_VALID_ATTR, so the letter count
  // tells them apart: zero letters show everything, five demand all five bits.
  if (Attribs != EFI_FILE_VALID_ATTR || LetterCount == 5) return (Attribute & Attribs) == Attribs;
  return TRUE;
}

// The texts of the per-entry messages, fetched once per listed directory rather than
// once per entry.
struct EntryFormats {
  // The first four texts are set for a normal listing and SfoFile for "-sfo". The rest stay null,
  // which is what lets Release run after either kind of Fetch, or after one that failed halfway.
  CHAR16 *LineStart = nullptr;
  CHAR16 *FileName = nullptr;
  CHAR16 *ProgramName = nullptr;
  CHAR16 *DirectoryName = nullptr;
  CHAR16 *SfoFile = nullptr;

  BOOLEAN Fetch(BOOLEAN Sfo) {
    if (Sfo) {
      SfoFile = HiiStringFetch(mLevel2HiiHandle, STR_LS_SFO_FILE, nullptr);
      return SfoFile != nullptr;
    }
    LineStart = HiiStringFetch(mLevel2HiiHandle, STR_LS_LINE_START, nullptr);
    FileName = HiiStringFetch(mLevel2HiiHandle, STR_LS_FILE_NAME, nullptr);
    ProgramName = HiiStringFetch(mLevel2HiiHandle, STR_LS_PROGRAM_NAME, nullptr);
    DirectoryName = HiiStringFetch(mLevel2HiiHandle, STR_LS_DIRECTORY_NAME, nullptr);
    return LineStart != nullptr && FileName != nullptr && ProgramName != nullptr && DirectoryName != nullptr;
  }
  // Frees whatever was fetched but does not reset the fields, so it must run once per Fetch, after
  // the last entry is printed.
  VOID Release() {
    CHAR16 *Texts[] = {LineStart, FileName, ProgramName, DirectoryName, SfoFile};
    for (CHAR16 *Text : Texts) {
      if (Text != nullptr) PoolFree(Text);
    }
  }
};

VOID PrintSfoFileRecord(CONST EntryFormats &Formats, EFI_SHELL_FILE_INFO *Entry) {
  EFI_FILE_INFO *Info = Entry->Info;
  UINT64 A = Info->Attribute;
  CONST EFI_TIME &C = Info->CreateTime, &L = Info->LastAccessTime, &M = Info->ModificationTime;
  // The arguments must keep the order the format text expects: the attribute letters a, d, h, r,
  // s, then creation, access and modification time. A read-only directory passes "", "d", "", "r",
  // "". The time fields are widened to UINTN because they travel through a variable argument list.
  PrintColored(0, CursorRow(), Formats.SfoFile, Entry->FullName, Info->FileSize, Info->PhysicalSize,
               (A & EFI_FILE_ARCHIVE) ? u"a" : u"", (A & EFI_FILE_DIRECTORY) ? u"d" : u"",
               (A & EFI_FILE_HIDDEN) ? u"h" : u"", (A & EFI_FILE_READ_ONLY) ? u"r" : u"",
               (A & EFI_FILE_SYSTEM) ? u"s" : u"", (UINTN)C.Hour, (UINTN)C.Minute, (UINTN)C.Second,
               (UINTN)C.Day, (UINTN)C.Month, (UINTN)C.Year, (UINTN)L.Hour, (UINTN)L.Minute, (UINTN)L.Second,
               (UINTN)L.Day, (UINTN)L.Month, (UINTN)L.Year, (UINTN)M.Hour, (UINTN)M.Minute, (UINTN)M.Second,
               (UINTN)M.Day, (UINTN)M.Month, (UINTN)M.Year);
}

VOID PrintNormalLine(CONST EntryFormats &Formats, EFI_SHELL_FILE_INFO *Entry) {
  EFI_FILE_INFO *Info = Entry->Info;
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PrintColored(-1, -1, Formats.LineStart, &Info->ModificationTime, Directory ? u"<DIR>" : u"",
               (UINTN)((Info->Attribute & EFI_FILE_READ_ONLY) ? u'r' : u' '), Info->FileSize);
  // The directory test comes first, so a directory named "x.efi" gets the directory format and not
  // the program one.
  CONST CHAR16 *NameFormat = Formats.FileName;
  if (Directory) {
    NameFormat = Formats.DirectoryName;
  } else if (EndsWithIgnoringCase(Entry->FileName, u".efi") ||
             EndsWithIgnoringCase(Entry->FileName, u".nsh")) {
    NameFormat = Formats.ProgramName;
  }
  PrintColored(-1, -1, NameFormat, Entry->FileName);
}

VOID PrintFooter(UINT64 Files, UINT64 Bytes, UINT64 Directories) {
  PrintHiiMessage(-1, -1, nullptr, STR_LS_FOOTER, mLevel2HiiHandle, Files, Bytes, Directories);
}

// The header for the directory part of a search path.
VOID PrintHeaderForSearch(CONST CHAR16 *SearchPath) {
  // DropLastPathElement cuts the text in place, so it works on a copy and leaves the caller's
  // search path whole.
  CHAR16 *Directory = (CHAR16 *)PoolAllocateCopy(StrSize(SearchPath), SearchPath);
  if (Directory == nullptr) return;
  DropLastPathElement(Directory);
  PrintDirectoryHeader(Directory);
  PoolFree(Directory);
}

// Walks the sub-directories with a pattern of its own, "*", because a search such as "*.efi" would
// not return the directories to descend into. Found is handed down so that a match at any depth
// counts for the outermost call.
SHELL_STATUS ListSubDirectories(CONST CHAR16 *RootPath, BOOLEAN Sfo, CONST CHAR16 *SearchString,
                                BOOLEAN *Found, UINT64 Attribs, UINTN LetterCount, INT16 TimeZone) {
  UINTN Length = StrLen(RootPath);
  BOOLEAN HasSeparator = Length > 0 && (RootPath[Length - 1] == u'\\' || RootPath[Length - 1] == u'/');
  // The separator is added only where it is missing: "fs0:\efi" becomes "fs0:\efi\*" and "fs0:\"
  // becomes "fs0:\*".
  CHAR16 *Pattern = JoinText(RootPath, HasSeparator ? u"" : u"\\", u"*");
  if (Pattern == nullptr) return SHELL_OUT_OF_RESOURCES;
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Expanded = ExpandFileArgument(Pattern, EFI_FILE_MODE_READ, &List);
  PoolFree(Pattern);
  // A directory that cannot be expanded counts as having no sub-directories, so the rest of the
  // tree is still listed. Lack of memory is the exception and stops the walk.
  if (EFI_ERROR(Expanded)) return Expanded == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_SUCCESS;
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (EFI_SHELL_FILE_INFO *Entry = FirstFileOfList(List); Entry != nullptr;
       Entry = NextFileOfList(List, Entry)) {
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
    // The dot entries name the directory itself and its parent; following them would make the
    // recursion endless.
    if (!FileEntryIsDirectory(Entry) || IsDotEntryName(Entry->FileName)) continue;
    Result =
        ListDirectory(Entry->FullName, Sfo, SearchString, Found, TRUE, Attribs, LetterCount, TimeZone, FALSE);
    if (Result != SHELL_SUCCESS) break;
  }
  ReleaseFileList(&List);
  return Result;
}

}  // namespace

// Returns a new text that the caller frees, or null for a null path, a missing current directory
// or a failed allocation. A path without ":" is put under the current directory.
extern "C" CHAR16 *EFIAPI BuildListingHeaderPath(CONST CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  CHAR16 *Result = nullptr;
  if (StrStr(Path, u":") == nullptr) {
    CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
    if (Cwd == nullptr) return nullptr;
    // One leading backslash is dropped because the join supplies the separator.
    Result = JoinText(Cwd, u"\\", Path[0] == u'\\' ? Path + 1 : Path);
  } else {
    Result = JoinText(Path, nullptr, nullptr);
  }
  if (Result == nullptr) return nullptr;
  TidyPathText(Result);
  // Trailing stars are cut so that "fs0:\efi\*" is shown as "fs0:\efi\". A pattern such as "*.efi"
  // does not end in a star and stays as it is.
  UINTN Length = StrLen(Result);
  while (Length > 0 && Result[Length - 1] == u'*') Result[--Length] = u'\0';
  return Result;
}

extern "C" VOID EFIAPI PrintDirectoryHeader(CONST CHAR16 *Path) {
  CHAR16 *Header = BuildListingHeaderPath(Path);
  if (Header == nullptr) return;
  PrintHiiMessage(0, CursorRow(), nullptr, STR_LS_HEADER, mLevel2HiiHandle, Header);
  PoolFree(Header);
}

// Lists one directory and, if asked, the tree below it. A null Found marks the outermost call,
// which alone prints the "-sfo" header and volume record and settles the result when nothing
// matched. ListUnfiltered says that no pattern was typed, so an empty directory is then a valid
// answer.
extern "C" SHELL_STATUS EFIAPI ListDirectory(CONST CHAR16 *RootPath, BOOLEAN Sfo, CONST CHAR16 *SearchString,
                                             BOOLEAN *Found, BOOLEAN Recursive, UINT64 Attribs,
                                             UINTN LetterCount, INT16 TimeZone, BOOLEAN ListUnfiltered) {
  BOOLEAN TopLevel = Found == nullptr;
  BOOLEAN LocalFound = FALSE;
  if (TopLevel) Found = &LocalFound;

  UINTN RootLength = StrLen(RootPath);
  BOOLEAN HasSeparator =
      RootLength > 0 && (RootPath[RootLength - 1] == u'\\' || RootPath[RootLength - 1] == u'/');
  CHAR16 *SearchPath = JoinText(RootPath, HasSeparator ? u"" : u"\\", SearchString);
  if (SearchPath == nullptr) return SHELL_OUT_OF_RESOURCES;
  TidyPathText(SearchPath);

  EFI_SHELL_FILE_INFO *List = nullptr;
  // A failed expansion is treated as an empty list; the not-found handling at the end decides what
  // it means.
  if (EFI_ERROR(ExpandFileArgument(SearchPath, EFI_FILE_MODE_READ, &List))) List = nullptr;

  if (Sfo && TopLevel) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_SFO_HEADER, mLevel2HiiHandle, u"ls");
    PrintSfoVolumeRecord(List, RootPath);
  }

  SHELL_STATUS Result = SHELL_SUCCESS;
  UINT64 FileCount = 0, DirectoryCount = 0, ByteTotal = 0;
  BOOLEAN ShownHere = FALSE;
  EntryFormats Formats;
  // When the texts cannot be fetched, Result keeps the loop from starting, and Release still frees
  // those that did arrive.
  if (List != nullptr && !Formats.Fetch(Sfo)) Result = SHELL_OUT_OF_RESOURCES;
  for (EFI_SHELL_FILE_INFO *Entry = FirstFileOfList(List); Result == SHELL_SUCCESS && Entry != nullptr;
       Entry = NextFileOfList(List, Entry)) {
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
    EFI_FILE_INFO *Info = Entry->Info;
    if (Info == nullptr) continue;
    EFI_TIME Now;
    if (!EFI_ERROR(gRT->GetTime(&Now, nullptr)) && Now.TimeZone != EFI_UNSPECIFIED_TIMEZONE) {
      EFI_TIME *Times[] = {&Info->CreateTime, &Info->LastAccessTime, &Info->ModificationTime};
      // The times are converted inside Info, so this must come before the printing below, which
      // reads the same fields.
      for (EFI_TIME *Time : Times) {
        if (TimeIsConvertible(*Time)) ConvertFileTimeToZone(Time, Now.TimeZone);
      }
    }
    if (!ShownByFilter(Info->Attribute, Attribs, LetterCount)) continue;
    if (Sfo) {
      PrintSfoFileRecord(Formats, Entry);
    } else {
      // The header waits for the first entry that passes the filter, so a directory without
      // matches leaves no trace in a recursive listing.
      if (!ShownHere) PrintHeaderForSearch(SearchPath);
      PrintNormalLine(Formats, Entry);
      if (Info->Attribute & EFI_FILE_DIRECTORY) {
        DirectoryCount++;
      } else {
        FileCount++;
        ByteTotal += Info->FileSize;
      }
    }
    ShownHere = TRUE;
    *Found = TRUE;
  }
  Formats.Release();
  if (!Sfo && ShownHere && Result != SHELL_ABORTED) PrintFooter(FileCount, ByteTotal, DirectoryCount);
  // The list is released before descending, so the open entries of this search are not held while
  // the levels below are listed.
  ReleaseFileList(&List);

  if (Recursive && Result == SHELL_SUCCESS) {
    Result = ListSubDirectories(RootPath, Sfo, SearchString, Found, Attribs, LetterCount, TimeZone);
  }

  // LocalFound also covers the sub-directories, since they were given its address. With a pattern,
  // no match becomes SHELL_NOT_FOUND; without one, a normal listing shows the header and a footer
  // of zeros.
  if (TopLevel && !LocalFound && Result != SHELL_ABORTED) {
    if (!ListUnfiltered) {
      if (Result == SHELL_SUCCESS) Result = SHELL_NOT_FOUND;
    } else if (!Sfo) {
      PrintDirectoryHeader(RootPath);
      PrintFooter(0, 0, 0);
    }
  }
  PoolFree(SearchPath);
  return Result;
}

extern "C" SHELL_STATUS EFIAPI RunCommandLs(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Level2ParseCommandLine(u"ls", kLsOptions, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  UINT64 Attribs = 0;
  UINTN LetterCount = 0;
  // Position 0 is counted too, so two means one path argument at position 1.
  if (CountPositionalArguments(Arguments) > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, u"ls");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  if (OptionIsPresent(Arguments, u"-a")) {
    CONST CHAR16 *Letters = OptionValueText(Arguments, u"-a");
    // Letters is null when "-a" has no value. The loop is then skipped and the mask is set to all
    // attributes further down.
    for (UINTN Index = 0; Letters != nullptr && Letters[Index] != u'\0'; Index++) {
      UINT64 Bit = 0;
      switch (Letters[Index]) {
        case u'a':
        case u'A':
          Bit = EFI_FILE_ARCHIVE;
          break;
        case u'd':
        case u'D':
          Bit = EFI_FILE_DIRECTORY;
          break;
        case u'h':
        case u'H':
          Bit = EFI_FILE_HIDDEN;
          break;
        case u'r':
        case u'R':
          Bit = EFI_FILE_READ_ONLY;
          break;
        case u's':
        case u'S':
          Bit = EFI_FILE_SYSTEM;
          break;
        default:
          break;
      }
      if (Bit == 0) {
        PrintHiiMessage(-1, -1, nullptr, STR_LS_BAD_ATTRIBUTE, mLevel2HiiHandle, u"ls", Letters);
        ReleaseArgumentList(Arguments);
        return SHELL_INVALID_PARAMETER;
      }
      Attribs |= Bit;
      // Counted per letter and not per distinct bit; ShownByFilter needs it to tell a typed full
      // set from a bare "-a".
      LetterCount++;
    }
    if (Attribs == 0) Attribs = EFI_FILE_VALID_ATTR;
  }

  CONST CHAR16 *PathArgument = PositionalArgument(Arguments, 1);
  CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
  CHAR16 *FullPath = nullptr;
  CONST CHAR16 *SearchString = u"*";
  BOOLEAN ListUnfiltered = TRUE;
  // The current directory is needed unless the argument names its own volume with ":".
  if ((PathArgument == nullptr || StrStr(PathArgument, u":") == nullptr) && Cwd == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_NO_CWD, mLevel2HiiHandle, u"ls");
    ReleaseArgumentList(Arguments);
    return SHELL_NOT_FOUND;
  }
  if (PathArgument == nullptr) {
    FullPath = JoinText(Cwd, u"\\", nullptr);
  } else {
    FullPath = StrStr(PathArgument, u":") == nullptr ? JoinText(Cwd, u"\\", PathArgument)
                                                     : JoinText(PathArgument, nullptr, nullptr);
  }
  CHAR16 *Pattern = nullptr;
  // A path that is a directory keeps the pattern "*" and is listed whole. Otherwise its last part
  // becomes the pattern: "fs0:\efi\b*.efi" has its split at index 9, giving the root "fs0:\efi\"
  // and the pattern "b*.efi".
  if (FullPath != nullptr && PathArgument != nullptr && EFI_ERROR(PathIsDirectoryTest(FullPath))) {
    UINTN Length = StrLen(FullPath);
    UINTN Start = Length;
    while (Start > 0 && FullPath[Start - 1] != u'\\' && FullPath[Start - 1] != u':') Start--;
    Pattern = JoinText(FullPath + Start, nullptr, nullptr);
    if (Pattern == nullptr) {
      PoolFree(FullPath);
      FullPath = nullptr;
    } else {
      SearchString = Pattern;
      // The cut must follow the copy above, because it overwrites the first character of the
      // pattern.
      FullPath[Start] = u'\0';
      ListUnfiltered = FALSE;
    }
  }
  if (FullPath == nullptr) {
    ReleaseArgumentList(Arguments);
    return SHELL_OUT_OF_RESOURCES;
  }

  EFI_TIME Now;
  EFI_STATUS TimeStatus = gRT->GetTime(&Now, nullptr);
  if (EFI_ERROR(TimeStatus)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_UEFI_FUNCTION, mLevel2HiiHandle, u"ls", u"gRT->GetTime",
                    TimeStatus);
    // GetTime may have left Now unset, and its zone is still passed on below. The failure is
    // reported but does not stop the listing.
    Now.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  }
  Result =
      ListDirectory(FullPath, OptionIsPresent(Arguments, u"-sfo"), SearchString, nullptr,
                    OptionIsPresent(Arguments, u"-r"), Attribs, LetterCount, Now.TimeZone, ListUnfiltered);
  // An interrupted listing prints no message, but its status still goes back to the caller.
  if (Result == SHELL_NOT_FOUND) {
    PrintHiiMessage(-1, -1, nullptr, STR_LS_NOT_FOUND, mLevel2HiiHandle, u"ls", FullPath);
  } else if (Result != SHELL_SUCCESS && Result != SHELL_ABORTED) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, u"ls", FullPath);
  }
  // SearchString may point into Pattern, so this waits until the listing has finished.
  if (Pattern != nullptr) PoolFree(Pattern);
  PoolFree(FullPath);
  ReleaseArgumentList(Arguments);
  return Result;
}
