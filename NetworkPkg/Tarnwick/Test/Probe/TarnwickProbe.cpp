// A probe of the iSCSI driver's routines for the host platform's tests (not a
// deliverable). The load options name one action:
//   md5 HEX|-...             the MD5 digest of each argument's bytes ("-": none): "md5 DIGEST"
//   chap ID SECRET HEX       the CHAP response to a challenge: "chap 0x..."
//   load                     create the slots, register the first controller and load its
//                            attempts: "nic N MACTEXT", "load STATUS", "attempt I" in order
//   name-set TEXT [SIZE]     the initiator-name interface's Set (on the driver's interface
//                            when one is installed), then Get: "set STATUS", "get STATUS NAME"
//   dhcp4 [target]           DHCPv4 for an attempt on the first controller (the target too
//                            with "target"): "dhcp STATUS" and the attempt's fields
//   startup                  the driver's library start-up: "startup STATUS PMBASE"
//   tcp A.B.C.D PORT MS      the TCP layer on the first controller with a TCP service:
//                            connect (a timer of MS ms), receive 48 bytes into a packet of
//                            40 and 8 bytes, send 16 bytes, abort: "connect STATUS",
//                            "received STATUS HEX", "sent STATUS", "closed"
//   iscsi ADDRESS TARGET SIZE [chap USER SECRET [TUSER TSECRET]] [pause MS] [reads N]
//         [url NAME] [dns SERVER] [timeout MS] [retries N]
//                            log in from 192.0.2.2 (or over IPv6 when ADDRESS is an IPv6
//                            address) to LUN 1 of TARGET, READ CAPACITY, write SIZE bytes of
//                            a pattern at block 0, wait MS ms idle, read them back (N times,
//                            64 KiB a command when N is given): "login STATUS" (once more
//                            after a redirection, as the driver does), "capacity BLOCKS",
//                            "write STATUS", "read STATUS same|different" (without the
//                            comparison after N reads). With url the target is named by NAME,
//                            resolved through SERVER as the controller's DNS server (an IPv4
//                            configuration holding it is put on the controller when it has
//                            none). Over IPv6 "station ADDRESS PREFIX" follows the login.
//   own-auth PATH            another image's authentication-info interface, then the driver
//                            from the host file PATH started ("start STATUS"), the count of
//                            those interfaces ("authinfo N"), the driver unloaded ("unload
//                            STATUS") and "binding none|left"
//   driver [stop-start|cycle-last|stop N|exit-boot|unload|offload|time]
//                            what the loaded driver made: "passthru HEXPATH" and "name NAME"
//                            per pass-thru instance, "disk N" and "block0 HEX" for the disks
//                            on an iSCSI path; then stop-start: the driver stopped ("stop
//                            STATUS") and the controllers connected again, listed once more;
//                            with "supported A B" from the IPv4 binding for a remaining path
//                            without and with an iSCSI node between; cycle-last: the last
//                            pass-thru's controller stopped ("stop STATUS"), listed, every
//                            controller connected again, listed once more; stop N: the
//                            controller of the pass-thru on MAC 02:00:00:00:00:0N stopped
//                            ("stop STATUS") and listed;
//                            exit-boot: "exit STATUS" after 1 s, then 2 s more; unload: the
//                            driver image unloaded ("unload STATUS", after "authinfo GET SET"
//                            from the authentication-info interface), listed again, "binding
//                            none|left name STATUS authinfo STATUS" (the two interfaces
//                            located); offload: a
//                            stand-in hardware initiator's pass-thru on the first controller,
//                            the driver stopped, "start STATUS" from its IPv4 binding; time:
//                            five rounds of stop, connect and a read of block 0, each
//                            "connect-us MICROSECONDS"
#define OPENSSL_SUPPRESS_DEPRECATED
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/TcpIoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/AuthenticationInfo.h>
#include <Protocol/BlockIo.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/Ip6Config.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleNetwork.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "../ProbeNics.h"
#include "IScsiAttempt.h"
#include "IScsiChap.h"
#include "IScsiDhcp.h"
#include "IScsiLibRoutines.h"
#include "IScsiSession.h"

#include <openssl/md5.h>

namespace {

VOID EFIAPI Say(CONST CHAR16 *Format, ...) {
  CHAR16 Line[512];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

struct Words {
  CHAR8 Text[1024];
  CHAR8 *Item[16];
  UINTN Count = 0;
};

VOID Split(CONST CHAR16 *Options, UINTN Size, Words &W) {
  UINTN Length = Options == nullptr ? 0 : Size / sizeof(CHAR16);
  if (Length >= sizeof(W.Text)) Length = sizeof(W.Text) - 1;
  for (UINTN Index = 0; Index < Length; Index++) W.Text[Index] = (CHAR8)Options[Index];
  W.Text[Length] = 0;
  CHAR8 *P = W.Text;
  while (*P != 0 && W.Count < ARRAY_SIZE(W.Item)) {
    while (*P == ' ') *P++ = 0;
    if (*P == 0) break;
    W.Item[W.Count++] = P;
    while (*P != 0 && *P != ' ') P++;
  }
}

bool Same(CONST CHAR8 *A, CONST CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

UINTN Number(CONST CHAR8 *Text) {
  UINTN Value = 0;
  while (*Text >= '0' && *Text <= '9') Value = Value * 10 + (UINTN)(*Text++ - '0');
  return Value;
}

// Hexadecimal digits without a prefix to text for Say.
VOID HexOf(CONST UINT8 *Bytes, UINTN Length, CHAR16 *Out) {
  static CONST CHAR16 kDigits[] = u"0123456789ABCDEF";
  for (UINTN Index = 0; Index < Length; Index++) {
    Out[2 * Index] = kDigits[Bytes[Index] >> 4];
    Out[2 * Index + 1] = kDigits[Bytes[Index] & 0xF];
  }
  Out[2 * Length] = 0;
}

// "-" stands for the empty text.
EFI_STATUS Md5(Words &W) {
  for (UINTN Arg = 1; Arg < W.Count; Arg++) {
    static UINT8 Bytes[512];
    UINTN Length = sizeof(Bytes);
    if (Same(W.Item[Arg], "-")) {
      Length = 0;
    } else if (EFI_ERROR(IScsiHexTextToBytes(W.Item[Arg], Bytes, &Length))) {
      return EFI_INVALID_PARAMETER;
    }
    MD5_CTX Context;
    UINT8 Digest[16];
    if (!MD5_Init(&Context) || !MD5_Update(&Context, Bytes, Length) || !MD5_Final(Digest, &Context)) {
      return EFI_PROTOCOL_ERROR;
    }
    CHAR16 Text[40];
    HexOf(Digest, 16, Text);
    Say(u"md5 %s\n", Text);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Chap(Words &W) {
  if (W.Count < 4) return EFI_INVALID_PARAMETER;
  static UINT8 Challenge[kIScsiChapChallengeMax];
  UINTN Length = sizeof(Challenge);
  EFI_STATUS Status = IScsiHexTextToBytes(W.Item[3], Challenge, &Length);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Digest[16];
  Status = IScsiChapComputeResponse((UINT32)Number(W.Item[1]), W.Item[2], AsciiStrnLenS(W.Item[2], 64),
                                    Challenge, Length, Digest);
  if (EFI_ERROR(Status)) return Status;
  CHAR8 Hex[40];
  UINTN HexLength = sizeof(Hex);
  IScsiBytesToHexText(Digest, 16, Hex, &HexLength);
  CHAR16 Wide[40];
  for (UINTN Index = 0; Index < HexLength; Index++) Wide[Index] = (CHAR16)Hex[Index];
  Say(u"chap %s\n", Wide);
  return EFI_SUCCESS;
}

EFI_STATUS Load(EFI_HANDLE Image) {
  EFI_STATUS Status = IScsiPrivateInit(Image);
  if (!EFI_ERROR(Status)) Status = IScsiCreateAttempts(kIScsiMaxAttempts);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Nic = tarnwick_probe::FirstNic();
  if (Nic == nullptr) return EFI_NOT_FOUND;
  UINT8 Index = 0;
  Status = IScsiAddNic(Nic, &Index);
  if (EFI_ERROR(Status)) return Status;
  IScsiNicInfo *Info = IScsiFindNicByIndex(Index);
  CHAR8 Mac[kIScsiMacTextSize];
  Status = IScsiFormatMacText(Info->MacAddress, Info->MacSize, Info->VlanId, Mac, sizeof(Mac));
  CHAR16 Wide[kIScsiMacTextSize];
  for (UINTN At = 0; At < sizeof(Mac); At++) Wide[At] = EFI_ERROR(Status) ? 0 : (CHAR16)Mac[At];
  Say(u"nic %d %s\n", (UINTN)Index, EFI_ERROR(Status) ? u"-" : Wide);
  mPrivate->ActiveNicIndex = Index;
  mPrivate->ActiveController = Nic;
  Status = IScsiLoadAttemptsForNic();
  Say(u"load %r\n", Status);
  for (ListLink *Link = GetFirstNode(&mPrivate->AttemptList); !ListIsHead(&mPrivate->AttemptList, Link);
       Link = ListNext(&mPrivate->AttemptList, Link)) {
    Say(u"attempt %d\n", (UINTN) reinterpret_cast<IScsiAttemptRecord *>(Link)->AttemptConfigIndex);
  }
  IScsiPrivateFree();
  return EFI_SUCCESS;
}

EFI_STATUS NameSet(Words &W) {
  if (W.Count < 2) return EFI_INVALID_PARAMETER;
  EFI_ISCSI_INITIATOR_NAME_PROTOCOL *Name = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiIScsiInitiatorNameProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Name)))) {
    Name = &gIScsiInitiatorName;
  }
  static CHAR8 Buffer[512];
  MemClear(Buffer, sizeof(Buffer));
  UINTN Length = AsciiStrnLenS(W.Item[1], sizeof(Buffer) - 1);
  MemCopy(Buffer, W.Item[1], Length);
  UINTN Size = W.Count > 2 ? Number(W.Item[2]) : Length + 1;
  EFI_STATUS Status = Name->Set(Name, &Size, Buffer);
  Say(u"set %r %d\n", Status, Size);
  CHAR8 Stored[kIScsiNameMaxSize + 1];
  MemClear(Stored, sizeof(Stored));
  Size = kIScsiNameMaxSize;
  Status = Name->Get(Name, &Size, Stored);
  CHAR16 Wide[kIScsiNameMaxSize + 1];
  for (UINTN At = 0; At < sizeof(Stored); At++) Wide[At] = (CHAR16)Stored[At];
  Say(u"get %r %s\n", Status, EFI_ERROR(Status) ? u"-" : Wide);
  return EFI_SUCCESS;
}

VOID SayIp(CONST CHAR16 *Label, CONST UINT8 *A) {
  Say(u"%s %d.%d.%d.%d\n", Label, (UINTN)A[0], (UINTN)A[1], (UINTN)A[2], (UINTN)A[3]);
}

EFI_STATUS Dhcp4(Words &W, EFI_HANDLE Image) {
  EFI_HANDLE Nic = tarnwick_probe::FirstNic();
  if (Nic == nullptr) return EFI_NOT_FOUND;
  static IScsiAttemptRecord Attempt;
  IScsiDefaultAttempt(1, &Attempt);
  Attempt.SessionConfigData.InitiatorInfoViaDhcp = TRUE;
  Attempt.SessionConfigData.TargetInfoViaDhcp = W.Count > 1 && Same(W.Item[1], "target");
  EFI_STATUS Status = IScsiRunDhcp4(Image, Nic, &Attempt);
  Say(u"dhcp %r\n", Status);
  IScsiSessionConfigData &S = Attempt.SessionConfigData;
  SayIp(u"ip", S.InitiatorIpAddress.v4.Addr);
  SayIp(u"mask", S.InitiatorNetmask.Addr);
  SayIp(u"gateway", S.InitiatorGateway.v4.Addr);
  SayIp(u"dns1", Attempt.PrimaryDns.v4.Addr);
  SayIp(u"dns2", Attempt.SecondaryDns.v4.Addr);
  SayIp(u"server", Attempt.DhcpServer.v4.Addr);
  SayIp(u"target-ip", S.TargetIpAddress.v4.Addr);
  CHAR16 Wide[kIScsiTargetUrlSize + 1];
  for (UINTN At = 0; At < kIScsiTargetUrlSize; At++) Wide[At] = (CHAR16)S.TargetUrl[At];
  Wide[kIScsiTargetUrlSize - 1] = 0;
  Say(u"url %d %s\n", (UINTN)S.UseTargetUrl, Wide);
  Say(u"port %d\n", (UINTN)S.TargetTcpPort);
  CHAR16 Lun[20];
  HexOf(S.BootLun, 8, Lun);
  Say(u"lun %s\n", Lun);
  for (UINTN At = 0; At < kIScsiNameMaxSize; At++) Wide[At] = (CHAR16)S.TargetName[At];
  Wide[kIScsiNameMaxSize] = 0;
  Say(u"name %s\n", Wide);
  return EFI_SUCCESS;
}

bool ParseIp(CONST CHAR8 *Text, EFI_IPv4_ADDRESS *Address) {
  return !EFI_ERROR(AsciiTextToIpv4Address(Text, Address));
}

VOID EFIAPI KeepBlocks(VOID *) {}

// An IPv4 configuration that only answers its DNS server list, for a controller whose
// IPv4 is the host's (which keeps no configuration of its own).
EFI_IPv4_ADDRESS gDnsServer4;
EFI_STATUS EFIAPI DnsOnlyGetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                 VOID *Data) {
  if (Type != Ip4Config2DataTypeDnsServer) return EFI_NOT_FOUND;
  if (*Size < sizeof(gDnsServer4)) {
    *Size = sizeof(gDnsServer4);
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = sizeof(gDnsServer4);
  MemCopy(Data, &gDnsServer4, sizeof(gDnsServer4));
  return EFI_SUCCESS;
}
EFI_IP4_CONFIG2_PROTOCOL gDnsOnlyConfig = {nullptr, DnsOnlyGetData, nullptr, nullptr};

EFI_STATUS SetDnsServer(EFI_HANDLE Nic, BOOLEAN Ipv6, CONST CHAR8 *Text) {
  if (Ipv6) {
    EFI_IPv6_ADDRESS Server;
    EFI_IP6_CONFIG_PROTOCOL *Config = nullptr;
    if (EFI_ERROR(AsciiTextToIpv6Address(Text, &Server))) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status =
        gBS->HandleProtocol(Nic, &gEfiIp6ConfigProtocolGuid, reinterpret_cast<VOID **>(&Config));
    if (EFI_ERROR(Status)) return Status;
    return Config->SetData(Config, Ip6ConfigDataTypeDnsServer, sizeof(Server), &Server);
  }
  if (EFI_ERROR(AsciiTextToIpv4Address(Text, &gDnsServer4))) return EFI_INVALID_PARAMETER;
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, &Existing))) return EFI_SUCCESS;
  return gBS->InstallMultipleProtocolInterfaces(&Nic, &gEfiIp4Config2ProtocolGuid, &gDnsOnlyConfig, nullptr);
}

VOID SayIp6(CONST CHAR16 *Label, CONST UINT8 *A, UINTN Prefix) {
  CHAR16 Text[40];
  UINTN At = 0;
  static CONST CHAR16 kDigits[] = u"0123456789abcdef";
  for (UINTN I = 0; I < 16; I++) {
    if (I != 0 && I % 2 == 0) Text[At++] = u':';
    Text[At++] = kDigits[A[I] >> 4];
    Text[At++] = kDigits[A[I] & 0xF];
  }
  Text[At] = 0;
  Say(u"%s %s %d\n", Label, Text, Prefix);
}

// One SCSI command through the session, with its recovery.
struct ProbeSession {
  EFI_HANDLE Image, Nic;
  IScsiAttemptRecord Attempt;
  IScsiSessionState Session;
  IScsiTcpConnection Tcp;
  UINT8 Lun[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  UINT8 Sense[32];
  EFI_STATUS Command(UINT8 *Cdb, UINT8 CdbLength, UINT8 Direction, VOID *Data, UINT32 Length) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
    Packet.Timeout = 50000000;  // five seconds
    Packet.Cdb = Cdb;
    Packet.CdbLength = CdbLength;
    Packet.DataDirection = Direction;
    Packet.SenseData = Sense;
    Packet.SenseDataLength = sizeof(Sense);
    if (Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ) {
      Packet.InDataBuffer = Data;
      Packet.InTransferLength = Length;
    } else {
      Packet.OutDataBuffer = Data;
      Packet.OutTransferLength = Length;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    // A new nexus (after a re-login too) reports a unit attention once: asked again.
    for (UINTN Try = 0; Try < 2; Try++) {
      Packet.SenseDataLength = sizeof(Sense);
      Packet.InTransferLength = Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? Length : 0;
      Packet.OutTransferLength = Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? 0 : Length;
      Status = IScsiRunWithRecovery(Image, Nic, &Attempt, "iqn.2026-01.test.zorn:initiator", &Session, &Tcp,
                                    Lun, &Packet);
      BOOLEAN Attention = Packet.TargetStatus == 2 && Packet.SenseDataLength > 2 && (Sense[2] & 0xF) == 6;
      if (EFI_ERROR(Status) || !Attention) break;
    }
    if (!EFI_ERROR(Status) && (Packet.HostAdapterStatus != 0 || Packet.TargetStatus != 0))
      return EFI_DEVICE_ERROR;
    return Status;
  }
  EFI_STATUS Transfer(BOOLEAN Write, UINT32 Block, UINT8 *Data, UINT32 Length) {
    UINT32 Blocks = (Length + 511) / 512;
    UINT8 Cdb[10] = {(UINT8)(Write ? 0x2A : 0x28),
                     0,
                     (UINT8)(Block >> 24),
                     (UINT8)(Block >> 16),
                     (UINT8)(Block >> 8),
                     (UINT8)Block,
                     0,
                     (UINT8)(Blocks >> 8),
                     (UINT8)Blocks,
                     0};
    return Command(Cdb, 10, Write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ,
                   Data, Blocks * 512);
  }
};

EFI_STATUS IScsiProbe(Words &W, EFI_HANDLE Image) {
  if (W.Count < 4) return EFI_INVALID_PARAMETER;
  static ProbeSession P;
  MemClear(&P, sizeof(P));
  P.Lun[1] = 1;
  P.Image = Image;
  P.Nic = tarnwick_probe::FirstNic();
  if (P.Nic == nullptr) return EFI_NOT_FOUND;
  IScsiDefaultAttempt(1, &P.Attempt);
  IScsiSessionConfigData &C = P.Attempt.SessionConfigData;
  BOOLEAN Ipv6 = FALSE;
  for (CONST CHAR8 *T = W.Item[1]; *T != 0; T++) Ipv6 = Ipv6 || *T == ':';
  if (Ipv6) {
    C.IpMode = IScsiIpMode6;
    if (EFI_ERROR(AsciiTextToIpv6Address(W.Item[1], &C.TargetIpAddress.v6))) return EFI_INVALID_PARAMETER;
  } else if (!ParseIp(W.Item[1], &C.TargetIpAddress.v4)) {
    return EFI_INVALID_PARAMETER;
  }
  AsciiCopyS(C.TargetName, sizeof(C.TargetName), W.Item[2]);
  C.InitiatorIpAddress.v4 = {{192, 0, 2, 2}};
  C.InitiatorNetmask = {{255, 255, 255, 0}};
  C.TargetTcpPort = 3260;
  C.ConnectTimeout = 3000;
  C.ConnectRetryCount = 1;
  UINT8 Isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9A};
  MemCopy(C.Isid, Isid, 6);
  UINT32 Size = (UINT32)Number(W.Item[3]);
  UINTN Pause = 0, Reads = 0;
  P.Attempt.AuthenticationType = IScsiAuthNone;
  for (UINTN At = 4; At < W.Count; At++) {
    if (Same(W.Item[At], "chap") && At + 2 < W.Count) {
      P.Attempt.AuthenticationType = IScsiAuthChap;
      IScsiChapSettings &A = P.Attempt.AuthConfigData;
      A.CHAPType = IScsiChapOneWay;
      AsciiCopyS(A.CHAPName, sizeof(A.CHAPName), W.Item[At + 1]);
      AsciiCopyS(A.CHAPSecret, sizeof(A.CHAPSecret), W.Item[At + 2]);
      At += 2;
      if (At + 2 < W.Count && !Same(W.Item[At + 1], "pause") && !Same(W.Item[At + 1], "reads")) {
        A.CHAPType = IScsiChapMutual;
        AsciiCopyS(A.ReverseCHAPName, sizeof(A.ReverseCHAPName), W.Item[At + 1]);
        AsciiCopyS(A.ReverseCHAPSecret, sizeof(A.ReverseCHAPSecret), W.Item[At + 2]);
        At += 2;
      }
    } else if (Same(W.Item[At], "pause") && At + 1 < W.Count) {
      Pause = Number(W.Item[++At]);
    } else if (Same(W.Item[At], "reads") && At + 1 < W.Count) {
      Reads = Number(W.Item[++At]);
    } else if (Same(W.Item[At], "url") && At + 1 < W.Count) {
      C.UseTargetUrl = TRUE;
      AsciiCopyS(C.TargetUrl, sizeof(C.TargetUrl), W.Item[++At]);
    } else if (Same(W.Item[At], "timeout") && At + 1 < W.Count) {
      C.ConnectTimeout = (UINT16)Number(W.Item[++At]);
    } else if (Same(W.Item[At], "retries") && At + 1 < W.Count) {
      C.ConnectRetryCount = (UINT8)Number(W.Item[++At]);
    } else if (Same(W.Item[At], "dns") && At + 1 < W.Count) {
      EFI_STATUS Status = SetDnsServer(P.Nic, Ipv6, W.Item[++At]);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  IScsiSessionDefaults(&P.Session);
  IScsiLoginContext Login{Image, P.Nic, nullptr, &P.Attempt, "iqn.2026-01.test.zorn:initiator"};
  EFI_STATUS Status = IScsiLoginSession(&Login, &P.Session, &P.Tcp);
  Say(u"login %r\n", Status);
  // A redirection is followed once, as the driver's start does.
  if (Status == EFI_MEDIA_CHANGED) {
    Status = IScsiLoginSession(&Login, &P.Session, &P.Tcp);
    Say(u"login %r\n", Status);
  }
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  if (Ipv6) SayIp6(u"station", C.InitiatorIpAddress.v6.Addr, C.PrefixLength);
  UINT8 Capacity[8] = {};
  UINT8 ReadCapacity[10] = {0x25};
  // The first command of a new nexus may meet a unit attention: asked once more.
  for (UINTN Try = 0; Try < 2; Try++) {
    Status = P.Command(ReadCapacity, 10, EFI_EXT_SCSI_DATA_DIRECTION_READ, Capacity, 8);
    if (!EFI_ERROR(Status)) break;
  }
  Say(u"capacity %r %d\n", Status, (UINTN)IScsiGet32(Capacity) + 1);
  UINT32 Rounded = (Size + 511) / 512 * 512;
  auto *Out = static_cast<UINT8 *>(PoolAlloc(Rounded));
  auto *In = static_cast<UINT8 *>(PoolAlloc(Rounded));
  if (Out == nullptr || In == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINT32 I = 0; I < Rounded; I++) Out[I] = (UINT8)(I * 7 + I / 512);
  Status = P.Transfer(TRUE, 0, Out, Rounded);
  Say(u"write %r\n", Status);
  if (Pause != 0) gBS->Stall(Pause * 1000);
  if (Reads == 0) {
    MemClear(In, Rounded);
    Status = P.Transfer(FALSE, 0, In, Rounded);
    Say(u"read %r %s\n", Status, MemCompare(In, Out, Rounded) == 0 ? u"same" : u"different");
  } else {
    // Sequential reads of 64 KiB (or SIZE when smaller); the caller times the run.
    UINT32 Chunk = Rounded < 65536 ? Rounded : 65536;
    UINT32 Block = 0, Blocks = IScsiGet32(Capacity) + 1;
    for (UINTN I = 0; I < Reads && !EFI_ERROR(Status); I++) {
      if (Block + Chunk / 512 > Blocks) Block = 0;
      Status = P.Transfer(FALSE, Block, In, Chunk);
      Block += Chunk / 512;
    }
    Say(u"read %r\n", Status);
  }
  PoolFree(Out);
  PoolFree(In);
  IScsiAbortSessionTcp(&P.Session, &P.Tcp);
  return EFI_SUCCESS;
}

EFI_STATUS Tcp(Words &W, EFI_HANDLE Image) {
  if (W.Count < 4) return EFI_INVALID_PARAMETER;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiTcp4ServiceBindingProtocolGuid, nullptr, &Count,
                                        &Handles)) ||
      Count == 0) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Controller = Handles[0];
  PoolFree(Handles);
  TCP_IO_CONFIG_DATA Config;
  MemClear(&Config, sizeof(Config));
  if (!ParseIp(W.Item[1], &Config.Tcp4IoConfigData.RemoteIp)) return EFI_INVALID_PARAMETER;
  Config.Tcp4IoConfigData.RemotePort = (UINT16)Number(W.Item[2]);
  Config.Tcp4IoConfigData.LocalIp = {{192, 0, 2, 2}};
  Config.Tcp4IoConfigData.SubnetMask = {{255, 255, 255, 0}};
  Config.Tcp4IoConfigData.ActiveFlag = TRUE;
  static TCP_IO Io;
  EFI_STATUS Status = TcpIoOpenChild(Image, Controller, TCP_VERSION_4, &Config, &Io);
  if (EFI_ERROR(Status)) return Status;
  EFI_EVENT Timer = nullptr;
  gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  gBS->SetTimer(Timer, TimerRelative, (UINT64)Number(W.Item[3]) * 10000);
  Status = TcpIoConnectActive(&Io, Timer);
  Say(u"connect %r\n", Status);
  if (!EFI_ERROR(Status)) {
    static UINT8 A[40], B[8];
    NetFragment In[2] = {{sizeof(A), A}, {sizeof(B), B}};
    NetBuffer *Packet = PacketBufferFromFragments(In, 2, 0, 0, KeepBlocks, nullptr);
    gBS->SetTimer(Timer, TimerRelative, 5ull * 10000000ull);
    Status = Packet == nullptr ? EFI_OUT_OF_RESOURCES : TcpIoReceivePacket(&Io, Packet, FALSE, Timer);
    if (Packet != nullptr) PacketBufferFree(Packet);
    CHAR16 Text[2 * 48 + 1];
    HexOf(A, sizeof(A), Text);
    HexOf(B, sizeof(B), Text + 2 * sizeof(A));
    Say(u"received %r %s\n", Status, Text);
    static UINT8 Reply[16];
    for (UINTN Index = 0; Index < sizeof(Reply); Index++) Reply[Index] = (UINT8)(0xF0 + Index);
    NetFragment Out = {sizeof(Reply), Reply};
    Packet = PacketBufferFromFragments(&Out, 1, 0, 0, KeepBlocks, nullptr);
    Status = Packet == nullptr ? EFI_OUT_OF_RESOURCES : TcpIoSendPacket(&Io, Packet);
    if (Packet != nullptr) PacketBufferFree(Packet);
    Say(u"sent %r\n", Status);
    TcpIoAbortConnection(&Io);
  }
  gBS->CloseEvent(Timer);
  TcpIoCloseChild(&Io);
  Say(u"closed\n");
  return EFI_SUCCESS;
}

// The TCP child (TCPv4 or TCPv6) whose protocol Handle opened as a child controller (the
// driver's parent of its pass-thru handle).
EFI_HANDLE TcpParentOf(EFI_HANDLE Handle) {
  EFI_HANDLE Found = nullptr;
  EFI_GUID *Protocols[] = {&gEfiTcp4ProtocolGuid, &gEfiTcp6ProtocolGuid};
  for (EFI_GUID *Tcp : Protocols) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Tcp, nullptr, &Count, &Handles))) continue;
    zorn::PoolPtr<EFI_HANDLE[]> OwnedHandles(Handles);
    for (UINTN I = 0; I < Count && Found == nullptr; I++) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN Opens = 0;
      if (EFI_ERROR(gBS->OpenProtocolInformation(Handles[I], Tcp, &Entries, &Opens))) continue;
      zorn::PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY[]> OwnedEntries(Entries);
      for (UINTN E = 0; E < Opens; E++) {
        if (Entries[E].ControllerHandle == Handle &&
            (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))
          Found = Handles[I];
      }
    }
    if (Found != nullptr) break;
  }
  return Found;
}

UINTN PathBytes(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CONST UINT8 *Node = reinterpret_cast<CONST UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    UINTN Length = (UINTN)Node[Size + 2] | ((UINTN)Node[Size + 3] << 8);
    if (Length < 4) return Size;
    Size += Length;
    if (Node[Size - Length] == 0x7F && Node[Size - Length + 1] == 0xFF) return Size;
  }
}

BOOLEAN HasIScsiNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  CONST UINT8 *Node = reinterpret_cast<CONST UINT8 *>(Path);
  UINTN Size = PathBytes(Path);
  for (UINTN At = 0; At + 4 <= Size;) {
    UINTN Length = (UINTN)Node[At + 2] | ((UINTN)Node[At + 3] << 8);
    if (Node[At] == 3 && Node[At + 1] == 0x13) return TRUE;
    if (Length < 4) break;
    At += Length;
  }
  return FALSE;
}

// The IPv4 binding of the driver: the binding on its own image handle whose name is
// "iSCSI Driver".
EFI_DRIVER_BINDING_PROTOCOL *DriverBinding() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    EFI_COMPONENT_NAME2_PROTOCOL *Name = nullptr;
    CHAR16 *Text = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiComponentName2ProtocolGuid,
                                      reinterpret_cast<VOID **>(&Name))) ||
        EFI_ERROR(Name->GetDriverName(Name, const_cast<CHAR8 *>("en"), &Text))) {
      continue;
    }
    if (StrnLenS(Text, 32) == 12 && MemCompare(Text, u"iSCSI Driver", 24) == 0 &&
        Binding->ImageHandle == Binding->DriverBindingHandle)
      Found = Binding;
  }
  PoolFree(Handles);
  return Found;
}

// Lists the pass-thru instances and the disks on iSCSI paths; the TCP child of the
// first instance goes to *Parent.
VOID ListDriver(EFI_HANDLE *Parent, BOOLEAN Quiet = FALSE) {
  if (Parent != nullptr) *Parent = nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiExtScsiPassThruProtocolGuid, nullptr, &Count, &Handles)))
    Count = 0;
  for (UINTN I = 0; I < Count; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    static CHAR16 Text[1024];
    Text[0] = 0;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
      UINTN Size = PathBytes(Path);
      if (Size > 500) Size = 500;
      HexOf(reinterpret_cast<CONST UINT8 *>(Path), Size, Text);
    }
    if (!Quiet) Say(u"passthru %s\n", Text[0] == 0 ? u"-" : Text);
    EFI_HANDLE Tcp = TcpParentOf(Handles[I]);
    if (Parent != nullptr && *Parent == nullptr) *Parent = Tcp;
    EFI_DRIVER_BINDING_PROTOCOL *Binding = DriverBinding();
    EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
    CHAR16 *Name = nullptr;
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (Binding != nullptr &&
        !EFI_ERROR(gBS->HandleProtocol(Binding->DriverBindingHandle, &gEfiComponentName2ProtocolGuid,
                                       reinterpret_cast<VOID **>(&Names)))) {
      Status = Names->GetControllerName(Names, Tcp, Handles[I], const_cast<CHAR8 *>("en"), &Name);
    }
    if (!Quiet) Say(u"name %s\n", EFI_ERROR(Status) ? u"-" : Name);
  }
  // The disks come from the SCSI bus driver on the pass-thru handles.
  for (UINTN I = 0; I < Count; I++) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  if (Handles != nullptr) PoolFree(Handles);
  Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles)))
    Count = 0;
  UINTN Disks = 0;
  for (UINTN I = 0; I < Count; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
        !HasIScsiNode(Path) ||
        EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))))
      continue;
    Disks++;
    static UINT8 Block[4096];
    EFI_STATUS Status =
        BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Block);
    CHAR16 Hex[40];
    HexOf(Block, 16, Hex);
    if (!Quiet) Say(u"block0 %r %s\n", Status, Hex);
  }
  if (Handles != nullptr) PoolFree(Handles);
  if (!Quiet) Say(u"disk %d\n", Disks);
}

// The TCP parent of the pass-thru whose path has the MAC node 02:00:00:00:00:Last.
EFI_HANDLE PassThruParentOnMac(UINT8 Last) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiExtScsiPassThruProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  CONST UINT8 Mac[6] = {2, 0, 0, 0, 0, Last};
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))))
      continue;
    CONST UINT8 *Node = reinterpret_cast<CONST UINT8 *>(Path);
    UINTN Size = PathBytes(Path);
    for (UINTN At = 0; At + 10 <= Size;) {
      UINTN Length = (UINTN)Node[At + 2] | ((UINTN)Node[At + 3] << 8);
      if (Length < 4) break;
      if (Node[At] == 3 && Node[At + 1] == 11 && MemCompare(&Node[At + 4], Mac, 6) == 0) {
        Found = TcpParentOf(Handles[I]);
        break;
      }
      At += Length;
    }
  }
  return Found;
}

// A stand-in hardware initiator's pass-thru: never called.
EFI_EXT_SCSI_PASS_THRU_PROTOCOL gHardwarePassThru;

EFI_STATUS Driver(Words &W, EFI_HANDLE Image) {
  EFI_HANDLE Tcp = nullptr;
  ListDriver(&Tcp);
  CONST CHAR8 *Action = W.Count > 1 ? W.Item[1] : "";
  if (Same(Action, "stop-start")) {
    EFI_STATUS Status = Tcp == nullptr ? EFI_NOT_FOUND : gBS->DisconnectController(Tcp, nullptr, nullptr);
    Say(u"stop %r\n", Status);
    ListDriver(nullptr);
    // A remaining path must name an iSCSI device.
    static UINT8 EndOnly[4] = {0x7F, 0xFF, 4, 0};
    static UINT8 WithNode[22] = {3, 0x13, 18, 0};
    WithNode[18] = 0x7F, WithNode[19] = 0xFF, WithNode[20] = 4;
    EFI_DRIVER_BINDING_PROTOCOL *Binding = DriverBinding();
    EFI_HANDLE Nic = tarnwick_probe::FirstNic();
    if (Binding != nullptr && Nic != nullptr) {
      Say(u"supported %r %r\n",
          Binding->Supported(Binding, Nic, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(EndOnly)),
          Binding->Supported(Binding, Nic, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(WithNode)));
    }
    tarnwick_probe::ConnectEveryNic();
    ListDriver(nullptr);
  } else if (Same(Action, "stop") && W.Count > 2) {
    EFI_HANDLE Stopped = PassThruParentOnMac((UINT8)Number(W.Item[2]));
    EFI_STATUS Status =
        Stopped == nullptr ? EFI_NOT_FOUND : gBS->DisconnectController(Stopped, nullptr, nullptr);
    Say(u"stop %r\n", Status);
    ListDriver(nullptr);
  } else if (Same(Action, "cycle-last")) {
    // The last pass-thru's controller stopped and every controller connected again; the
    // others keep their sessions meanwhile.
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    EFI_HANDLE Last = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiExtScsiPassThruProtocolGuid, nullptr, &Count,
                                           &Handles))) {
      zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
      if (Count > 0) Last = TcpParentOf(Handles[Count - 1]);
    }
    EFI_STATUS Status = Last == nullptr ? EFI_NOT_FOUND : gBS->DisconnectController(Last, nullptr, nullptr);
    Say(u"stop %r\n", Status);
    ListDriver(nullptr);
    tarnwick_probe::ConnectEveryNic();
    ListDriver(nullptr);
  } else if (Same(Action, "exit-boot")) {
    gBS->Stall(1000000);
    UINTN Size = 0, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
    Size += 4096;
    VOID *Map = PoolAlloc(Size);
    gBS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
    EFI_STATUS Status = gBS->ExitBootServices(Image, Key);
    Say(u"exit %r\n", Status);
    gBS->Stall(2000000);
  } else if (Same(Action, "time")) {
    // The cycle counter against 200 ms of the machine's (real) clock, then each round:
    // stop, connect every controller, the disk found and its first block read.
    UINT64 T0 = __builtin_ia32_rdtsc();
    gBS->Stall(200000);
    UINT64 PerMs = (__builtin_ia32_rdtsc() - T0) / 200;
    for (UINTN Round = 0; Round < 5 && PerMs != 0; Round++) {
      if (Tcp == nullptr || EFI_ERROR(gBS->DisconnectController(Tcp, nullptr, nullptr))) break;
      UINT64 Start = __builtin_ia32_rdtsc();
      tarnwick_probe::ConnectEveryNic();
      ListDriver(&Tcp, TRUE);  // connects the pass-thru and reads block 0
      UINT64 Micro = (__builtin_ia32_rdtsc() - Start) * 1000 / PerMs;
      Say(u"connect-us %ld\n", Micro);
    }
  } else if (Same(Action, "unload")) {
    EFI_AUTHENTICATION_INFO_PROTOCOL *Auth = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiAuthenticationInfoProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&Auth)))) {
      VOID *Info = nullptr;
      Say(u"authinfo %r %r\n", Auth->Get(Auth, tarnwick_probe::FirstNic(), &Info),
          Auth->Set(Auth, tarnwick_probe::FirstNic(), Info));
    }
    EFI_DRIVER_BINDING_PROTOCOL *Binding = DriverBinding();
    EFI_STATUS Status = Binding == nullptr ? EFI_NOT_FOUND : gBS->UnloadImage(Binding->ImageHandle);
    Say(u"unload %r\n", Status);
    ListDriver(nullptr);
    EFI_ISCSI_INITIATOR_NAME_PROTOCOL *Name = nullptr;
    Say(u"binding %s name %r authinfo %r\n", DriverBinding() == nullptr ? u"none" : u"left",
        gBS->LocateProtocol(&gEfiIScsiInitiatorNameProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Name)),
        gBS->LocateProtocol(&gEfiAuthenticationInfoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Auth)));
  } else if (Same(Action, "offload")) {
    EFI_HANDLE Nic = tarnwick_probe::FirstNic();
    EFI_STATUS Status = Tcp == nullptr ? EFI_NOT_FOUND : gBS->DisconnectController(Tcp, nullptr, nullptr);
    Say(u"stop %r\n", Status);
    Status = gBS->InstallProtocolInterface(&Nic, &gEfiExtScsiPassThruProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &gHardwarePassThru);
    EFI_DRIVER_BINDING_PROTOCOL *Binding = DriverBinding();
    if (!EFI_ERROR(Status))
      Status = Binding == nullptr ? EFI_NOT_FOUND : Binding->Start(Binding, Nic, nullptr);
    Say(u"start %r\n", Status);
    gBS->UninstallProtocolInterface(Nic, &gEfiExtScsiPassThruProtocolGuid, &gHardwarePassThru);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ForeignAuthGet(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID **) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ForeignAuthSet(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID *) {
  return EFI_NOT_FOUND;
}
EFI_AUTHENTICATION_INFO_PROTOCOL gForeignAuth = {ForeignAuthGet, ForeignAuthSet};

// Another image's authentication-info interface, then the driver loaded from the host file
// PATH, started and unloaded.
EFI_STATUS OwnAuth(Words &W, EFI_HANDLE Image) {
  if (W.Count < 2) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Foreign = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Foreign, &gEfiAuthenticationInfoProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &gForeignAuth);
  if (EFI_ERROR(Status)) return Status;
  // A bare file-path node with the host file name.
  static UINT8 Path[4 + 2 * 512 + 4];
  UINTN Length = AsciiStrnLenS(W.Item[1], 511);
  UINTN NodeLength = 4 + 2 * (Length + 1);
  Path[0] = 4, Path[1] = 4, Path[2] = (UINT8)NodeLength, Path[3] = (UINT8)(NodeLength >> 8);
  for (UINTN I = 0; I <= Length; I++) {
    Path[4 + 2 * I] = (UINT8)W.Item[1][I];
    Path[5 + 2 * I] = 0;
  }
  Path[NodeLength] = 0x7F, Path[NodeLength + 1] = 0xFF, Path[NodeLength + 2] = 4, Path[NodeLength + 3] = 0;
  EFI_HANDLE Driver = nullptr;
  Status =
      gBS->LoadImage(FALSE, Image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, &Driver);
  if (!EFI_ERROR(Status)) Status = gBS->StartImage(Driver, nullptr, nullptr);
  Say(u"start %r\n", Status);
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  gBS->LocateHandleBuffer(ByProtocol, &gEfiAuthenticationInfoProtocolGuid, nullptr, &Count, &Handles);
  if (Handles != nullptr) PoolFree(Handles);
  Say(u"authinfo %d\n", Count);
  Say(u"unload %r\n", EFI_ERROR(Status) ? Status : gBS->UnloadImage(Driver));
  Say(u"binding %s\n", DriverBinding() == nullptr ? u"none" : u"left");
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  static Words W;
  if (Loaded != nullptr) Split(static_cast<CONST CHAR16 *>(Loaded->LoadOptions), Loaded->LoadOptionsSize, W);
  // The first word names the image.
  if (W.Count < 2) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index + 1 < W.Count; Index++) W.Item[Index] = W.Item[Index + 1];
  W.Count--;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (Same(W.Item[0], "md5")) {
    Status = Md5(W);
  } else if (Same(W.Item[0], "chap")) {
    Status = Chap(W);
  } else if (Same(W.Item[0], "load")) {
    Status = Load(ImageHandle);
  } else if (Same(W.Item[0], "name-set")) {
    Status = NameSet(W);
  } else if (Same(W.Item[0], "dhcp4")) {
    Status = Dhcp4(W, ImageHandle);
  } else if (Same(W.Item[0], "iscsi")) {
    Status = IScsiProbe(W, ImageHandle);
  } else if (Same(W.Item[0], "tcp")) {
    Status = Tcp(W, ImageHandle);
  } else if (Same(W.Item[0], "own-auth")) {
    Status = OwnAuth(W, ImageHandle);
  } else if (Same(W.Item[0], "driver")) {
    Status = Driver(W, ImageHandle);
  } else if (Same(W.Item[0], "startup")) {
    Status = IScsiLibraryStartup(ImageHandle, SystemTable);
    Say(u"startup %r %x\n", Status, (UINTN)IScsiPmBase());
  }
  if (EFI_ERROR(Status)) Say(u"error %r\n", Status);
  return Status;
}
