// bcfg: reads the target and the sub-command words into one operation, then carries
// it out on the order variable and the option variables.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BcfgInternal.h"

namespace {

// The command runs in stages that share one BcfgOperation: options are parsed, the target word is
// read, the order variable is loaded, the sub-command words fill in the operation, and Dispatch
// hands it to one handler. The order must be loaded before the words are read, because positions
// are checked against its length. Each stage runs only while the result is still success, and the
// operation's buffers are freed at one common exit. Several sub-commands may be given, but they
// write to the same record, so only the last type is carried out.
const ShellOptionSpec kBcfgOptions[] = {
    {u"-v", OptionFlag}, {u"-opt", OptionRestOfLine}, {nullptr, OptionTableEnd}};

// Compares without regard to case through the collation protocol, which is why the command refuses
// to go on when mCollation is null. The casts are there because the protocol takes non-const
// strings.
BOOLEAN SameWord(CONST CHAR16 *Word, CONST CHAR16 *Name) {
  return mCollation->StriColl(mCollation, (CHAR16 *)Word, (CHAR16 *)Name) == 0;
}

// A hexadecimal number that fits 16 bits (a position or option number).
BOOLEAN ReadNumber16(CONST CHAR16 *Word, UINT16 *Value) {
  UINT64 Number = 0;
  // Value is written only when all checks pass. "FFFF" is accepted and "10000" is refused instead
  // of being cut to 0.
  if (Word == nullptr || !IsNumberString(Word, TRUE) ||
      EFI_ERROR(ParseNumberText(Word, &Number, TRUE, FALSE)) || Number > 0xFFFF)
    return FALSE;
  *Value = (UINT16)Number;
  return TRUE;
}

// Like ReadNumber16 but without the 16-bit limit; it reads handle indexes.
BOOLEAN ReadNumber(CONST CHAR16 *Word, UINTN *Value) {
  UINT64 Number = 0;
  if (Word == nullptr || !IsNumberString(Word, TRUE) ||
      EFI_ERROR(ParseNumberText(Word, &Number, TRUE, FALSE)))
    return FALSE;
  *Value = (UINTN)Number;
  return TRUE;
}

// A position in the order: a 16-bit hexadecimal number below OrderCount. Prints the
// refusal and answers SHELL_INVALID_PARAMETER otherwise.
SHELL_STATUS ReadPosition(CONST CHAR16 *Word, UINT16 *Position, UINTN OrderCount) {
  if (!ReadNumber16(Word, Position)) {
    BcfgMessage(STR_BCFG_INVALID_ARG, Word);
    return SHELL_INVALID_PARAMETER;
  }
  // With three entries, positions 0 to 2 pass. An empty order refuses every position, so rm, mv
  // and the mod family cannot get past this check. Position already holds the refused number here,
  // so callers must go by the returned status.
  if (*Position >= OrderCount) {
    BcfgMessage(STR_BCFG_NUMBER_RANGE, OrderCount);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

CHAR16 *CopyWord(CONST CHAR16 *Word) {
  // The copied size includes the terminator. Null means either a null word or a failed allocation.
  return Word == nullptr ? nullptr : (CHAR16 *)PoolAllocateCopy(StrSize(Word), Word);
}

VOID Replace(CHAR16 **Slot, CONST CHAR16 *Word) {
  // The old text is freed before the copy is made, so Word must not point into it. If the copy
  // fails the slot becomes null, which keeps the cleanup in RunCommandBcfg from freeing the old
  // text twice.
  if (*Slot != nullptr) PoolFree(*Slot);
  *Slot = CopyWord(Word);
}

// Reads the order variable into a zero-filled buffer 8 bytes longer than the variable.
SHELL_STATUS ReadOrder(BcfgOperation *Operation, UINTN *OrderCount) {
  *OrderCount = 0;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)BcfgOrderName(Operation->Target), &gEfiGlobalVariableGuid,
                                       nullptr, &Size, nullptr);
  // The zero-size call can only report the length. Any other status, such as for a variable that
  // does not exist, counts as an empty order and not as an error, so that a first option can still
  // be added.
  if (Status != EFI_BUFFER_TOO_SMALL) return SHELL_SUCCESS;
  Operation->Order = (UINT16 *)PoolAllocZeroed(Size + 8);
  if (Operation->Order == nullptr) return SHELL_OUT_OF_RESOURCES;
  Status = gRT->GetVariable((CHAR16 *)BcfgOrderName(Operation->Target), &gEfiGlobalVariableGuid, nullptr,
                            &Size, Operation->Order);
  if (EFI_ERROR(Status)) {
    MemClear(Operation->Order, Size + 8);
    return SHELL_SUCCESS;
  }
  *OrderCount = Size / sizeof(UINT16);
  return SHELL_SUCCESS;
}

// Reads the sub-command words from positional word 2 on.
SHELL_STATUS ReadSubCommands(ListLink *Arguments, BcfgOperation *Operation, UINTN OrderCount,
                             UINTN WordCount) {
  SHELL_STATUS Result = SHELL_SUCCESS;
  // Read once up front: -v goes only with dump, and dump is tested before the check that refuses
  // it.
  BOOLEAN Verbose = OptionIsPresent(Arguments, u"-v");
  for (UINTN Index = 2; Index < WordCount && Result == SHELL_SUCCESS; Index++) {
    CONST CHAR16 *Word = PositionalArgument(Arguments, Index);
    // These may lie past the last word. Each branch compares Index with WordCount before it uses
    // them.
    CONST CHAR16 *Next1 = PositionalArgument(Arguments, Index + 1);
    CONST CHAR16 *Next2 = PositionalArgument(Arguments, Index + 2);
    CONST CHAR16 *Next3 = PositionalArgument(Arguments, Index + 3);
    if (SameWord(Word, u"dump")) {
      Operation->Type = BcfgTypeDump;
      // The command name, the target and "dump" make three words, so dump must stand alone. Flags
      // such as -v are not positional and do not count.
      if (WordCount > 3) {
        BcfgMessage(STR_BCFG_TOO_MANY);
        Result = SHELL_INVALID_PARAMETER;
      }
      continue;
    }
    if (Verbose) {
      BcfgMessage(STR_BCFG_INVALID_ARG, u"-v (without dump)");
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    if (SameWord(Word, u"add") || SameWord(Word, u"addp") || SameWord(Word, u"addh")) {
      Operation->Type = SameWord(Word, u"add")    ? BcfgTypeAdd
                        : SameWord(Word, u"addp") ? BcfgTypeAddp
                                                  : BcfgTypeAddh;
      // In "bcfg boot add 1 file text" there are six words and Index is 2, so the last operand is
      // word 5 and the check passes. One word fewer is refused.
      if (Index + 3 >= WordCount) {
        BcfgMessage(STR_BCFG_TOO_FEW);
        Result = SHELL_INVALID_PARAMETER;
      } else if (!ReadNumber16(Next1, &Operation->Number1)) {
        BcfgMessage(STR_BCFG_INVALID_ARG, Next1);
        Result = SHELL_INVALID_PARAMETER;
      } else if (Operation->Type == BcfgTypeAddh && !ReadNumber(Next2, &Operation->HandleIndex)) {
        BcfgMessage(STR_BCFG_INVALID_ARG, Next2);
        Result = SHELL_INVALID_PARAMETER;
      } else {
        // A later add replaces both words of an earlier one, so no mixture remains.
        if (Operation->Type != BcfgTypeAddh) Replace(&Operation->FileName, Next2);
        Replace(&Operation->Description, Next3);
        // addh takes a handle index in place of a file, so a null FileName is an allocation
        // failure only for the other two forms.
        if ((Operation->Type != BcfgTypeAddh && Operation->FileName == nullptr) ||
            Operation->Description == nullptr)
          Result = SHELL_OUT_OF_RESOURCES;
      }
      // Skips the three operands; the loop's own increment then moves to the next sub-command.
      Index += 3;
      continue;
    }
    if (SameWord(Word, u"rm")) {
      Operation->Type = BcfgTypeRm;
      if (Index + 1 >= WordCount) {
        BcfgMessage(STR_BCFG_TOO_FEW);
        Result = SHELL_INVALID_PARAMETER;
      } else {
        Result = ReadPosition(Next1, &Operation->Number1, OrderCount);
      }
      Index += 1;
      continue;
    }
    if (SameWord(Word, u"mv")) {
      Operation->Type = BcfgTypeMv;
      if (Index + 2 >= WordCount) {
        BcfgMessage(STR_BCFG_TOO_FEW);
        Result = SHELL_INVALID_PARAMETER;
      } else {
        Result = ReadPosition(Next1, &Operation->Number1, OrderCount);
        // The second position is read only if the first was accepted, so one bad command prints
        // one refusal.
        if (Result == SHELL_SUCCESS) Result = ReadPosition(Next2, &Operation->Number2, OrderCount);
        // Moving an option onto its own position is refused like a position out of range.
        if (Result == SHELL_SUCCESS && Operation->Number1 == Operation->Number2) {
          BcfgMessage(STR_BCFG_NUMBER_RANGE, OrderCount);
          Result = SHELL_INVALID_PARAMETER;
        }
      }
      Index += 2;
      continue;
    }
    if (SameWord(Word, u"mod") || SameWord(Word, u"modf") || SameWord(Word, u"modp") ||
        SameWord(Word, u"modh")) {
      Operation->Type = SameWord(Word, u"mod")    ? BcfgTypeMod
                        : SameWord(Word, u"modf") ? BcfgTypeModf
                        : SameWord(Word, u"modp") ? BcfgTypeModp
                                                  : BcfgTypeModh;
      // All four forms take a position and one value, so one length check serves them. The value
      // is a description for mod, a handle index for modh and a file for modf and modp.
      if (Index + 2 >= WordCount) {
        BcfgMessage(STR_BCFG_TOO_FEW);
        Result = SHELL_INVALID_PARAMETER;
        break;
      }
      Result = ReadPosition(Next1, &Operation->Number1, OrderCount);
      if (Result != SHELL_SUCCESS) {
        // refused; the words are skipped
      } else if (Operation->Type == BcfgTypeMod) {
        Replace(&Operation->Description, Next2);
        if (Operation->Description == nullptr) Result = SHELL_OUT_OF_RESOURCES;
      } else if (Operation->Type == BcfgTypeModh) {
        if (!ReadNumber(Next2, &Operation->HandleIndex)) {
          BcfgMessage(STR_BCFG_INVALID_ARG, Next2);
          Result = SHELL_INVALID_PARAMETER;
        }
      } else {
        // Only modf and modp get here. ReadPosition has already accepted the position, so a
        // refused command leaves an earlier FileName unchanged.
        Replace(&Operation->FileName, Next2);
        if (Operation->FileName == nullptr) Result = SHELL_OUT_OF_RESOURCES;
      }
      Index += 2;
      continue;
    }
    // Operands were skipped by the branches above, so a word that arrives here stands where a
    // sub-command was expected.
    BcfgMessage(STR_BCFG_INVALID_ARG, Word);
    Result = SHELL_INVALID_PARAMETER;
  }
  return Result;
}

SHELL_STATUS Dispatch(CONST BcfgOperation *Operation, UINTN OrderCount, BOOLEAN Verbose) {
  switch (Operation->Type) {
    case BcfgTypeDump:
      return BcfgDump(Operation, OrderCount, Verbose);
    case BcfgTypeAdd:
    case BcfgTypeAddp:
    case BcfgTypeAddh:
      return BcfgAdd(Operation, OrderCount);
    case BcfgTypeRm:
      return BcfgRemove(Operation, OrderCount);
    case BcfgTypeMv:
      return BcfgMove(Operation, OrderCount);
    case BcfgTypeOpt:
      return BcfgOptionalData(Operation, OrderCount);
    // Takes the four mod forms. BcfgTypeMax would land here too, so the caller must rule it out
    // first.
    default:
      return BcfgModifyOption(Operation, OrderCount);
  }
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandBcfg(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ReattachShellProtocols();
  ASSERT_EFI_ERROR(Status);
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  // The assertions may be compiled out, so the failure is tested again. Nothing has been allocated
  // yet, and a plain return is enough.
  if (EFI_ERROR(Status) || mCollation == nullptr) return SHELL_UNSUPPORTED;

  ListLink *Arguments = nullptr;
  CHAR16 *Problem = nullptr;
  Status = ParseCommandOptions(kBcfgOptions, &Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    SHELL_STATUS Failure = SHELL_OUT_OF_RESOURCES;
    // Only this status together with a problem word is reported as an unknown flag. Other parse
    // failures return SHELL_OUT_OF_RESOURCES without a message.
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      BcfgMessage(STR_BCFG_UNKNOWN_FLAG, Problem);
      Failure = SHELL_INVALID_PARAMETER;
    }
    if (Problem != nullptr) PoolFree(Problem);
    return Failure;
  }

  BcfgOperation Operation{};
  // The two Max values mean "not set yet", and the dispatch condition below tests for them.
  Operation.Target = BcfgTargetMax;
  Operation.Type = BcfgTypeMax;
  SHELL_STATUS Result = SHELL_SUCCESS;
  BOOLEAN HasOpt = OptionIsPresent(Arguments, u"-opt");
  // Quoted optional data keeps its quotes only in the line as typed.
  zorn::PoolString OptAsTyped;
  if (HasOpt) {
    OptAsTyped.reset(BcfgOptValueAsTyped());
    // The parsed value is the fallback when the typed line gives nothing. OptData is only borrowed
    // in either case and is not freed with the operation's own strings.
    Operation.OptData = OptAsTyped ? OptAsTyped.get() : OptionValueText(Arguments, u"-opt");
    Operation.Type = BcfgTypeOpt;
    if (Operation.OptData == nullptr) {
      BcfgMessage(STR_BCFG_MISSING_FLAG_VALUE, u"-opt");
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  UINTN WordCount = CountPositionalArguments(Arguments);
  UINTN OrderCount = 0;
  // With -opt the command name and the target are enough, because the option's value takes the
  // rest of the line. Otherwise a sub-command word is needed as well.
  if (WordCount < (HasOpt ? 2u : 3u)) {
    BcfgMessage(STR_BCFG_TOO_FEW);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    CONST CHAR16 *TargetWord = PositionalArgument(Arguments, 1);
    if (SameWord(TargetWord, u"driver")) {
      Operation.Target = BcfgTargetDriverOrder;
    } else if (SameWord(TargetWord, u"boot")) {
      Operation.Target = BcfgTargetBootOrder;
    } else {
      BcfgMessage(STR_BCFG_NO_TARGET);
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  // A missing order variable still counts as success here, with OrderCount left at 0.
  if (Result == SHELL_SUCCESS) Result = ReadOrder(&Operation, &OrderCount);
  if (Result == SHELL_SUCCESS) Result = ReadSubCommands(Arguments, &Operation, OrderCount, WordCount);
  if (Result == SHELL_SUCCESS && Operation.Target != BcfgTargetMax && Operation.Type != BcfgTypeMax)
    Result = Dispatch(&Operation, OrderCount, OptionIsPresent(Arguments, u"-v"));

  // The argument list is released only after Dispatch, because OptData may still refer to the
  // option's text. FileName and Description are separate copies and are freed on their own.
  ReleaseArgumentList(Arguments);
  if (Operation.FileName != nullptr) PoolFree(Operation.FileName);
  if (Operation.Description != nullptr) PoolFree(Operation.Description);
  if (Operation.Order != nullptr) PoolFree(Operation.Order);
  return Result;
}
