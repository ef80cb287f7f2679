// Building the boot table's bytes from the loaded attempts (the installing is in
// IScsiIbft.cpp).
#pragma once

#include <Uefi.h>

#include "IScsiAttempt.h"

// Most pairs the table describes: one per attempt slot.
inline constexpr UINTN kIbftMaxPairs = kIScsiMaxAttempts;

struct IbftPair {
  IScsiAttemptRecord *Attempt;
  IScsiNicInfo *Nic;
};

// The pairs to describe, in order: the boot attempt first, then every other loaded attempt
// that goes into the table. None when the boot attempt is not loaded or does not go into
// the table.
UINTN IScsiIbftCollectPairs(IbftPair (&Pairs)[kIbftMaxPairs]);

// How many of the Count pairs fit: the first ones whose structures and strings (with the
// initiator name of NameLength bytes) stay below the declared length.
UINTN IScsiIbftPairsThatFit(CONST IbftPair *Pairs, UINTN Count, UINTN NameLength);

// Fills Table (zero-filled, at least the declared length) with the header, the control,
// the initiator and the Count pairs, and the checksum. EFI_BUFFER_TOO_SMALL when the
// pairs do not fit (see IScsiIbftPairsThatFit).
EFI_STATUS IScsiIbftBuild(UINT8 *Table, CONST UINT8 *OemId, CONST UINT8 *OemTableId, CONST IbftPair *Pairs,
                          UINTN Count);

// The initiator name's length as the table records it.
UINTN IScsiIbftInitiatorNameLength();
