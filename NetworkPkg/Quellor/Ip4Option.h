// IPv4 options: the checks of received and outgoing option areas, and the options a
// fragment's header carries.
#pragma once

#include <Uefi.h>

// Whether an option area is well formed. Every option but end and no-operation has a
// length byte of at least 2 within the area; the route options (loose and strict source
// route, record route) have a length of 3 plus a multiple of 4 and a pointer that is a
// multiple of 4 and at most one past their end; a source route must be used up (pointer
// one past its end) when Received, and unused (pointer 4) when it is to be sent.
BOOLEAN Ip4OptionsWellFormed(CONST UINT8 *Options, UINT32 Length, BOOLEAN Received);

// The options a fragment's header carries: all of them for the first fragment, only
// those with the copy flag (bit 7) for later ones, no-operation bytes kept, ended with an
// end-of-options byte and padded to a multiple of 4. Length is at most 40. With no
// Buffer, or one shorter than the result, *BufferLength gets the size needed and
// EFI_BUFFER_TOO_SMALL is answered; EFI_INVALID_PARAMETER for more than 40 bytes.
EFI_STATUS Ip4OptionsForFragment(CONST UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                                 UINT32 *BufferLength);
