// Everything a pre-memory image needs to reach the core: base types, the services table,
// HOBs, firmware-volume formats and status codes.
#pragma once

#include <Pi/PiPeiCis.h>
