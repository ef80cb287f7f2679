// Shell-interface members for environment variables, aliases, the current directory
// and running command lines or images.
#include <Guid/ShellVariableGuid.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include "ShellArguments.h"
#include "ShellCoreText.h"
#include "ShellEnvVar.h"
#include "ShellMappings.h"
#include "ShellProtocol.h"

using namespace shell_core;

// The initialiser goes by position, so its order must follow ShellCoreHooks. The alias check is
// set from the start, while the other hooks stay null until assigned; the callers here test a hook
// for null before calling it.
ShellCoreHooks gShellCoreHooks = {nullptr, nullptr, NameIsInAliasList, nullptr};

namespace {

// This list feeds ShellManagesVariable and so the refusal in EfiShellSetEnv. The shell's own
// writes go straight to StoreShellVariable, as EfiShellSetCurDir does for "cwd".
CONST CHAR16 *CONST mReadOnlyVariables[] = {
    u"cwd", u"lasterror", u"profiles", u"uefishellsupport", u"uefishellversion", u"uefiversion"};

// Reads a variable into a new zero-filled buffer two bytes longer than its value.
EFI_STATUS ReadVariable(CONST CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, VOID **Value, UINTN *Size) {
  // A size of zero asks for the length alone: an existing value answers EFI_BUFFER_TOO_SMALL and
  // leaves its size in DataSize.
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, Guid, Attributes, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  // StoreShellVariable writes values without their terminator, so the spare zeroed bytes end the
  // text. "True" is stored as 8 bytes and read into a buffer of 10.
  VOID *Buffer = PoolAllocZeroed(DataSize + sizeof(CHAR16));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable((CHAR16 *)Name, Guid, Attributes, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  *Value = Buffer;
  if (Size != nullptr) *Size = DataSize;
  return EFI_SUCCESS;
}

// Two conditions must hold: the shell was started with the no-nest option, and "nonesting" reads
// as "True" in any case. A failed read counts as nesting allowed.
BOOLEAN NestingDisabled() {
  if ((gShellInfoObject.ShellInitSettings.OptionFlags & SHELL_OPTION_NO_NEST) == 0) return FALSE;
  VOID *Value = nullptr;
  if (EFI_ERROR(ReadVariable(u"nonesting", &gEnvVarNamespaceGuid, nullptr, &Value, nullptr))) return FALSE;
  BOOLEAN Disabled = mCollation->StriColl(mCollation, (CHAR16 *)Value, (CHAR16 *)u"True") == 0;
  PoolFree(Value);
  return Disabled;
}

// The snapshot is taken before the assignments are applied, so it holds the old values. When
// *HaveSaved is FALSE, nothing was applied and Saved must not be stored back.
VOID SaveEnvironment(CONST CHAR16 *CONST *Environment, ListLink *Saved, BOOLEAN *HaveSaved) {
  *HaveSaved = FALSE;
  if (Environment == nullptr) return;
  ListInit(Saved);
  if (EFI_ERROR(LoadEnvVarList(Saved))) return;
  *HaveSaved = TRUE;
  ApplyEnvAssignments(Environment);
}

}  // namespace

// Folds ASCII letters in place. Aliases are stored and looked up under the folded name, so
// StoreAliasVariable and EfiShellGetAlias must both go through here, or "LS" and "ls" would be
// different aliases.
CHAR16 *LowerCaseName(CHAR16 *String) {
  for (UINTN Index = 0; String != nullptr && String[Index] != 0 && Index < kMaxTextLength; Index++) {
    if (String[Index] >= u'A' && String[Index] <= u'Z')
      String[Index] = (CHAR16)(String[Index] + (u'a' - u'A'));
  }
  return String;
}

// A null Name asks for the list of names; otherwise the cache is tried first and the firmware's
// variable store second. Results are put on the deferred-free list, so callers must not free them.
CONST CHAR16 *EFIAPI EfiShellGetEnvEx(CONST CHAR16 *Name, UINT32 *Attributes) {
  if (Name == nullptr) {
    UINTN Size = 0;
    // Once for every command line that names a variable: the links are stepped directly.
    ASSERT(InternalBaseLibIsListValid(&gShellEnvVarList));
    for (ListLink *Link = gShellEnvVarList.ForwardLink; Link != &gShellEnvVarList; Link = Link->ForwardLink) {
      Size += TextSize(BASE_CR(Link, EnvVarNode, Link)->Key);
    }
    // The names are packed one after another, each with its terminator, and the extra zeroed bytes
    // add the empty string that ends the list. "cwd" and "path" need 4 + 5 characters, 18 bytes,
    // so 22 are allocated.
    auto *Names = (CHAR16 *)PoolAllocZeroed(Size + 4);
    if (Names == nullptr) return nullptr;
    UINTN Used = 0;
    for (ListLink *Link = gShellEnvVarList.ForwardLink; Link != &gShellEnvVarList; Link = Link->ForwardLink) {
      CONST CHAR16 *Key = BASE_CR(Link, EnvVarNode, Link)->Key;
      MemCopy(Names + Used, Key, TextSize(Key));
      Used += TextLength(Key) + 1;
    }
    return (CONST CHAR16 *)AddToDeferredFreeList(Names);
  }
  EnvVarNode *Cached = EnvCacheFind(Name);
  if (Cached != nullptr) {
    // The caller gets a copy because a later lookup may free the whole cache, as the path below
    // does.
    CHAR16 *Copy = CopyText(Cached->Val);
    if (Copy == nullptr) return nullptr;
    if (Attributes != nullptr) *Attributes = Cached->Attributes;
    return (CONST CHAR16 *)AddToDeferredFreeList(Copy);
  }
  VOID *Value = nullptr;
  if (EFI_ERROR(ReadVariable(Name, &gEnvVarNamespaceGuid, Attributes, &Value, nullptr))) return nullptr;
  // The variable exists in the store but not in the cache, so the cache is rebuilt. Value has its
  // own buffer and does not depend on the reload.
  FreeEnvVarList(&gShellEnvVarList);
  LoadEnvVarList(&gShellEnvVarList);
  return (CONST CHAR16 *)AddToDeferredFreeList(Value);
}

CONST CHAR16 *EFIAPI EfiShellGetEnv(CONST CHAR16 *Name) {
  return EfiShellGetEnvEx(Name, nullptr);
}

// Writes the variable store and the cache together, without asking ShellManagesVariable. A null or
// empty Value deletes the variable, and the cache entry goes only when the store's deletion
// succeeded.
EFI_STATUS StoreShellVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  if (Value == nullptr || Value[0] == 0) {
    EFI_STATUS Status = gRT->SetVariable((CHAR16 *)Name, &gEnvVarNamespaceGuid, 0, 0, nullptr);
    if (!EFI_ERROR(Status)) EnvCacheRemove(Name);
    return Status;
  }
  // SetVariable refuses to overwrite an existing variable with different attributes, so the old
  // one is deleted first; this lets a volatile variable become non-volatile. The result is ignored
  // because the variable need not exist.
  gRT->SetVariable((CHAR16 *)Name, &gEnvVarNamespaceGuid, 0, 0, nullptr);
  UINT32 Attributes = Volatile ? SHELL_VARIABLE_ATTRIBUTES_VOLATILE : SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE;
  EFI_STATUS Status = EnvCacheSet(Name, Value, TextSize(Value), Attributes);
  if (EFI_ERROR(Status)) return Status;
  Status = gRT->SetVariable((CHAR16 *)Name, &gEnvVarNamespaceGuid, Attributes,
                            TextLength(Value) * sizeof(CHAR16), (VOID *)Value);
  // The cache was filled before the store was written, so a failed write takes the entry out
  // again.
  if (EFI_ERROR(Status)) EnvCacheRemove(Name);
  return Status;
}

BOOLEAN ShellManagesVariable(CONST CHAR16 *Name) {
  for (CONST CHAR16 *ReadOnly : mReadOnlyVariables) {
    if (TextCompare(Name, ReadOnly) == 0) return TRUE;
  }
  // "nonesting" may be changed by callers only when the shell runs with the no-nest option, the
  // one case in which NestingDisabled reads it.
  return TextCompare(Name, u"nonesting") == 0 &&
         (gShellInfoObject.ShellInitSettings.OptionFlags & SHELL_OPTION_NO_NEST) == 0;
}

EFI_STATUS EFIAPI EfiShellSetEnv(CONST CHAR16 *Name, CONST CHAR16 *Value, BOOLEAN Volatile) {
  if (Name == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  if (ShellManagesVariable(Name)) return EFI_INVALID_PARAMETER;
  return StoreShellVariable(Name, Value, Volatile);
}

// With a name, gives the command text behind that alias. With null, walks the firmware's variables
// and joins the names in the alias namespace, as in "ls;dir;". Null is returned on failure, while
// an empty text means that there are no aliases.
CONST CHAR16 *EFIAPI EfiShellGetAlias(CONST CHAR16 *Alias, BOOLEAN *Volatile) {
  if (Alias != nullptr) {
    CHAR16 *Lowered = CopyText(Alias);
    if (Lowered == nullptr) return nullptr;
    LowerCaseName(Lowered);
    UINT32 Attributes = 0;
    VOID *Value = nullptr;
    EFI_STATUS Status = ReadVariable(Lowered, &gAliasNamespaceGuid, &Attributes, &Value, nullptr);
    PoolFree(Lowered);
    if (EFI_ERROR(Status)) return nullptr;
    if (Volatile != nullptr) *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
    return (CONST CHAR16 *)AddToDeferredFreeList(Value);
  }
  UINTN BufferSize = 128;
  auto *Name = (CHAR16 *)PoolAllocZeroed(BufferSize);
  if (Name == nullptr) return nullptr;
  CHAR16 *List = nullptr;
  EFI_GUID Guid;
  MemClear(&Guid, sizeof(Guid));
  for (;;) {
    UINTN Size = BufferSize;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      UINTN NewSize = Size > BufferSize * 2 ? Size : BufferSize * 2;
      // GetNextVariableName continues from the name in the buffer, so growing must keep the
      // contents before the call is repeated. A needed size of 200 grows 128 bytes to 256, and one
      // of 300 grows them to 300.
      auto *Grown = (CHAR16 *)PoolRealloc(BufferSize, NewSize, Name);
      if (Grown == nullptr) break;
      Name = Grown;
      BufferSize = NewSize;
      continue;
    }
    if (Status == EFI_NOT_FOUND) {
      PoolFree(Name);
      return (CONST CHAR16 *)AddToDeferredFreeList(List == nullptr ? CopyText(u"") : List);
    }
    if (EFI_ERROR(Status)) break;
    if (CompareGuid(&Guid, &gAliasNamespaceGuid) &&
        EFI_ERROR(TakeGrownText(&List, AppendFormatted(List, u"%s;", Name)))) {
      break;
    }
  }
  PoolFree(Name);
  FreeIfSet(List);
  return nullptr;
}

// The variable is named after the alias and its value is the command. With a null Alias, Command
// is itself the alias name to delete.
EFI_STATUS StoreAliasVariable(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Volatile) {
  if (Command == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Lowered = CopyText(Alias == nullptr ? Command : Alias);
  if (Lowered == nullptr) return EFI_OUT_OF_RESOURCES;
  LowerCaseName(Lowered);
  EFI_STATUS Status;
  if (Alias == nullptr) {
    Status = gRT->SetVariable(Lowered, &gAliasNamespaceGuid, 0, 0, nullptr);
  } else {
    UINT32 Attributes =
        Volatile ? SHELL_VARIABLE_ATTRIBUTES_VOLATILE : SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE;
    Status = gRT->SetVariable(Lowered, &gAliasNamespaceGuid, Attributes, TextSize(Command), (VOID *)Command);
  }
  PoolFree(Lowered);
  return Status;
}

EFI_STATUS EFIAPI EfiShellSetAlias(CONST CHAR16 *Command, CONST CHAR16 *Alias, BOOLEAN Replace,
                                   BOOLEAN Volatile) {
  CONST CHAR16 *AliasName = Alias != nullptr ? Alias : Command;
  if (AliasName != nullptr && gShellCoreHooks.IsFixedAlias != nullptr &&
      gShellCoreHooks.IsFixedAlias(AliasName)) {
    return EFI_ACCESS_DENIED;
  }
  if (Command == nullptr || Command[0] == 0) return EFI_INVALID_PARAMETER;
  // Without Replace an alias may not stand for another alias (its command text names one);
  // an existing alias of the name being set is replaced.
  if (!Replace && Alias != nullptr && EfiShellGetAlias(Command, nullptr) != nullptr) return EFI_ACCESS_DENIED;
  return StoreAliasVariable(Command, Alias, Volatile);
}

CONST CHAR16 *EFIAPI EfiShellGetCurDir(CONST CHAR16 *FileSystemMapping) {
  if (IsListEmpty(&mMappingList)) return nullptr;
  if (FileSystemMapping == nullptr) return EfiShellGetEnv(u"cwd");
  ShellMapNode *Node = FindMappingByName(FileSystemMapping);
  if (Node == nullptr) return nullptr;
  CHAR16 *Text = AppendFormatted(nullptr, u"%s%s", Node->MapName,
                                 Node->CurrentDirectoryPath != nullptr ? Node->CurrentDirectoryPath : u"");
  return (CONST CHAR16 *)AddToDeferredFreeList(Text);
}

// With a null FileSystem, Dir may carry a map name, which then becomes current; without one the
// current mapping is used. With a FileSystem, Dir must not name a mapping, and the current mapping
// stays as it is.
EFI_STATUS EFIAPI EfiShellSetCurDir(CONST CHAR16 *FileSystem, CONST CHAR16 *Dir) {
  if (Dir == nullptr) return EFI_INVALID_PARAMETER;
  if (IsListEmpty(&mMappingList)) return EFI_NOT_FOUND;
  CHAR16 *Text = CopyText(Dir);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  TidyPathText(Text);
  ShellMapNode *Mapping = nullptr;
  CHAR16 *NewPath = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (FileSystem == nullptr) {
    UINTN MapLength = MapNameLength(Text);
    if (MapLength != 0) {
      // The text is cut after the colon just for the lookup, then restored so that Rest can be
      // read from it.
      CHAR16 Saved = Text[MapLength];
      Text[MapLength] = 0;
      Mapping = FindMappingByName(Text);
      Text[MapLength] = Saved;
      if (Mapping == nullptr) {
        PoolFree(Text);
        return EFI_NOT_FOUND;
      }
      mCurrentMapping = Mapping;
    } else {
      Mapping = mCurrentMapping;
      if (Mapping == nullptr) {
        PoolFree(Text);
        return EFI_NOT_FOUND;
      }
    }
    CONST CHAR16 *Rest = Text + MapLength;
    // A bare "fs0:" switches to that mapping and keeps the directory it already had.
    BOOLEAN OnlyMapName = MapLength != 0 && Rest[0] == 0;
    if (OnlyMapName) {
      NewPath = Mapping->CurrentDirectoryPath == nullptr ? nullptr : CopyText(Mapping->CurrentDirectoryPath);
    } else {
      NewPath = CopyText(Rest);
    }
    if (!OnlyMapName && NewPath == nullptr) Status = EFI_OUT_OF_RESOURCES;
  } else {
    if (MapNameLength(Text) != 0) {
      PoolFree(Text);
      return EFI_INVALID_PARAMETER;
    }
    Mapping = FindMappingByName(FileSystem);
    if (Mapping == nullptr) {
      PoolFree(Text);
      return EFI_INVALID_PARAMETER;
    }
    NewPath = AppendFormatted(nullptr, u"%s%s", Text[0] == u'\\' ? u"" : u"\\", Text);
    if (NewPath == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  PoolFree(Text);
  if (EFI_ERROR(Status)) return Status;
  UINTN Length = TextLength(NewPath);
  // The trailing backslash is dropped, so the root is held as an empty text and "cwd" reads
  // "fs0:". AbsoluteFromCwd puts the separator back when it joins a name.
  if (Length != 0 && NewPath[Length - 1] == u'\\') NewPath[Length - 1] = 0;
  if (Mapping->CurrentDirectoryPath != NewPath) {
    FreeIfSet(Mapping->CurrentDirectoryPath);
    Mapping->CurrentDirectoryPath = NewPath;
  }
  // "cwd" describes the current mapping, so a change on another one leaves it alone.
  if (Mapping != mCurrentMapping) return EFI_SUCCESS;
  CHAR16 *Cwd =
      AppendFormatted(nullptr, u"%s%s", Mapping->MapName,
                      Mapping->CurrentDirectoryPath != nullptr ? Mapping->CurrentDirectoryPath : u"");
  if (Cwd == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = StoreShellVariable(u"cwd", Cwd, TRUE);
  PoolFree(Cwd);
  return Status;
}

// Loads the image, gives it its arguments and shell parameters, runs it and restores the
// environment. The return value tells whether the image could be started; what the image itself
// returned goes to *StatusCode.
EFI_STATUS RunImageWithArguments(EFI_HANDLE *ParentImageHandle, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 CONST CHAR16 *CommandLine, CONST CHAR16 *CONST *Environment,
                                 EFI_STATUS *StatusCode) {
  if (ParentImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Line = CopyText(CommandLine == nullptr ? u"" : CommandLine);
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  // "^#" becomes "#"; nothing else is unescaped here.
  UINTN Out = 0;
  for (UINTN In = 0; Line[In] != 0; In++) {
    if (Line[In] == u'^' && Line[In + 1] == u'#') In++;
    Line[Out++] = Line[In];
  }
  Line[Out] = 0;

  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status =
      gBS->LoadImage(FALSE, *ParentImageHandle, (EFI_DEVICE_PATH_PROTOCOL *)DevicePath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    // LoadImage can fail with EFI_SECURITY_VIOLATION and still hand back an image handle, which
    // must then be unloaded.
    if (Image != nullptr) gBS->UnloadImage(Image);
    PoolFree(Line);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded, gImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    PoolFree(Line);
    return Status;
  }
  if (Loaded->ImageCodeType != EfiLoaderCode) {
    // Not an application: say so and give the caller a status of its own.
    if (gShellCoreHooks.PrintCoreMessage != nullptr) gShellCoreHooks.PrintCoreMessage(20);
    gBS->UnloadImage(Image);
    PoolFree(Line);
    if (StatusCode != nullptr) *StatusCode = SHELL_IMAGE_NOT_APPLICATION_STATUS;
    return SHELL_IMAGE_NOT_APPLICATION_STATUS;
  }
  // The image reads this buffer directly, so Line may be freed only after the image has ended.
  Loaded->LoadOptions = Line;
  Loaded->LoadOptionsSize = (UINT32)TextSize(Line);

  ListLink Saved;
  BOOLEAN HaveSaved = FALSE;
  SaveEnvironment(Environment, &Saved, &HaveSaved);

  EFI_SHELL_PARAMETERS_PROTOCOL Parameters;
  MemClear(&Parameters, sizeof(Parameters));
  EFI_SHELL_PARAMETERS_PROTOCOL *Own = gShellInfoObject.NewShellParametersProtocol;
  if (Own != nullptr) {
    Parameters.StdIn = Own->StdIn;
    Parameters.StdOut = Own->StdOut;
    Parameters.StdErr = Own->StdErr;
  }
  Status = SplitArguments(Line, TRUE, &Parameters.Argv, &Parameters.Argc);
  if (!EFI_ERROR(Status)) {
    // Argv[0] becomes the image's shell path when one can be built; otherwise the first word of
    // the line stays. An empty line gets a new array with that single entry and a null after it.
    CHAR16 *ShellPath = EfiShellGetFilePathFromDevicePath(DevicePath);
    if (ShellPath != nullptr) {
      if (Parameters.Argc == 0) {
        FreeIfSet(Parameters.Argv);
        Parameters.Argv = (CHAR16 **)PoolAllocZeroed(2 * sizeof(CHAR16 *));
        if (Parameters.Argv == nullptr) {
          PoolFree(ShellPath);
          Status = EFI_OUT_OF_RESOURCES;
        } else {
          Parameters.Argc = 1;
          Parameters.Argv[0] = ShellPath;
        }
      } else {
        PoolFree(Parameters.Argv[0]);
        Parameters.Argv[0] = ShellPath;
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Target = Image;
    Status = gBS->InstallProtocolInterface(&Target, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Parameters);
    if (!EFI_ERROR(Status)) {
      EFI_STATUS ImageStatus = gBS->StartImage(Image, nullptr, nullptr);
      if (StatusCode != nullptr) *StatusCode = ImageStatus;
      gBS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, &Parameters);
    }
  }
  // An application that was started is unloaded by the firmware when it exits, so this covers just
  // the cases in which it never started.
  if (EFI_ERROR(Status)) gBS->UnloadImage(Image);
  for (UINTN Index = 0; Parameters.Argv != nullptr && Index < Parameters.Argc; Index++) {
    FreeIfSet(Parameters.Argv[Index]);
  }
  FreeIfSet(Parameters.Argv);
  if (HaveSaved) StoreEnvVarList(&Saved);
  PoolFree(Line);
  return Status;
}

// Normally the line runs in a nested shell: "ls" becomes "Shell.efi -exit ls". When nesting is
// disabled, the ExecuteCommandLine hook runs it in this shell, with the environment saved and
// restored around it.
EFI_STATUS EFIAPI EfiShellExecute(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment,
                                  EFI_STATUS *StatusCode) {
  if (!NestingDisabled()) {
    EFI_DEVICE_PATH_PROTOCOL *ImagePath =
        JoinDevicePaths(gShellInfoObject.ShellDevicePath, gShellInfoObject.ShellFilePath);
    if (ImagePath == nullptr) return EFI_OUT_OF_RESOURCES;
    CHAR16 *Line =
        AppendFormatted(nullptr, u"Shell.efi -exit %s", CommandLine != nullptr ? CommandLine : u"");
    if (Line == nullptr) {
      PoolFree(ImagePath);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = RunImageWithArguments(ParentImageHandle, ImagePath, Line, Environment, StatusCode);
    PoolFree(ImagePath);
    PoolFree(Line);
    return Status;
  }
  if (gShellCoreHooks.ExecuteCommandLine == nullptr) return EFI_UNSUPPORTED;
  ListLink Saved;
  BOOLEAN HaveSaved = FALSE;
  if (Environment != nullptr) {
    ListInit(&Saved);
    EFI_STATUS Status = LoadEnvVarList(&Saved);
    // Without a snapshot the changes could not be undone, so the call ends before any assignment
    // is applied.
    if (EFI_ERROR(Status)) return Status;
    HaveSaved = TRUE;
    ApplyEnvAssignments(Environment);
  }
  EFI_STATUS Status = gShellCoreHooks.ExecuteCommandLine(CommandLine, StatusCode);
  if (HaveSaved) StoreEnvVarList(&Saved);
  return Status;
}
