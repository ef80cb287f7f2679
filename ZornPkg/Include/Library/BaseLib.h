// The base library: lists, unaligned access, byte order and, in their own headers,
// the string routines.
#pragma once

#include <Base.h>
#include <Library/BaseLib/LinkedList.h>
#include <Library/BaseLib/Unaligned.h>
