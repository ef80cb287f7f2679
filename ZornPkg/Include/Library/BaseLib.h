// The base library: lists, unaligned access, byte order, strings, safe strings and the
// text readers.
#pragma once

#include <Base.h>
#include <Library/BaseLib/LinkedList.h>
#include <Library/BaseLib/PreMemory.h>
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseLib/StringRoutines.h>
#include <Library/BaseLib/SupportRoutines.h>
#include <Library/BaseLib/Unaligned.h>
