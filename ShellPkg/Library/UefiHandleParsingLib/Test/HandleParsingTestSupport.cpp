/*
 * Surrounds each handle-parsing test with fake firmware services and takes them away afterwards.
 * The constructor clears the platform language, hooks the variable read and points the HII and
 * collation globals at the fixture's fakes. The destructor shuts the library down first, while
 * those fakes are still reachable, and only then clears the globals. PlatformLang is static
 * because the hooked variable read is a free function with no fixture to ask. The device-path text
 * protocol is installed only when a test calls for it, since it adds a handle to the database.
 */
#include "HandleParsingTestSupport.h"

#include <Library/SortLib.h>
#include <Library/UefiHiiServicesLib.h>

#include <cstdio>
#include <cstring>

namespace hp_test {

std::string HandleParsingTest::PlatformLang;
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL HandleParsingTest::PathToText;

namespace {

EFI_STATUS EFIAPI TestGetVariable(CHAR16 *Name, EFI_GUID *, UINT32 *, UINTN *Size, VOID *Data) {
  if (std::u16string(Name) != u"PlatformLang" || HandleParsingTest::PlatformLang.empty())
    return EFI_NOT_FOUND;
  // Stored as firmware stores it: the language tag without a terminator.
  UINTN Needed = HandleParsingTest::PlatformLang.size();
  // Reports the needed size so that the caller can allocate and ask again.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, HandleParsingTest::PlatformLang.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

// Text of the few node kinds the fixtures build.
CHAR16 *EFIAPI TestPathToText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN, BOOLEAN) {
  std::u16string Text;
  auto *P = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    UINT8 Type = P[0], SubType = P[1];
    // The node length is little-endian and covers the four-byte header, so adding it to P reaches
    // the next node. A length below 4 ends the walk, as a zero would never advance.
    UINT16 Length = static_cast<UINT16>(P[2] | (P[3] << 8));
    if (Type == END_DEVICE_PATH_TYPE || Length < 4) break;
    char Node[80];
    if (Type == ACPI_DEVICE_PATH) {
      UINT32 Uid;
      std::memcpy(&Uid, P + 8, 4);
      std::snprintf(Node, sizeof(Node), "PciRoot(0x%X)", Uid);
    } else if (Type == HARDWARE_DEVICE_PATH && SubType == HW_PCI_DP) {
      std::snprintf(Node, sizeof(Node), "Pci(0x%X,0x%X)", P[5], P[4]);
    } else if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_FILEPATH_DP) {
      // The path name is already UTF-16 and may be longer than Node, so it is appended directly.
      Node[0] = 0;
      if (!Text.empty()) Text += u"/";
      Text += reinterpret_cast<const char16_t *>(P + 4);
      P += Length;
      continue;
    } else if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_PIWG_FW_FILE_DP) {
      std::snprintf(Node, sizeof(Node), "FvFile(%08X)", *reinterpret_cast<const UINT32 *>(P + 4));
    } else {
      std::snprintf(Node, sizeof(Node), "Node(%u,%u)", Type, SubType);
    }
    if (!Text.empty()) Text += u"/";
    for (char *C = Node; *C; C++) Text += static_cast<char16_t>(*C);
    P += Length;
  }
  VOID *Buffer = nullptr;
  // Counts the terminator and two bytes per character; the caller owns the buffer.
  gBS->AllocatePool(EfiBootServicesData, (Text.size() + 1) * 2, &Buffer);
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * 2);
  return static_cast<CHAR16 *>(Buffer);
}

}  // namespace

HandleParsingTest::HandleParsingTest() {
  PlatformLang.clear();
  Services.RuntimeServices.GetVariable = TestGetVariable;
  // Set as an image's library constructors would find them, without a handle of their
  // own (the relation tests count the handles of the database).
  gHiiDatabase = &Hii.Database;
  gHiiString = &Hii.String;
  mSortLibCollation = &Collation.Protocol;
}

HandleParsingTest::~HandleParsingTest() {
  HandleParsingShutdown();
  mSortLibCollation = nullptr;
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  gHiiConfigRouting = nullptr;
}

VOID HandleParsingTest::InstallPathToText() {
  PathToText.ConvertDevicePathToText = TestPathToText;
  Database.NewHandle({{&gEfiDevicePathToTextProtocolGuid, &PathToText}});
}

}  // namespace hp_test
