// Attempt records (one configured way of reaching one target from one controller), the
// NIC records, the driver-wide record, and the variables that hold and order the attempts.
#pragma once

#include <Library/BaseLib.h>
#include <Protocol/IScsiInitiatorName.h>
#include <Uefi.h>

#include <stddef.h>

// Attempt slots of this build (the platform setting of the attempt count).
inline constexpr UINT8 kIScsiMaxAttempts = 8;
inline constexpr UINTN kIScsiMacTextSize = 96;
inline constexpr UINTN kIScsiNameMaxSize = 224;
inline constexpr UINTN kIScsiChapNameSize = 127;
inline constexpr UINTN kIScsiChapSecretSize = 17;
inline constexpr UINTN kIScsiTargetUrlSize = 255;
inline constexpr UINTN kIScsiPortStringSize = 223;
inline constexpr UINT16 kIScsiDefaultPort = 3260;
// Secrets shorter than this are never used for a digest.
inline constexpr UINTN kIScsiChapSecretMinLength = 12;

enum : UINT8 { IScsiModeDisabled = 0, IScsiModeEnabled = 1, IScsiModeEnabledForMpio = 2 };
enum : UINT8 { IScsiIpMode4 = 0, IScsiIpMode6 = 1, IScsiIpModeAutoconfig = 2 };
// AutoconfigMode of an Autoconfigure attempt.
enum : UINT8 { IScsiAutoconfigTryingIp4 = 3, IScsiAutoconfigTryingIp6 = 4 };
enum : UINT8 { IScsiAuthNone = 0, IScsiAuthChap = 1, IScsiAuthKerberos = 2 };
enum : UINT8 { IScsiChapOneWay = 0, IScsiChapMutual = 1 };

#pragma pack(push, 1)
// The CHAP settings a session's authentication refers to.
struct IScsiChapSettings {
  UINT8 CHAPType;
  CHAR8 CHAPName[kIScsiChapNameSize];
  CHAR8 CHAPSecret[kIScsiChapSecretSize];
  CHAR8 ReverseCHAPName[kIScsiChapNameSize];
  CHAR8 ReverseCHAPSecret[kIScsiChapSecretSize];
};

struct IScsiSessionConfigData {
  UINT16 TargetTcpPort;
  UINT8 Enabled;
  UINT8 IpMode;
  EFI_IP_ADDRESS InitiatorIpAddress;
  EFI_IPv4_ADDRESS InitiatorNetmask;
  EFI_IP_ADDRESS InitiatorGateway;
  BOOLEAN InitiatorInfoViaDhcp;
  BOOLEAN TargetInfoViaDhcp;
  CHAR8 TargetName[kIScsiNameMaxSize];
  EFI_IP_ADDRESS TargetIpAddress;
  UINT8 PrefixLength;
  UINT8 BootLun[8];
  UINT16 ConnectTimeout;
  UINT8 ConnectRetryCount;
  UINT8 Isid[6];
  BOOLEAN Redirected;
  UINT16 PreRedirectPort;
  EFI_IP_ADDRESS PreRedirectIp;
  BOOLEAN UseTargetUrl;
  CHAR8 TargetUrl[kIScsiTargetUrlSize];
};

// Stored whole as "Attempt N"; the first 16 bytes are the list linkage in memory only.
struct IScsiAttemptRecord {
  ListLink Link;
  UINT8 NicIndex;
  UINT8 AttemptConfigIndex;
  BOOLEAN DhcpSucceeded;
  BOOLEAN InIbft;
  BOOLEAN LoggedIn;
  UINT8 AutoconfigMode;
  UINT16 TitleToken;
  UINT16 HelpToken;
  CHAR8 AttemptName[12];
  CHAR8 MacText[kIScsiMacTextSize];
  EFI_IP_ADDRESS PrimaryDns;
  EFI_IP_ADDRESS SecondaryDns;
  EFI_IP_ADDRESS DhcpServer;
  IScsiSessionConfigData SessionConfigData;
  UINT8 AuthenticationType;
  IScsiChapSettings AuthConfigData;
  BOOLEAN AutoconfigDone;
  BOOLEAN InUse;
};
#pragma pack(pop)

static_assert(sizeof(EFI_IP_ADDRESS) == 16);
static_assert(sizeof(IScsiAttemptRecord) == 1049);
static_assert(offsetof(IScsiAttemptRecord, NicIndex) == 16);
static_assert(offsetof(IScsiAttemptRecord, AttemptConfigIndex) == 17);
static_assert(offsetof(IScsiAttemptRecord, DhcpSucceeded) == 18);
static_assert(offsetof(IScsiAttemptRecord, InIbft) == 19);
static_assert(offsetof(IScsiAttemptRecord, LoggedIn) == 20);
static_assert(offsetof(IScsiAttemptRecord, AutoconfigMode) == 21);
static_assert(offsetof(IScsiAttemptRecord, TitleToken) == 22);
static_assert(offsetof(IScsiAttemptRecord, HelpToken) == 24);
static_assert(offsetof(IScsiAttemptRecord, AttemptName) == 26);
static_assert(offsetof(IScsiAttemptRecord, MacText) == 38);
static_assert(offsetof(IScsiAttemptRecord, PrimaryDns) == 134);
static_assert(offsetof(IScsiAttemptRecord, SecondaryDns) == 150);
static_assert(offsetof(IScsiAttemptRecord, DhcpServer) == 166);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.TargetTcpPort) == 182);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.Enabled) == 184);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.IpMode) == 185);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.InitiatorIpAddress) == 186);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.InitiatorNetmask) == 202);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.InitiatorGateway) == 206);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.InitiatorInfoViaDhcp) == 222);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.TargetInfoViaDhcp) == 223);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.TargetName) == 224);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.TargetIpAddress) == 448);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.PrefixLength) == 464);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.BootLun) == 465);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.ConnectTimeout) == 473);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.ConnectRetryCount) == 475);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.Isid) == 476);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.Redirected) == 482);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.PreRedirectPort) == 483);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.PreRedirectIp) == 485);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.UseTargetUrl) == 501);
static_assert(offsetof(IScsiAttemptRecord, SessionConfigData.TargetUrl) == 502);
static_assert(offsetof(IScsiAttemptRecord, AuthenticationType) == 757);
static_assert(offsetof(IScsiAttemptRecord, AuthConfigData.CHAPType) == 758);
static_assert(offsetof(IScsiAttemptRecord, AuthConfigData.CHAPName) == 759);
static_assert(offsetof(IScsiAttemptRecord, AuthConfigData.CHAPSecret) == 886);
static_assert(offsetof(IScsiAttemptRecord, AuthConfigData.ReverseCHAPName) == 903);
static_assert(offsetof(IScsiAttemptRecord, AuthConfigData.ReverseCHAPSecret) == 1030);
static_assert(offsetof(IScsiAttemptRecord, AutoconfigDone) == 1047);
static_assert(offsetof(IScsiAttemptRecord, InUse) == 1048);

// One controller the driver has seen (memory only).
struct IScsiNicInfo {
  ListLink Link;
  UINT32 MacSize;
  UINT8 MacAddress[32];
  UINT8 NicIndex;
  UINT16 VlanId;
  UINTN Bus;
  UINTN Device;
  UINTN Function;
  BOOLEAN CanIpv6;
};

// The driver-wide record.
struct IScsiPrivate {
  CHAR16 PortString[kIScsiPortStringSize / sizeof(CHAR16)];
  ListLink NicList;
  UINT8 NicCount;
  UINT8 ActiveNicIndex;
  UINT8 HighestNicIndex;
  BOOLEAN UsingIpv6;
  BOOLEAN SessionEstablished;
  BOOLEAN MultipathOn;
  UINT8 MultipathAttemptCount;
  UINT8 MultipathKerberosCount;
  UINT8 SinglePathAttemptCount;
  UINT8 SinglePathRemaining;
  UINT8 BootAttemptIndex;
  UINT8 AttemptCount;
  ListLink AttemptList;
  CHAR8 InitiatorName[kIScsiNameMaxSize];
  UINTN InitiatorNameSize;
  // The image and the controller being started: DHCP for the attempts runs on it.
  EFI_HANDLE Image;
  EFI_HANDLE ActiveController;
};

extern IScsiPrivate *mPrivate;

inline EFI_GUID gIScsiConfigGuid = {
    0x4B47D616, 0xA8D6, 0x4552, {0x9D, 0x44, 0xCC, 0xAD, 0x2E, 0x0F, 0x4C, 0xF9}};

// Variable attributes of every attempt variable: non-volatile, boot-service access.
inline constexpr UINT32 kIScsiVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Starts the driver-wide record (zero-filled, empty lists) for Image.
EFI_STATUS IScsiPrivateInit(EFI_HANDLE Image);
// Frees the NIC and attempt records and the driver-wide record.
VOID IScsiPrivateFree();

// Creates the default slots "Attempt 1" to "Attempt Count" once: existing slots are
// never overwritten.
EFI_STATUS IScsiCreateAttempts(UINTN Count);
// A default record (index, port 3260, time-out 1000 ms, CHAP one-way, "Attempt N").
VOID IScsiDefaultAttempt(UINT8 Index, IScsiAttemptRecord *Record);
// Loads the active controller's attempts; EFI_NOT_FOUND when none is usable.
EFI_STATUS IScsiLoadAttemptsForNic();
// Removes the controller's NIC record and its attempts (the variables stay).
EFI_STATUS IScsiForgetNic(EFI_HANDLE Controller);
// The NIC record of Controller (made at first sight, with the next index); its index.
EFI_STATUS IScsiAddNic(EFI_HANDLE Controller, UINT8 *NicIndex);
IScsiNicInfo *IScsiFindNicByIndex(UINT8 Index);
IScsiAttemptRecord *IScsiFindAttemptByIndex(UINT8 Index);
// The MAC text: upper-case pairs joined by ":", then "\" and the VLAN id in four lower-case
// hexadecimal digits when VlanId is not 0. EFI_BUFFER_TOO_SMALL when it does not fit
// TextSize bytes with its NUL (nothing is written past the field).
EFI_STATUS IScsiFormatMacText(CONST UINT8 *Mac, UINTN Size, UINT16 VlanId, CHAR8 *Text, UINTN TextSize);
// "AttemptOrder" or "InitialAttemptOrder" in a new buffer; null when absent.
UINT8 *IScsiReadOrderVariable(CONST CHAR16 *Name, UINTN *Size);
// Writes a record back to its "Attempt N" variable.
EFI_STATUS IScsiSaveAttempt(IScsiAttemptRecord *Record);

// The initiator-name interface.
EFI_STATUS EFIAPI IScsiGetInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                                        VOID *Buffer);
EFI_STATUS EFIAPI IScsiSetInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize,
                                        VOID *Buffer);
extern EFI_ISCSI_INITIATOR_NAME_PROTOCOL gIScsiInitiatorName;
// Lower-cases "A"-"Z" in place; the name must then be "iqn." and a-z 0-9 ":" "-" ".".
EFI_STATUS IScsiCheckIqnName(CHAR8 *Name, UINTN Length);
