// A target given by host name: resolved through the DNS servers the controller's IP
// configuration holds.
#pragma once

#include "IScsiAttempt.h"

// Asks the controller's DNSv4 (or DNSv6) service for the attempt's TargetUrl and puts the
// first address of the answer into TargetIpAddress. EFI_NOT_FOUND for an answer without
// addresses or a name that is empty or too long; otherwise the service's error.
EFI_STATUS IScsiResolveTargetName(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                  BOOLEAN OverIpv6);
