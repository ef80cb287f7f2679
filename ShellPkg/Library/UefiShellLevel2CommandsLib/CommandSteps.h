// The opening steps that the level-2 handlers of this directory share: bind the shell
// library to the running shell, parse the command line against the handler's table and
// report a flag that is not in it.
#pragma once

#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "Level2Commands.h"

// Parses the command line into *List through the library's common first steps. With
// AllowSignedNumbers a negative number is taken as a value (time -tz -60), not a flag.
inline SHELL_STATUS StartLevel2Command(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                                       BOOLEAN AllowSignedNumbers, ListLink **List) {
  if (!AllowSignedNumbers) return Level2ParseCommandLine(CommandName, Table, List);
  *List = nullptr;
  if (EFI_ERROR(ReattachShellProtocols())) return SHELL_DEVICE_ERROR;
  if (mCollation == nullptr) PickUnicodeCollation();
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(Table, List, &Problem, TRUE);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  *List = nullptr;
  SHELL_STATUS Result = Status == EFI_INVALID_PARAMETER ? SHELL_INVALID_PARAMETER : SHELL_OUT_OF_RESOURCES;
  if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_UNKNOWN_FLAG, mLevel2HiiHandle, CommandName, Problem);
    Result = SHELL_INVALID_PARAMETER;
  }
  if (Problem != nullptr) PoolFree(Problem);
  return Result;
}

// Owns one pool buffer for the rest of a scope.
template <typename T>
class PoolBuffer {
 public:
  PoolBuffer() = default;
  explicit PoolBuffer(T *Pointer) : Pointer_(Pointer) {}
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  ~PoolBuffer() { Reset(nullptr); }
  T *Get() const { return Pointer_; }
  T **Address() { return &Pointer_; }
  T *Release() {
    T *Pointer = Pointer_;
    Pointer_ = nullptr;
    return Pointer;
  }
  void Reset(T *Pointer) {
    if (Pointer_ != nullptr) PoolFree(Pointer_);
    Pointer_ = Pointer;
  }
  explicit operator bool() const { return Pointer_ != nullptr; }

 private:
  T *Pointer_ = nullptr;
};

// Releases a parsed argument list when its scope ends.
class ArgumentListScope {
 public:
  explicit ArgumentListScope(ListLink *List) : List_(List) {}
  ArgumentListScope(const ArgumentListScope &) = delete;
  ArgumentListScope &operator=(const ArgumentListScope &) = delete;
  ~ArgumentListScope() {
    if (List_ != nullptr) ReleaseArgumentList(List_);
  }

 private:
  ListLink *List_;
};
