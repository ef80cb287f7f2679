// The read-only variable PPI of hosted pre-memory runs (zorn-pei --variables FILE): the
// non-volatile records of a zorn-host variable file, read once before the run, served
// as the pre-memory phase reads variables (nothing is ever written back).
#pragma once

#include <Ppi/ReadOnlyVariable2.h>

#include <string>

namespace zorn_pei {

// Reads Path; false with Error for a file that is not a variable file or whose records
// do not hold together (every length is checked against the file).
bool LoadVariableFile(const std::string &Path, std::string *Error);

extern EFI_PEI_READ_ONLY_VARIABLE2_PPI gRunnerVariables;

}  // namespace zorn_pei
