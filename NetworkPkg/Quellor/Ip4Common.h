// The records of the IPv4 driver: the per-controller service, its link interfaces with
// their ARP children and frame requests, the children and the configuration context.
#pragma once

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetBuffer.h>
#include <Library/NetLib.h>
#include <Library/TplLock.h>
#include <Protocol/Arp.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/ServiceBinding.h>
#include <Uefi.h>

#include "Ip4Config2Nv.h"
#include "Ip4Route.h"

#define IP4_SERVICE_SIGNATURE SIGNATURE_32('I', 'P', '4', 'S')
#define IP4_CHILD_SIGNATURE SIGNATURE_32('I', 'P', '4', 'P')
#define IP4_INTERFACE_SIGNATURE SIGNATURE_32('I', 'P', 'I', 'F')
#define IP4_FRAME_TX_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'T')
#define IP4_FRAME_ARP_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'A')
#define IP4_FRAME_RX_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'R')
#define IP4_CONFIG2_SIGNATURE SIGNATURE_32('I', 'P', 'C', '2')

#define IP4_ETHER_PROTO 0x0800
#define IP4_ALLSYSTEMS 0xE0000001u
#define IP4_REASSEMBLY_BUCKETS 31
#define IP4_MAX_HEADLEN 60
#define IP4_MAX_PACKET_SIZE 65535
#define IP4_TIMER_TICK 10000000ull  // 1 s in 100 ns units
#define IP4_MEDIA_TICK 5000000ull   // 500 ms

// Frames that wait for an ARP answer, at most per next hop and per interface; further
// ones complete at once with EFI_NO_MAPPING, so an unreachable peer cannot exhaust pool.
#define IP4_ARP_WAIT_PER_HOP 48  // a largest datagram leaves in 45 fragments
#define IP4_ARP_WAIT_TOTAL 256

// Packets a child holds while it posts no receive token: the oldest go first beyond
// these, so a child that never receives cannot exhaust pool.
#define IP4_READY_QUEUE_MAX_PACKETS 64
#define IP4_READY_QUEUE_MAX_BYTES (1024u * 1024u)

// Head room of the packets the driver builds: the largest IPv4 header.
#define IP4_HEAD_ROOM 60
// IPsec takes this much of the link payload for its own headers while it is enabled.
#define IP4_IPSEC_OVERHEAD 54

enum : INTN {
  IP4_SERVICE_UNSTARTED = 0,
  IP4_SERVICE_STARTED = 1,
  IP4_SERVICE_CONFIGED = 2,
  IP4_SERVICE_DESTROY = 3
};
enum : INTN { IP4_STATE_UNCONFIGED = 0, IP4_STATE_CONFIGED = 1 };

// Link flags the frame acceptor gets.
#define IP4_LINK_BROADCAST 0x1
#define IP4_LINK_MULTICAST 0x2
#define IP4_LINK_PROMISC 0x4

struct Ip4ServiceContext;
struct Ip4ChildContext;
struct Ip4LinkInterface;

// A frame's completion: Status from the link, the packet, and the context given.
typedef VOID (*Ip4FrameDone)(Ip4ChildContext *Child, NetBuffer *Packet, EFI_STATUS Status, UINT32 LinkFlag,
                             VOID *Context);
// Decides whether a pending frame is cancelled.
typedef BOOLEAN (*Ip4FrameFilter)(struct Ip4FrameSendRequest *Frame, VOID *Context);

struct Ip4FrameSendRequest {
  UINT32 Signature;
  ListLink Link;
  Ip4LinkInterface *Interface;
  Ip4ServiceContext *Service;
  Ip4ChildContext *IpInstance;
  Ip4FrameDone Completion;
  NetBuffer *Packet;
  VOID *Context;
  EFI_MAC_ADDRESS DestinationMac;
  EFI_MAC_ADDRESS SourceMac;
  BOOLEAN CancelAsked;  // the managed network was asked to cancel it
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TransmitData;  // followed by the rest of its fragment table
};

struct Ip4ArpWaitEntry {
  UINT32 Signature;
  ListLink Link;
  ListLink Frames;
  UINT32 FrameCount;
  Ip4LinkInterface *Interface;
  EFI_EVENT OnResolved;
  IP4_ADDR Ip;  // network order
  EFI_MAC_ADDRESS Mac;
  BOOLEAN AnswerQueued;  // OnResolved fired: the deferred answer frees the entry
};

struct Ip4FrameReceiveRequest {
  UINT32 Signature;
  Ip4LinkInterface *Interface;
  Ip4ChildContext *IpInstance;
  Ip4FrameDone Callback;
  VOID *Context;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
};

struct Ip4LinkInterface {
  UINT32 Signature;
  ListLink Link;
  INTN RefCnt;
  IP4_ADDR Ip;
  IP4_ADDR SubnetMask;
  IP4_ADDR SubnetBroadcast;
  IP4_ADDR NetBroadcast;
  BOOLEAN Configured;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ImageHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_ARP_PROTOCOL *Arp;
  EFI_HANDLE ArpChild;
  ListLink ArpQues;
  ListLink SentFrames;
  Ip4FrameReceiveRequest *ReceiveRequest;
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS LinkBroadcastMac;
  UINT32 MacLength;
  ListLink IpInstances;
  BOOLEAN PromiscuousChild;
  // Bookkeeping: frames waiting for ARP, and completions queued but not yet run; the
  // record is freed only when its last reference went and no completion is pending.
  UINT32 ArpWaitingFrames;
  UINT32 PendingCompletions;
  BOOLEAN Released;
};

struct Ip4MulticastGroup {
  ListLink Link;
  INTN RefCnt;
  IP4_ADDR Address;  // network order
  INTN DelayTime;    // seconds until our report is due; 0 when none is
  BOOLEAN ReportedByUs;
  EFI_MAC_ADDRESS Mac;
};

struct Ip4IgmpState {
  INTN V1QuerierTimer;
  ListLink GroupList;
};

struct Ip4ReassemblyTable {
  ListLink Bucket[IP4_REASSEMBLY_BUCKETS];
  UINT32 EntryCount;  // datagrams being reassembled
  UINT32 HeldBytes;   // buffer bytes their fragments pin
};

struct Ip4SendTokenWrap {
  Ip4ChildContext *IpInstance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT IpsecRecycleEvent;
  NetBuffer *Packet;
  BOOLEAN Sent;
  INTN Life;
};

struct Ip4ChildContext {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Protocol;
  EFI_HANDLE ChildHandle;
  INTN State;
  BOOLEAN Destroying;
  Ip4ServiceContext *Service;
  ListLink ServiceLink;
  NetMap ReceiveTokens;
  NetMap SendTokens;
  ListLink ReadyQueue;
  ListLink HandedOut;
  TplLock HandedOutLock;
  Ip4LinkInterface *Interface;
  ListLink InterfaceLink;
  Ip4RoutingTable *Routes;
  EFI_IP4_ROUTE_TABLE *RouteList;
  UINT32 RouteListCount;
  IP4_ADDR *Groups;  // network order
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
  UINT32 ReadyCount;  // packets and data bytes on ReadyQueue
  UINT32 ReadyBytes;
};

// One received packet handed to a consumer, until it signals RecycleSignal.
struct Ip4ReceiveDataWrap {
  ListLink HandedOutLink;
  Ip4ChildContext *IpInstance;
  NetBuffer *Packet;
  EFI_IP4_RECEIVE_DATA ReceiveData;  // followed by the rest of its fragment table
};

typedef EFI_STATUS (*Ip4Config2SetFn)(struct Ip4Config2Context *Context, UINTN DataSize, VOID *Data);
typedef EFI_STATUS (*Ip4Config2GetFn)(struct Ip4Config2Context *Context, UINTN *DataSize, VOID *Data);

#define IP4_CONFIG2_ATTR_SIZE_FIXED 0x01
#define IP4_CONFIG2_ATTR_VOLATILE 0x02

struct Ip4Config2Item {
  Ip4Config2SetFn SetData;
  Ip4Config2GetFn GetData;
  EFI_STATUS Status;
  UINT8 Attribute;
  NetMap EventMap;
  VOID *Data;
  UINTN DataSize;
};

struct Ip4Config2Context {
  UINT32 Signature;
  BOOLEAN Initialized;
  ListLink Link;
  UINT16 IfIndex;
  EFI_IP4_CONFIG2_PROTOCOL Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  Ip4Config2Item DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT Dhcp4SbNotifyEvent;
  VOID *Dhcp4SbRegistration;
  EFI_HANDLE Dhcp4Child;
  VOID *Dhcp4;
  BOOLEAN DhcpSuccess;
  EFI_EVENT Dhcp4Event;
  VOID *DeclineAddress;
  Ip4FormInfo FormInfo;
  Ip4FormSettings FormSettings;
};

struct Ip4ServiceContext {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  INTN State;
  UINTN ChildCount;
  ListLink ChildList;
  ListLink InterfaceList;
  Ip4LinkInterface *PrimaryInterface;
  Ip4RoutingTable *PrimaryRoutes;
  Ip4ReassemblyTable Reassembly;
  Ip4IgmpState Igmp;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *MnpProtocol;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpSettings;
  EFI_SIMPLE_NETWORK_MODE LinkMode;
  EFI_EVENT TickTimer;
  EFI_EVENT MediaTimer;
  EFI_EVENT RestartEvent;
  BOOLEAN RestartPending;
  BOOLEAN LinkUp;
  Ip4Config2Context Config2;
  CHAR16 *MacText;
  UINT32 MaxPacketSize;
  UINT32 BaseMaxPacketSize;
  BOOLEAN Accepting;     // the frame acceptor is arming the receive again
  BOOLEAN RearmPending;  // a frame came back meanwhile: arm once more
};

#define IP4_SERVICE_FROM_BINDING(This) CR(This, Ip4ServiceContext, ServiceBinding, IP4_SERVICE_SIGNATURE)
#define IP4_CHILD_FROM_PROTOCOL(This) CR(This, Ip4ChildContext, Protocol, IP4_CHILD_SIGNATURE)
#define IP4_CONFIG2_FROM_PROTOCOL(This) CR(This, Ip4Config2Context, Protocol, IP4_CONFIG2_SIGNATURE)
#define IP4_SERVICE_FROM_CONFIG2(Cfg) CR(Cfg, Ip4ServiceContext, Config2, IP4_SERVICE_SIGNATURE)

// Pool release that takes NULL (PoolFree asserts on it).
inline VOID Ip4Free(VOID *Buffer) {
  if (Buffer != nullptr) PoolFree(Buffer);
}

inline UINT32 Ip4Ntohl(UINT32 Value) {
  return __builtin_bswap32(Value);
}
inline IP4_ADDR Ip4FromBytes(CONST EFI_IPv4_ADDRESS &A) {
  return ((IP4_ADDR)A.Addr[0] << 24) | ((IP4_ADDR)A.Addr[1] << 16) | ((IP4_ADDR)A.Addr[2] << 8) | A.Addr[3];
}
inline EFI_IPv4_ADDRESS Ip4ToBytes(IP4_ADDR Ip) {
  return EFI_IPv4_ADDRESS{{(UINT8)(Ip >> 24), (UINT8)(Ip >> 16), (UINT8)(Ip >> 8), (UINT8)Ip}};
}
inline BOOLEAN Ip4IsMulticast(IP4_ADDR Ip) {
  return (Ip & 0xF0000000u) == 0xE0000000u;
}

// Globals of the image.
extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;
extern UINT16 Ip4IdentificationCounter;
extern BOOLEAN Ip4IpsecInstalled;
extern VOID *mIpSec;

extern "C" {
// Driver binding and service.
EFI_STATUS EFIAPI Ip4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS EFIAPI Ip4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS EFIAPI Ip4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
// Installs the binding and the two component names on ImageHandle and watches for IPsec.
EFI_STATUS EFIAPI Ip4DriverInstall(EFI_HANDLE ImageHandle);
VOID EFIAPI Ip4IdentificationSeed();
}

// Service helpers.
EFI_STATUS Ip4ServiceApplyMnpConfig(Ip4ServiceContext *Service, BOOLEAN Force);
EFI_STATUS Ip4ServiceRebuildDefault(Ip4ServiceContext *Service);
Ip4LinkInterface *Ip4InterfaceForNet(Ip4ServiceContext *Service, IP4_ADDR Address);

// Link interface.
Ip4LinkInterface *Ip4InterfaceNew(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image);
EFI_STATUS Ip4InterfaceAssign(Ip4LinkInterface *Interface, IP4_ADDR Ip, IP4_ADDR Mask);
EFI_STATUS Ip4InterfaceDrop(Ip4LinkInterface *Interface, Ip4ChildContext *Child);
EFI_STATUS Ip4LinkTransmit(Ip4LinkInterface *Interface, Ip4ChildContext *Child, NetBuffer *Packet,
                           IP4_ADDR NextHop, Ip4FrameDone Completion, VOID *Context,
                           Ip4ServiceContext *Service);
EFI_STATUS Ip4LinkListen(Ip4LinkInterface *Interface, Ip4ServiceContext *Service);
VOID Ip4LinkStopListening(Ip4LinkInterface *Interface);
VOID Ip4LinkCancelPending(Ip4LinkInterface *Interface, EFI_STATUS Status, Ip4FrameFilter Filter,
                          VOID *Context);
BOOLEAN Ip4FrameOfChild(Ip4FrameSendRequest *Frame, VOID *Context);
BOOLEAN Ip4FrameOfPacket(Ip4FrameSendRequest *Frame, VOID *Context);

// Receive and transmit paths.
VOID Ip4FrameAccept(Ip4ChildContext *Child, NetBuffer *Packet, EFI_STATUS Status, UINT32 LinkFlag,
                    VOID *Context);
EFI_STATUS Ip4DatagramSend(Ip4ServiceContext *Service, Ip4ChildContext *Child, NetBuffer *Packet,
                           CONST EFI_IP4_HEADER &Head, CONST UINT8 *Options, UINT32 OptionsLength,
                           IP4_ADDR Gateway, Ip4FrameDone Done, VOID *Context);
VOID Ip4ReassemblyFlush(Ip4ReassemblyTable *Table);
// Queues a datagram (header trimmed off, Packet->Ip its host-order header) on every
// child that accepts it and completes their receive tokens; takes the packet.
// EFI_NOT_FOUND when no child took it.
EFI_STATUS Ip4DatagramDemux(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet,
                            CONST UINT8 *Options, UINT32 OptionsLength);
// Completes the child's receive tokens with its queued packets.
EFI_STATUS Ip4ChildDeliver(Ip4ChildContext *Child);
// One second passed for the packets queued on the child.
VOID Ip4ChildAgeReady(Ip4ChildContext *Child);
// Frees every packet queued on the child.
VOID Ip4ChildFlushReady(Ip4ChildContext *Child);
// The packets handed out stay with their consumers, who recycle them after the child
// may be gone: they no longer refer to it.
VOID Ip4ChildDetachHandedOut(Ip4ChildContext *Child);
// Puts a header built from Head (host order) in front of the packet's data: all
// options for a first fragment, the copied ones for later fragments. Packet->Ip points
// at it. EFI_BAD_BUFFER_SIZE when the packet lacks the head room.
EFI_STATUS Ip4HeaderBuild(NetBuffer *Packet, CONST EFI_IP4_HEADER &Head, CONST UINT8 *Options,
                          UINT32 OptionsLength);
// A completion that only frees the packet.
VOID Ip4OwnPacketDone(Ip4ChildContext *Child, NetBuffer *Packet, EFI_STATUS Status, UINT32 LinkFlag,
                      VOID *Context);
// Host-order header fields to network order and back (the same swap both ways).
VOID Ip4HeaderSwap(EFI_IP4_HEADER *Head);

// ICMP and IGMP: the handlers own the packet (header trimmed off).
VOID Ip4IcmpHandle(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet);
VOID Ip4IgmpHandle(Ip4ServiceContext *Service, EFI_IP4_HEADER *Head, NetBuffer *Packet);
// One second passed: the version-1 querier timer and the delayed reports.
VOID Ip4IgmpTick(Ip4ServiceContext *Service);
Ip4MulticastGroup *Ip4MembershipLookup(Ip4IgmpState *State, IP4_ADDR Address);
// Service-level membership behind a child's Groups (Address in network order).
EFI_STATUS Ip4MembershipAdd(Ip4ChildContext *Child, IP4_ADDR Address);
EFI_STATUS Ip4MembershipDrop(Ip4ChildContext *Child, IP4_ADDR Address);
// The all-systems membership of a starting service: no report is sent for it.
EFI_STATUS Ip4JoinAllSystems(Ip4ServiceContext *Service);
EFI_STATUS Ip4IgmpTransmit(Ip4ServiceContext *Service, IP4_ADDR Dst, UINT8 Type, IP4_ADDR Group);

// Child instance.
VOID Ip4ChildInit(Ip4ServiceContext *Service, Ip4ChildContext *Child);
EFI_STATUS Ip4ChildClean(Ip4ChildContext *Child);
VOID Ip4ChildAgeSent(Ip4ChildContext *Child);
BOOLEAN Ip4StationAddressValid(IP4_ADDR Ip, IP4_ADDR Mask);

// Configuration protocol.
EFI_STATUS Ip4Config2Init(Ip4ServiceContext *Service, Ip4Config2Context *Context);
VOID Ip4Config2Clean(Ip4Config2Context *Context);
EFI_STATUS Ip4Config2VariableRead(CONST CHAR16 *Name, Ip4Config2Context *Context);
EFI_STATUS Ip4Config2VariableWrite(CONST CHAR16 *Name, Ip4Config2Context *Context);
EFI_STATUS Ip4DefaultAddressSet(Ip4ServiceContext *Service, IP4_ADDR Address, IP4_ADDR Mask);
// The DNS list worker of the setter and of DHCP: EFI_INVALID_PARAMETER for 0.0.0.0 or
// 255.255.255.255, EFI_ABORTED when the list is the one held.
EFI_STATUS Ip4Config2DnsListSet(Ip4Config2Context *Context, UINTN DataSize, CONST VOID *Data);

// DHCP policy: one exchange through the controller's DHCPv4 service.
EFI_STATUS Ip4DhcpBegin(Ip4Config2Context *Context);
// Stops, clears and closes the DHCPv4 child and destroys it when the close succeeded.
EFI_STATUS Ip4DhcpChildRelease(Ip4Config2Context *Context);
VOID EFIAPI Ip4DhcpFinished(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Ip4DhcpBindingAppeared(EFI_EVENT Event, VOID *Context);
// The variable's bytes for the stored items; the caller frees *Buffer.
EFI_STATUS Ip4Config2VariableBuild(Ip4Config2Context *Context, UINT8 **Buffer, UINTN *Size);
// Loads the items from a variable's bytes: EFI_NOT_FOUND when the checksum fails.
EFI_STATUS Ip4Config2VariableParse(Ip4Config2Context *Context, CONST UINT8 *Buffer, UINTN Size);
