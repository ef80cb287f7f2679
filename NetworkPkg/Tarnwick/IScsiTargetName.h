// A target given by host name: resolved through the DNS servers the controller's IP
// configuration holds.
#pragma once

#include "IScsiAttempt.h"

// The longest a lookup may take (100 ns units), beyond the DNS service's own retries.
inline constexpr UINT64 kIScsiDnsWait = 30ull * 10000000ull;

// Asks the controller's DNSv4 (or DNSv6) service for the attempt's TargetUrl and puts the
// first address of the answer into TargetIpAddress. EFI_NOT_FOUND for an answer without
// addresses or a name that is empty or too long; EFI_TIMEOUT when no answer comes within
// kIScsiDnsWait; otherwise the service's error.
EFI_STATUS IScsiResolveTargetName(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                  BOOLEAN OverIpv6);
