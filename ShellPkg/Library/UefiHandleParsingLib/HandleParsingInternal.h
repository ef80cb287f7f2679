// Shared internals of the handle-parsing library.
#pragma once

#include <Library/HandleParsingLib.h>

namespace hp {

// A text of the handle-parsing package in Language (null: the default) as a new pool
// string, or null.
CHAR16 *ParsingString(UINT16 StringId, CONST CHAR8 *Language = nullptr);

// Frees the handle numbering (at shell exit); numbering starts afresh afterwards.
VOID ReleaseHandleNumbers();

}  // namespace hp
