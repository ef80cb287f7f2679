// Class names of a function from the three class bytes.
#include "PciInternal.h"

namespace {

CONST CHAR16 kUndefined[] = u"UNDEFINED";

// The row of Level with Code, or null (also for a missing level).
CONST PciClassNameEntry *FindRow(CONST PciClassNameEntry *Level, UINT8 Code) {
  for (; Level != nullptr && Level->Desc != nullptr; Level++)
    if (Level->Code == Code) return Level;
  return nullptr;
}

}  // namespace

VOID PrintPciClassName(UINT8 BaseClass, UINT8 SubClass, UINT8 Interface, BOOLEAN IncludeInterface) {
  CONST PciClassNameEntry *Base = FindRow(mPciClassNames, BaseClass);
  CONST PciClassNameEntry *Sub = Base != nullptr ? FindRow(Base->LowerLevel, SubClass) : nullptr;
  CONST PciClassNameEntry *Program = Sub != nullptr ? FindRow(Sub->LowerLevel, Interface) : nullptr;
  CONST CHAR16 *BaseText = Base != nullptr ? Base->Desc : kUndefined;
  CONST CHAR16 *SubText = Sub != nullptr ? Sub->Desc : kUndefined;
  if (IncludeInterface)
    PrintColored(-1, -1, u"%s - %s - %s", BaseText, SubText, Program != nullptr ? Program->Desc : kUndefined);
  else
    PrintColored(-1, -1, u"%s - %s", BaseText, SubText);
}
