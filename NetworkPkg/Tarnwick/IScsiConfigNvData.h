// The configuration form's buffer storage: the attempt being edited, the list pages, the
// keyword lists and the keyword fields of every attempt slot. Strings are UCS-2; a field
// filled to its last character has no NUL, so every field is read within its size.
#pragma once

#include <Uefi.h>

#include <stddef.h>

#include "IScsiAttempt.h"

// Fixes the byte layout and the numbers shared between the configuration form and the code behind
// it. IScsiConfigIfrNvData is one flat block: the attempt being edited comes first, then the page
// and keyword lists, then arrays with one element per attempt slot, and last the text keywords of
// each slot. Form questions reach buffer storage by byte offset, so the assertions pin the layout
// and a moved field stops the build. The enumerations then number the questions, forms and labels.
inline constexpr UINT16 kIScsiVarStoreId = 0x6666;
// The Chars constants count CHAR16 units, so a field takes twice as many bytes: 96 characters are
// 192 bytes, the 0xC0 step from IScsiMacAddr to IScsiAttemptOrder.
inline constexpr UINTN kIScsiKeywordListChars = 96;
// Six ISID bytes written as hex digits take 12 characters, which leaves one for a NUL.
inline constexpr UINTN kIScsiIsidChars = 13;
inline constexpr UINTN kIScsiAddressChars = 16;
inline constexpr UINTN kIScsiTargetAddressChars = 255;
inline constexpr UINTN kIScsiLunChars = 21;
inline constexpr UINTN kIScsiAttemptNameChars = 12;

#pragma pack(push, 1)
// One attempt's text keywords.
struct IScsiKeywordTexts {
  // Isid is at offset 0, so element n of Keyword and its Isid both start at 0x102C + n * 1698; for
  // n = 1 that is 4140 + 1698 = 5838.
  CHAR16 Isid[kIScsiIsidChars];
  CHAR16 InitiatorIp[kIScsiAddressChars];
  CHAR16 InitiatorNetmask[kIScsiAddressChars];
  CHAR16 InitiatorGateway[kIScsiAddressChars];
  CHAR16 TargetName[kIScsiNameMaxSize];
  CHAR16 TargetIp[kIScsiTargetAddressChars];
  CHAR16 Lun[kIScsiLunChars];
  CHAR16 ChapName[kIScsiChapNameSize];
  CHAR16 ChapSecret[kIScsiChapSecretSize];
  CHAR16 ReverseChapName[kIScsiChapNameSize];
  CHAR16 ReverseChapSecret[kIScsiChapSecretSize];
};

// Under one-byte packing the compiler adds no gaps, so a gap has to be a named member. Resizing a
// field shifts everything behind it.
struct IScsiConfigIfrNvData {
  CHAR16 InitiatorName[kIScsiNameMaxSize];
  CHAR16 AttemptName[kIScsiAttemptNameChars];
  UINT8 Enabled;
  UINT8 IpMode;
  UINT8 ConnectRetryCount;
  // Fills offset 0x1DB; without it ConnectTimeout would start there instead of at the even offset
  // 0x1DC.
  UINT8 Padding1;
  UINT16 ConnectTimeout;
  UINT8 InitiatorInfoFromDhcp;
  UINT8 TargetInfoFromDhcp;
  CHAR16 LocalIp[kIScsiAddressChars];
  CHAR16 SubnetMask[kIScsiAddressChars];
  CHAR16 Gateway[kIScsiAddressChars];
  CHAR16 TargetName[kIScsiNameMaxSize];
  CHAR16 TargetIp[kIScsiTargetAddressChars];
  UINT16 TargetPort;
  CHAR16 BootLun[kIScsiLunChars];
  UINT8 AuthenticationType;
  UINT8 CHAPType;
  CHAR16 CHAPName[kIScsiChapNameSize];
  CHAR16 CHAPSecret[kIScsiChapSecretSize];
  CHAR16 ReverseCHAPName[kIScsiChapNameSize];
  CHAR16 ReverseCHAPSecret[kIScsiChapSecretSize];
  // Keeps DynamicOrderedList at 0xB22. ReverseCHAPSecret ends at 0x84A + 34 = 0x86C, which leaves
  // 694 bytes to fill; if the fields before it grow, 0x86C has to grow by the same amount.
  UINT8 Unused[0xB22 - 0x86C];
  UINT8 DynamicOrderedList[kIScsiMaxAttempts];
  UINT8 DeleteAttemptList[kIScsiMaxAttempts];
  UINT8 AddAttemptList[kIScsiMaxAttempts];
  CHAR16 IsId[kIScsiIsidChars];
  CHAR16 IScsiMacAddr[kIScsiKeywordListChars];
  CHAR16 IScsiAttemptOrder[kIScsiKeywordListChars];
  CHAR16 IScsiAddAttempts[kIScsiKeywordListChars];
  CHAR16 IScsiDeleteAttempts[kIScsiKeywordListChars];
  CHAR16 IScsiDisplayAttemptList[kIScsiKeywordListChars];
  // From here on the settings of one attempt are spread over parallel arrays, so one subscript has
  // to be used for all of them and for Keyword.
  CHAR16 ISCSIAttemptName[kIScsiMaxAttempts][kIScsiAttemptNameChars];
  UINT8 ISCSIBootEnableList[kIScsiMaxAttempts];
  UINT8 ISCSIIpAddressTypeList[kIScsiMaxAttempts];
  UINT8 ISCSIConnectRetry[kIScsiMaxAttempts];
  UINT16 ISCSIConnectTimeout[kIScsiMaxAttempts];
  UINT8 ISCSIInitiatorInfoViaDHCP[kIScsiMaxAttempts];
  UINT8 ISCSITargetInfoViaDHCP[kIScsiMaxAttempts];
  UINT16 ISCSITargetTcpPort[kIScsiMaxAttempts];
  UINT8 ISCSIAuthenticationMethod[kIScsiMaxAttempts];
  UINT8 ISCSIChapType[kIScsiMaxAttempts];
  IScsiKeywordTexts Keyword[kIScsiMaxAttempts];
};
#pragma pack(pop)

// 849 characters of two bytes each, with no gap between the fields.
static_assert(sizeof(IScsiKeywordTexts) == 1698);
static_assert(offsetof(IScsiKeywordTexts, Isid) == 0);
static_assert(offsetof(IScsiKeywordTexts, InitiatorIp) == 26);
static_assert(offsetof(IScsiKeywordTexts, InitiatorNetmask) == 58);
static_assert(offsetof(IScsiKeywordTexts, InitiatorGateway) == 90);
static_assert(offsetof(IScsiKeywordTexts, TargetName) == 122);
static_assert(offsetof(IScsiKeywordTexts, TargetIp) == 570);
static_assert(offsetof(IScsiKeywordTexts, Lun) == 1080);
static_assert(offsetof(IScsiKeywordTexts, ChapName) == 1122);
static_assert(offsetof(IScsiKeywordTexts, ChapSecret) == 1376);
static_assert(offsetof(IScsiKeywordTexts, ReverseChapName) == 1410);
static_assert(offsetof(IScsiKeywordTexts, ReverseChapSecret) == 1664);

// 4140 bytes before Keyword plus 8 * 1698 = 13584 give 17724, so a change to kIScsiMaxAttempts or
// to a text size shows up here.
static_assert(sizeof(IScsiConfigIfrNvData) == 17724);
static_assert(offsetof(IScsiConfigIfrNvData, InitiatorName) == 0x000);
static_assert(offsetof(IScsiConfigIfrNvData, AttemptName) == 0x1C0);
static_assert(offsetof(IScsiConfigIfrNvData, Enabled) == 0x1D8);
static_assert(offsetof(IScsiConfigIfrNvData, IpMode) == 0x1D9);
static_assert(offsetof(IScsiConfigIfrNvData, ConnectRetryCount) == 0x1DA);
static_assert(offsetof(IScsiConfigIfrNvData, ConnectTimeout) == 0x1DC);
static_assert(offsetof(IScsiConfigIfrNvData, InitiatorInfoFromDhcp) == 0x1DE);
static_assert(offsetof(IScsiConfigIfrNvData, TargetInfoFromDhcp) == 0x1DF);
static_assert(offsetof(IScsiConfigIfrNvData, LocalIp) == 0x1E0);
static_assert(offsetof(IScsiConfigIfrNvData, SubnetMask) == 0x200);
static_assert(offsetof(IScsiConfigIfrNvData, Gateway) == 0x220);
static_assert(offsetof(IScsiConfigIfrNvData, TargetName) == 0x240);
static_assert(offsetof(IScsiConfigIfrNvData, TargetIp) == 0x400);
static_assert(offsetof(IScsiConfigIfrNvData, TargetPort) == 0x5FE);
static_assert(offsetof(IScsiConfigIfrNvData, BootLun) == 0x600);
static_assert(offsetof(IScsiConfigIfrNvData, AuthenticationType) == 0x62A);
static_assert(offsetof(IScsiConfigIfrNvData, CHAPType) == 0x62B);
static_assert(offsetof(IScsiConfigIfrNvData, CHAPName) == 0x62C);
static_assert(offsetof(IScsiConfigIfrNvData, CHAPSecret) == 0x72A);
static_assert(offsetof(IScsiConfigIfrNvData, ReverseCHAPName) == 0x74C);
static_assert(offsetof(IScsiConfigIfrNvData, ReverseCHAPSecret) == 0x84A);
static_assert(offsetof(IScsiConfigIfrNvData, DynamicOrderedList) == 0xB22);
static_assert(offsetof(IScsiConfigIfrNvData, DeleteAttemptList) == 0xB2A);
static_assert(offsetof(IScsiConfigIfrNvData, AddAttemptList) == 0xB32);
static_assert(offsetof(IScsiConfigIfrNvData, IsId) == 0xB3A);
static_assert(offsetof(IScsiConfigIfrNvData, IScsiMacAddr) == 0xB54);
static_assert(offsetof(IScsiConfigIfrNvData, IScsiAttemptOrder) == 0xC14);
static_assert(offsetof(IScsiConfigIfrNvData, IScsiAddAttempts) == 0xCD4);
static_assert(offsetof(IScsiConfigIfrNvData, IScsiDeleteAttempts) == 0xD94);
static_assert(offsetof(IScsiConfigIfrNvData, IScsiDisplayAttemptList) == 0xE54);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIAttemptName) == 0xF14);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIBootEnableList) == 0xFD4);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIIpAddressTypeList) == 0xFDC);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIConnectRetry) == 0xFE4);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIConnectTimeout) == 0xFEC);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIInitiatorInfoViaDHCP) == 0xFFC);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSITargetInfoViaDHCP) == 0x1004);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSITargetTcpPort) == 0x100C);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIAuthenticationMethod) == 0x101C);
static_assert(offsetof(IScsiConfigIfrNvData, ISCSIChapType) == 0x1024);
static_assert(offsetof(IScsiConfigIfrNvData, Keyword) == 0x102C);

// Question ids of the static forms.
enum : UINT16 {
  // A new question id has to differ from these and stay clear of the ranges that are computed from
  // the three bases at the end.
  kQidAttemptName = 0x1,
  kQidMode = 0x2,
  kQidRetry = 0x3,
  kQidTimeout = 0x4,
  kQidTargetViaDhcp = 0x5,
  kQidTargetPort = 0x6,
  kQidChapType = 0x7,
  kQidMacList = 0x8,
  kQidOrderList = 0x9,
  kQidAddList = 0xA,
  kQidDeleteList = 0xB,
  kQidDisplayList = 0xC,
  kQidBack = 0xD,
  kQidInitiatorName = 0x101,
  kQidEnableDhcp = 0x102,
  kQidLocalIp = 0x103,
  kQidSubnetMask = 0x104,
  kQidGateway = 0x105,
  kQidTargetIp = 0x106,
  kQidChapName = 0x107,
  kQidChapSecret = 0x108,
  kQidReverseChapName = 0x109,
  kQidReverseChapSecret = 0x10A,
  kQidTargetName = 0x10C,
  kQidBootLun = 0x10D,
  kQidAddAttempt = 0x10E,
  kQidSaveChanges = 0x10F,
  kQidOrderPage = 0x110,
  kQidOrderCommit = 0x111,
  kQidOrderDiscard = 0x112,
  kQidDeleteCommit = 0x114,
  kQidDeleteDiscard = 0x115,
  kQidDeletePage = 0x116,
  kQidIpMode = 0x11C,
  kQidAuthType = 0x11D,
  kQidIsid = 0x11E,
  // NIC index 3 gives 0x2003; subtracting the base gives the index back.
  kQidMacEntryBase = 0x2000,  // + NIC index
  // The offset of DynamicOrderedList plus 0x9000: 0xB22 becomes 0x9B22. Moving the field breaks
  // this match, and no assertion covers it.
  kQidOrderedList = 0x9B22,
  // The offset of DeleteAttemptList, 0xB2A, plus 0x9000. Eight positions take the ids 0x9B2A to
  // 0x9B31.
  kQidDeleteEntryBase = 0x9B2A,   // + position
  // Counts by attempt index, unlike the delete entries: attempt 5 in second place is 0xA005 here
  // but 0x9B2B there.
  kQidAttemptEntryBase = 0xA000,  // + attempt index
};

enum : UINT16 {
  // Form ids are numbered apart from question ids, so the same small values can appear in both.
  kFormMain = 1,
  kFormMac = 2,
  kFormAttempt = 3,
  kFormOrder = 4,
  kFormDelete = 5,
};

enum : UINT16 {
  // Labels mark places in a form where opcodes can be inserted at run time; they are neither
  // question ids nor form ids.
  kLabelAttempts = 0x9000,
  kLabelMacs = 0x3000,
  kLabelOrder = 0x4000,
  kLabelDelete = 0x5000,
  kLabelKeywords = 0x6000,
  kLabelEnd = 0xFFFF,
};
