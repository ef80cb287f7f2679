/*
 * Implements the UEFI shell protocol over a table of in-memory nodes, so that code using files,
 * mappings, the environment and standard output can run in a test. The constructor fills the
 * protocol with static callbacks and installs it and its parameters on gImageHandle; the callbacks
 * find the live object through Current. KeyOf turns callers' names into upper-case absolute keys.
 * An open file keeps only its key and a position, and its contents are looked up again on use. Add
 * a mapping before files with relative names, since KeyOf builds on the current one.
 */
#include "FakeShell.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstring>

namespace zorn_test {

FakeShell *FakeShell::Current = nullptr;

namespace {

std::u16string Upper(std::u16string Text) {
  for (auto &Char : Text) {
    if (Char >= u'a' && Char <= u'z') Char = char16_t(Char - u'a' + u'A');
  }
  return Text;
}

// Tells whether Name from N on fits Pattern from P on; both must be used up together. A star first
// tries to match nothing, then takes one character and tries again: AB against *B fails at A, then
// the star takes A and B fits.
bool Matches(const std::u16string &Name, size_t N, const std::u16string &Pattern, size_t P) {
  if (P == Pattern.size()) return N == Name.size();
  if (Pattern[P] == u'*')
    return Matches(Name, N, Pattern, P + 1) || (N < Name.size() && Matches(Name, N + 1, Pattern, P));
  if (N == Name.size()) return false;
  if (Pattern[P] == u'?' || Pattern[P] == Name[N]) return Matches(Name, N + 1, Pattern, P + 1);
  return false;
}

std::u16string LastElement(const std::u16string &Key) {
  size_t Cut = Key.find_last_of(u"\\:");
  return Cut == std::u16string::npos ? Key : Key.substr(Cut + 1);
}

// The result has no trailing backslash: FS0:\A.TXT gives FS0:, the key AddMapping stores for the
// root. A key without a backslash has no parent and gives an empty string.
std::u16string ParentOf(const std::u16string &Key) {
  size_t Cut = Key.find_last_of(u'\\');
  return Cut == std::u16string::npos ? std::u16string() : Key.substr(0, Cut);
}

}  // namespace

// A FakeShell must be alive whenever one of these callbacks runs, because S() follows Current.
struct FakeShellMembers {
  static FakeShell &S() { return *FakeShell::Current; }
  static bool IsStdOut(SHELL_FILE_HANDLE Handle) { return Handle == &S().StdOutHandle_; }
  static bool IsNull(SHELL_FILE_HANDLE Handle) { return Handle == &S().NullHandle_; }
  // A handle is the address of its OpenFile. It is compared with the open ones and not read, so a
  // closed or foreign handle gives nullptr, as do the standard output and null handles.
  static FakeShell::OpenFile *Of(SHELL_FILE_HANDLE Handle) {
    for (auto &File : S().Open) {
      if (File.get() == Handle) return File.get();
    }
    return nullptr;
  }
  // Also nullptr when the handle is open but its file is gone, for instance deleted through a
  // second handle.
  static FakeShell::Node *NodeOf(SHELL_FILE_HANDLE Handle) {
    auto *File = Of(Handle);
    if (File == nullptr) return nullptr;
    auto It = S().Files.find(File->Key);
    return It == S().Files.end() ? nullptr : &It->second;
  }
  static SHELL_FILE_HANDLE NewOpen(const std::u16string &Key) {
    S().Open.emplace_back(new FakeShell::OpenFile{Key, 0});
    return S().Open.back().get();
  }

  static CONST CHAR16 *EFIAPI GetEnv(CONST CHAR16 *Name) {
    auto It = S().Environment.find(Upper(Name));
    return It == S().Environment.end() ? nullptr : (CONST CHAR16 *)It->second.c_str();
  }
  static CONST CHAR16 *EFIAPI GetCurDir(CONST CHAR16 *Mapping) {
    auto It = S().CurrentDirectories.find(Mapping == nullptr ? S().CurrentMapping : Upper(Mapping));
    return It == S().CurrentDirectories.end() ? nullptr : (CONST CHAR16 *)It->second.c_str();
  }
  static CONST EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMap(CONST CHAR16 *Mapping) {
    return S().CurrentDirectories.count(Upper(Mapping)) != 0 ? &S().MapPath_ : nullptr;
  }
  // An existing name is opened as it is, with its contents and attributes kept. A new one needs a
  // parent that is present and a directory.
  static EFI_STATUS EFIAPI CreateFile(CONST CHAR16 *Name, UINT64 Attributes, SHELL_FILE_HANDLE *Handle) {
    if (Name == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string Key = S().KeyOf(Name);
    if (S().Files.count(Key) == 0) {
      auto Parent = S().Files.find(ParentOf(Key));
      if (Parent == S().Files.end() || !Parent->second.Directory) return EFI_NOT_FOUND;
      FakeShell::Node Node;
      Node.Name = Name;
      Node.Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
      Node.Attribute = Attributes & ~EFI_FILE_DIRECTORY;
      S().Files[Key] = Node;
    }
    *Handle = NewOpen(Key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI OpenFileByName(CONST CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 Mode) {
    if (Name == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
    *Handle = nullptr;
    // The null device is matched on the name as given, before KeyOf would make a path of it, and
    // takes no entry in Open.
    if (Upper(Name) == u"NUL" || Upper(Name) == u"NULL") {
      *Handle = &S().NullHandle_;
      return EFI_SUCCESS;
    }
    if ((Mode & EFI_FILE_MODE_CREATE) != 0) return CreateFile(Name, 0, Handle);
    std::u16string Key = S().KeyOf(Name);
    if (S().Files.count(Key) == 0) return EFI_NOT_FOUND;
    *Handle = NewOpen(Key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE Handle) {
    if (IsStdOut(Handle) || IsNull(Handle)) return EFI_SUCCESS;
    for (auto It = S().Open.begin(); It != S().Open.end(); ++It) {
      if (It->get() == Handle) {
        S().Open.erase(It);
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
    if (IsNull(Handle)) {
      *Size = 0;
      return EFI_SUCCESS;
    }
    auto *File = Of(Handle);
    auto *Node = NodeOf(Handle);
    if (File == nullptr || Node == nullptr) return EFI_INVALID_PARAMETER;
    if (Node->Directory) return EFI_UNSUPPORTED;
    // A read is cut to what is left: with 10 bytes and position 7, a request for 8 gives 3. At the
    // end it succeeds with size 0.
    UINT64 Left = File->Position < Node->Bytes.size() ? Node->Bytes.size() - File->Position : 0;
    *Size = std::min<UINT64>(*Size, Left);
    std::memcpy(Buffer, Node->Bytes.data() + File->Position, *Size);
    File->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
    if (IsNull(Handle)) return EFI_SUCCESS;
    if (IsStdOut(Handle)) {
      if (S().StdOutFails) return EFI_DEVICE_ERROR;
      // *Size counts bytes, so 10 bytes are 5 characters. The copy also adds the ending null that
      // OutputString needs and the caller's buffer may lack.
      std::u16string Text(static_cast<const char16_t *>(Buffer), *Size / 2);
      S().StdOutText += Text;
      if (gST != nullptr && gST->ConOut != nullptr)
        gST->ConOut->OutputString(gST->ConOut, (CHAR16 *)Text.c_str());
      return EFI_SUCCESS;
    }
    auto *File = Of(Handle);
    auto *Node = NodeOf(Handle);
    if (File == nullptr || Node == nullptr) return EFI_INVALID_PARAMETER;
    // Writing past the end grows the file: 10 bytes at position 4 of a 6-byte file make it 14. A
    // write does not shorten a file.
    if (Node->Bytes.size() < File->Position + *Size) Node->Bytes.resize(File->Position + *Size);
    std::memcpy(&Node->Bytes[File->Position], Buffer, *Size);
    File->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE Handle) {
    auto *File = Of(Handle);
    if (File == nullptr) return EFI_INVALID_PARAMETER;
    // The file goes first because CloseFile frees File and its Key with it. Other handles on the
    // same key stay open but no longer find a node.
    S().Files.erase(File->Key);
    CloseFile(Handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 *Position) {
    auto *File = Of(Handle);
    if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
    *Position = File->Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 Position) {
    auto *File = Of(Handle);
    if (File == nullptr) return EFI_INVALID_PARAMETER;
    File->Position = Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE Handle) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI GetFileSize(SHELL_FILE_HANDLE Handle, UINT64 *Size) {
    auto *Node = NodeOf(Handle);
    if (Node == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
    *Size = Node->Bytes.size();
    return EFI_SUCCESS;
  }
  // The result is pool memory that the caller frees; FreeFileList does so for list entries.
  // FileName keeps the letter case of the stored name, not the upper case of the key.
  static EFI_FILE_INFO *EFIAPI GetFileInfo(SHELL_FILE_HANDLE Handle) {
    auto *File = Of(Handle);
    auto *Node = NodeOf(Handle);
    if (Node == nullptr) return nullptr;
    std::u16string Name = LastElement(Node->Name);
    UINTN Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
    VOID *Memory = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Memory))) return nullptr;
    std::memset(Memory, 0, Size);
    auto *Info = static_cast<EFI_FILE_INFO *>(Memory);
    Info->Size = Size;
    Info->FileSize = Node->Bytes.size();
    Info->Attribute = Node->Attribute | (Node->Directory ? EFI_FILE_DIRECTORY : 0);
    std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
    (void)File;
    return Info;
  }
  static EFI_STATUS EFIAPI SetFileInfo(SHELL_FILE_HANDLE Handle, CONST EFI_FILE_INFO *Info) {
    S().SetFileInfoCalls++;
    auto *Node = NodeOf(Handle);
    if (Node == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
    // An entry cannot be turned from file to directory or back. Of the information given, only the
    // attributes are taken over.
    if (((Info->Attribute & EFI_FILE_DIRECTORY) != 0) != Node->Directory) return EFI_ACCESS_DENIED;
    Node->Attribute = Info->Attribute & ~EFI_FILE_DIRECTORY;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI OpenFileList(CHAR16 *Path, UINT64 Mode, EFI_SHELL_FILE_INFO **List) {
    if (Path == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string Key = S().KeyOf(Path);
    std::vector<std::u16string> Hits;
    // A plain name gives its one entry or none. A pattern works only in the last part, against
    // direct children: FS0:\*.EFI finds FS0:\A.EFI but not FS0:\SUB\B.EFI.
    if (Key.find_first_of(u"*?") == std::u16string::npos) {
      if (S().Files.count(Key) != 0) Hits.push_back(Key);
    } else {
      std::u16string Parent = ParentOf(Key), Pattern = LastElement(Key);
      for (auto &[Candidate, Node] : S().Files) {
        if (ParentOf(Candidate) == Parent && Candidate != Parent &&
            Matches(LastElement(Candidate), 0, Pattern, 0))
          Hits.push_back(Candidate);
      }
    }
    // As the shell protocol does: the caller passes an existing head node (from pool).
    if (*List == nullptr) return EFI_INVALID_PARAMETER;
    if (Hits.empty()) return EFI_NOT_FOUND;
    for (auto &Hit : Hits) {
      auto *Info = new EFI_SHELL_FILE_INFO{};
      const auto &Node = S().Files[Hit];
      std::u16string Name = LastElement(Node.Name);
      // The entry points into Strings_, which must keep its elements in place as it grows;
      // FreeFileList does not remove them.
      S().Strings_.push_back(Node.Name);
      Info->FullName = (CONST CHAR16 *)S().Strings_.back().c_str();
      S().Strings_.push_back(Name);
      Info->FileName = (CONST CHAR16 *)S().Strings_.back().c_str();
      Info->Handle = NewOpen(Hit);
      Info->Info = GetFileInfo(Info->Handle);
      ListLink *Head = &(*List)->Link;
      Info->Link.ForwardLink = Head;
      Info->Link.BackLink = Head->BackLink;
      Head->BackLink->ForwardLink = &Info->Link;
      Head->BackLink = &Info->Link;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreeFileList(EFI_SHELL_FILE_INFO **List) {
    if (List == nullptr || *List == nullptr) return EFI_INVALID_PARAMETER;
    ListLink *Head = &(*List)->Link;
    while (Head->ForwardLink != Head) {
      auto *Info = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Head->ForwardLink);
      // The head moves on before the entry is deleted, as the next link is inside it. Only forward
      // links are kept up, which is enough for this loop.
      Head->ForwardLink = Info->Link.ForwardLink;
      CloseFile(Info->Handle);
      if (Info->Info != nullptr) gBS->FreePool(Info->Info);
      delete Info;
    }
    gBS->FreePool(*List);
    *List = nullptr;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RemoveDupInFileList(EFI_SHELL_FILE_INFO **List) { return EFI_SUCCESS; }
  static VOID EFIAPI EnablePageBreak(VOID) { S().PageBreakEnabled = true; }
  static VOID EFIAPI DisablePageBreak(VOID) { S().PageBreakEnabled = false; }
  static BOOLEAN EFIAPI GetPageBreak(VOID) { return S().PageBreakEnabled; }
};

}  // namespace zorn_test

namespace zorn_test {

FakeShell::FakeShell(FakeProtocolDatabase &Database) : Database_(Database) {
  Current = this;
  using M = FakeShellMembers;
  Shell.GetEnv = M::GetEnv;
  Shell.GetCurDir = M::GetCurDir;
  Shell.GetDevicePathFromMap = M::GetDevicePathFromMap;
  Shell.OpenFileList = M::OpenFileList;
  Shell.FreeFileList = M::FreeFileList;
  Shell.RemoveDupInFileList = M::RemoveDupInFileList;
  Shell.EnablePageBreak = M::EnablePageBreak;
  Shell.DisablePageBreak = M::DisablePageBreak;
  Shell.GetPageBreak = M::GetPageBreak;
  Shell.GetFileInfo = M::GetFileInfo;
  Shell.SetFileInfo = M::SetFileInfo;
  Shell.OpenFileByName = M::OpenFileByName;
  Shell.CloseFile = M::CloseFile;
  Shell.CreateFile = M::CreateFile;
  Shell.ReadFile = M::ReadFile;
  Shell.WriteFile = M::WriteFile;
  Shell.DeleteFile = M::DeleteFile;
  Shell.GetFilePosition = M::GetFilePosition;
  Shell.SetFilePosition = M::SetFilePosition;
  Shell.FlushFile = M::FlushFile;
  Shell.GetFileSize = M::GetFileSize;
  Shell.ExecutionBreak = Database.NewEvent();
  Shell.MajorVersion = EFI_SHELL_MAJOR_VERSION;
  Shell.MinorVersion = EFI_SHELL_MINOR_VERSION;
  Parameters.StdOut = &StdOutHandle_;
  // Both streams share one handle, so error output lands in StdOutText too and fails with
  // StdOutFails.
  Parameters.StdErr = &StdOutHandle_;
  Database.Install(gImageHandle, gEfiShellProtocolGuid, &Shell);
  Database.Install(gImageHandle, gEfiShellParametersProtocolGuid, &Parameters);
}

FakeShell::~FakeShell() {
  Database_.Uninstall(gImageHandle, gEfiShellProtocolGuid);
  Database_.Uninstall(gImageHandle, gEfiShellParametersProtocolGuid);
  Current = nullptr;
}

std::u16string FakeShell::KeyOf(const std::u16string &Name) const {
  std::u16string Full;
  if (Name.find(u':') != std::u16string::npos) {
    Full = Name;
  } else if (!Name.empty() && (Name[0] == u'\\' || Name[0] == u'/')) {
    Full = CurrentMapping + Name;
  } else {
    auto It = CurrentDirectories.find(CurrentMapping);
    Full = (It != CurrentDirectories.end() ? It->second : CurrentMapping) + u"\\" + Name;
  }
  std::u16string Key;
  for (char16_t Char : Full) {
    if (Char == u'/') Char = u'\\';
    if (Char == u'\\' && !Key.empty() && Key.back() == u'\\') continue;
    Key.push_back(Char);
  }
  while (!Key.empty() && Key.back() == u'\\') Key.pop_back();
  return Upper(Key);
}

void FakeShell::AddMapping(const std::u16string &Mapping) {
  std::u16string Key = Upper(Mapping);
  // The root is stored as a directory so that CreateFile finds a parent for files directly below
  // it.
  Files[Key] = Node{Mapping + u"\\", true, {}, 0};
  if (CurrentDirectories.count(Key) == 0) CurrentDirectories[Key] = Mapping + u"\\";
  if (CurrentMapping.empty()) CurrentMapping = Key;
}

void FakeShell::AddDirectory(const std::u16string &Name) {
  Files[KeyOf(Name)] = Node{Name, true, {}, 0};
}

// Replaces an existing file of that name, and handles open on it see the new contents. The parent
// is not checked, unlike in CreateFile.
void FakeShell::AddFile(const std::u16string &Name, const std::string &Bytes, UINT64 Attribute) {
  Files[KeyOf(Name)] = Node{Name, false, Bytes, Attribute};
}

bool FakeShell::Exists(const std::u16string &Name) const {
  return Files.count(KeyOf(Name)) != 0;
}

const FakeShell::Node *FakeShell::Lookup(const std::u16string &Name) const {
  auto It = Files.find(KeyOf(Name));
  return It == Files.end() ? nullptr : &It->second;
}

void FakeShell::SetArguments(const std::vector<std::u16string> &Arguments) {
  Arguments_ = Arguments;
  Argv_.clear();
  // Argv_ points into Arguments_, so the strings must be stored first, and a new call ends the old
  // pointers.
  for (auto &Argument : Arguments_) Argv_.push_back((CHAR16 *)Argument.c_str());
  Parameters.Argv = Argv_.data();
  Parameters.Argc = Argv_.size();
}

void FakeShell::SetCurrentDirectory(const std::u16string &Directory) {
  // Cuts out the mapping with its colon, so FS0:\Dir gives FS0:. Directory must therefore start
  // with a mapping.
  std::u16string Mapping = Upper(Directory.substr(0, Directory.find(u':') + 1));
  CurrentMapping = Mapping;
  CurrentDirectories[Mapping] = Directory;
  Environment[u"CWD"] = Directory;
}

}  // namespace zorn_test
