// TCPv6 protocol and its service binding.
#pragma once

#include <Protocol/ManagedNetwork.h>

#include <stddef.h>

// Declares TCP connections over IPv6 as child handles made by a service binding. A caller creates
// a child, sets its addresses and options with Configure, then connects or accepts, transmits and
// receives, and closes. These operations are asynchronous: each takes a token whose event is
// signaled on completion, with the result in its Status. Tokens and their buffers therefore have
// to outlive the call that submits them.
#define EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID       \
  {                                                  \
    0xEC20EB79, 0x6C1A, 0x4664, {                    \
      0x9A, 0x0D, 0xD2, 0xE4, 0xCC, 0x16, 0xD6, 0x64 \
    }                                                \
  }
#define EFI_TCP6_PROTOCOL_GUID                       \
  {                                                  \
    0x46E44855, 0xBD60, 0x4AB7, {                    \
      0xAB, 0x0D, 0xA6, 0x79, 0xB9, 0x44, 0x7D, 0x77 \
    }                                                \
  }

// The IPv6 mode data is only passed through here.
struct EFI_IP6_MODE_DATA;

struct EFI_TCP6_ACCESS_POINT {
  // The assertions need this 16-byte address to have an alignment of at most 2, or RemoteAddress
  // could not start at byte 18, right after StationPort.
  EFI_IPv6_ADDRESS StationAddress;
  UINT16 StationPort;
  EFI_IPv6_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // True for a side that opens the connection with Connect, false for one that listens and uses
  // Accept.
  BOOLEAN ActiveFlag;
};
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, StationPort) == 16);
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, RemotePort) == 34);
static_assert(sizeof(EFI_TCP6_ACCESS_POINT) == 38);

struct EFI_TCP6_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  // Ten UINT32 values fill 40 bytes and the five flags end at 45, which alignment pads to 48.
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};
static_assert(sizeof(EFI_TCP6_OPTION) == 48);

struct EFI_TCP6_CONFIG_DATA {
  UINT8 TrafficClass;
  UINT8 HopLimit;
  EFI_TCP6_ACCESS_POINT AccessPoint;
  // May be null, which leaves the options at the driver's defaults. The two leading bytes and the
  // 38-byte access point end at 40, so the pointer needs no padding.
  EFI_TCP6_OPTION *ControlOption;
};
static_assert(offsetof(EFI_TCP6_CONFIG_DATA, AccessPoint) == 2);
static_assert(offsetof(EFI_TCP6_CONFIG_DATA, ControlOption) == 40);

// The numbers run from 0 for closed to 10 for last ACK and cross the binary interface, so the
// order must stay.
enum EFI_TCP6_CONNECTION_STATE : UINT32 {
  Tcp6StateClosed,
  Tcp6StateListen,
  Tcp6StateSynSent,
  Tcp6StateSynReceived,
  Tcp6StateEstablished,
  Tcp6StateFinWait1,
  Tcp6StateFinWait2,
  Tcp6StateClosing,
  Tcp6StateTimeWait,
  Tcp6StateCloseWait,
  Tcp6StateLastAck
};

// The driver stores Status before it signals Event. The caller creates the event and closes it
// when done.
struct EFI_TCP6_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};
struct EFI_TCP6_CONNECTION_TOKEN {
  EFI_TCP6_COMPLETION_TOKEN CompletionToken;
};
// On a successful accept NewChildHandle receives a new child for the connection, and the listening
// instance goes on listening. The caller owns that child and destroys it through the service
// binding.
struct EFI_TCP6_LISTEN_TOKEN {
  EFI_TCP6_COMPLETION_TOKEN CompletionToken;
  EFI_HANDLE NewChildHandle;
};
struct EFI_TCP6_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
struct EFI_TCP6_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one element but used as an array of FragmentCount. Three fragments need 16 + 3 *
  // 16 = 64 bytes, while sizeof covers just one.
  EFI_TCP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_TCP6_RECEIVE_DATA, FragmentTable) == 16);
struct EFI_TCP6_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  // For a transmit this must equal the sum of the FragmentLength values.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(offsetof(EFI_TCP6_TRANSMIT_DATA, FragmentTable) == 16);
struct EFI_TCP6_IO_TOKEN {
  EFI_TCP6_COMPLETION_TOKEN CompletionToken;
  // Receive uses RxData and Transmit uses TxData. Nothing in the token records which one is set,
  // so the choice follows from the call.
  union {
    EFI_TCP6_RECEIVE_DATA *RxData;
    EFI_TCP6_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_TCP6_IO_TOKEN) == 24);
struct EFI_TCP6_CLOSE_TOKEN {
  EFI_TCP6_COMPLETION_TOKEN CompletionToken;
  // True resets the connection at once, false closes it in the orderly way.
  BOOLEAN AbortOnClose;
};

struct EFI_TCP6_PROTOCOL;
// The output pointers are optional, so a caller passes null for the parts it doesn't want.
typedef EFI_STATUS(EFIAPI *EFI_TCP6_GET_MODE_DATA)(EFI_TCP6_PROTOCOL *This,
                                                   EFI_TCP6_CONNECTION_STATE *Tcp6State,
                                                   EFI_TCP6_CONFIG_DATA *Tcp6ConfigData,
                                                   EFI_IP6_MODE_DATA *Ip6ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null Tcp6ConfigData resets the instance, after which it must be configured again before use.
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CONFIGURE)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Tcp6ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CONNECT)(EFI_TCP6_PROTOCOL *This,
                                             EFI_TCP6_CONNECTION_TOKEN *ConnectionToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_ACCEPT)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_LISTEN_TOKEN *ListenToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_TRANSMIT)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_RECEIVE)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CLOSE)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CLOSE_TOKEN *CloseToken);
// Takes the embedded CompletionToken, so one function serves the connect, listen and I/O tokens.
// Null cancels the pending ones together.
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CANCEL)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_COMPLETION_TOKEN *Token);
// Helps a caller that waits in a loop, by letting the driver process packets sooner than its own
// timer would.
typedef EFI_STATUS(EFIAPI *EFI_TCP6_POLL)(EFI_TCP6_PROTOCOL *This);

// No Routes member: routes are the IPv6 layer's.
struct EFI_TCP6_PROTOCOL {
  EFI_TCP6_GET_MODE_DATA GetModeData;
  EFI_TCP6_CONFIGURE Configure;
  EFI_TCP6_CONNECT Connect;
  EFI_TCP6_ACCEPT Accept;
  EFI_TCP6_TRANSMIT Transmit;
  EFI_TCP6_RECEIVE Receive;
  EFI_TCP6_CLOSE Close;
  EFI_TCP6_CANCEL Cancel;
  EFI_TCP6_POLL Poll;
};
static_assert(sizeof(EFI_TCP6_PROTOCOL) == 72);

// Find this one first: its CreateChild yields a handle that carries gEfiTcp6ProtocolGuid, and
// DestroyChild ends it.
inline EFI_GUID gEfiTcp6ServiceBindingProtocolGuid = EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp6ProtocolGuid = EFI_TCP6_PROTOCOL_GUID;
