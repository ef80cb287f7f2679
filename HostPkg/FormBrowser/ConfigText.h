// Configuration text as the browser exchanges it with configuration access: headers,
// OFFSET/WIDTH requests and the VALUE blocks of a buffer varstore.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host_form_browser {

// "GUID=..&NAME=..&PATH=.." with lower-case hexadecimal values.
std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const uint8_t *Path,
                            size_t PathSize);

// "&OFFSET=%04x&WIDTH=%04x&VALUE=<hex>" for each range, the value written as a number
// (the block's last byte first).
std::u16string ConfigBlocks(const std::vector<uint8_t> &Block,
                            const std::vector<std::pair<size_t, size_t>> &Ranges);

// Writes every OFFSET/WIDTH/VALUE triple of Text into Block; triples that do not fit,
// or are malformed, are skipped. Text may start with a header.
void ApplyConfigBlocks(const std::u16string &Text, std::vector<uint8_t> &Block);

// The part of a ConfigResp behind its header (from the first "OFFSET=" on, with its "&").
std::u16string ConfigBody(const std::u16string &Text);

}  // namespace host_form_browser
