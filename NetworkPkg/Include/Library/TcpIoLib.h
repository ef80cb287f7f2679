// A small synchronous layer over a TCPv4 or TCPv6 child: create and configure one child
// for an active connection, connect, send a packet buffer in one transmit, receive exactly
// a packet buffer's length, abort and destroy. Every call starts the asynchronous TCP
// operation with a token and polls the instance until the token's notification sets its
// done flag; connect and receive may be cut short by a caller's timer event.
#pragma once

#include <Library/NetBuffer.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>
#include <Uefi.h>

#define TCP_VERSION_4 0x04
#define TCP_VERSION_6 0x06

// Buffers of the TCP children this layer creates.
#define TCP_IO_BUFFER_SIZE 2097152u
// How long a TCPv6 child may wait for its station address while being configured.
#define TCP_IO_IPV6_ADDRESS_WAIT (10ull * 10000000ull)

struct TCP4_IO_CONFIG_DATA {
  EFI_IPv4_ADDRESS LocalIp;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS Gateway;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteIp;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
};

struct TCP6_IO_CONFIG_DATA {
  UINT16 StationPort;
  EFI_IPv6_ADDRESS RemoteIp;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
};

union TCP_IO_CONFIG_DATA {
  TCP4_IO_CONFIG_DATA Tcp4IoConfigData;
  TCP6_IO_CONFIG_DATA Tcp6IoConfigData;
};

// The TCPv4 and TCPv6 token records share their layouts, so one record serves both.
struct TCP_IO_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};

struct TCP_IO_CONNECTION_TOKEN {
  TCP_IO_COMPLETION_TOKEN CompletionToken;
};

struct TCP_IO_IO_TOKEN {
  TCP_IO_COMPLETION_TOKEN CompletionToken;
  union {
    EFI_TCP4_RECEIVE_DATA *RxData;
    EFI_TCP4_TRANSMIT_DATA *TxData;
  } Packet;
};

struct TCP_IO_CLOSE_TOKEN {
  TCP_IO_COMPLETION_TOKEN CompletionToken;
  BOOLEAN AbortOnClose;
};

struct TCP_IO_LISTEN_TOKEN {
  TCP_IO_COMPLETION_TOKEN CompletionToken;
  EFI_HANDLE NewChildHandle;
};

struct TCP_IO {
  UINT8 TcpVersion;
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE Handle;  // the TCP child
  VOID *Tcp;          // EFI_TCP4_PROTOCOL or EFI_TCP6_PROTOCOL
  VOID *AcceptedTcp;  // a child accepted in passive mode (never used by an initiator)
  TCP_IO_CONNECTION_TOKEN ConnToken;
  TCP_IO_IO_TOKEN TxToken;
  TCP_IO_IO_TOKEN RxToken;
  TCP_IO_CLOSE_TOKEN CloseToken;
  TCP_IO_LISTEN_TOKEN ListenToken;
  BOOLEAN IsConnDone;
  BOOLEAN IsTxDone;
  BOOLEAN IsRxDone;
  BOOLEAN IsCloseDone;
  BOOLEAN IsListenDone;
};

extern "C" {
// Creates the child through Controller's TCP service binding, opens and configures it for
// an active open (a TCPv4 gateway adds a default route; a TCPv6 child without its address
// yet is configured again for up to ten seconds) and makes the five token events and the
// receive record. Any failure undoes what was made.
EFI_STATUS EFIAPI TcpIoOpenChild(EFI_HANDLE Image, EFI_HANDLE Controller, UINT8 TcpVersion,
                                 TCP_IO_CONFIG_DATA *ConfigData, TCP_IO *TcpIo);
// Closes the events, frees the receive record, unconfigures and closes the instance and
// destroys the child.
VOID EFIAPI TcpIoCloseChild(TCP_IO *TcpIo);
// Connects; EFI_TIMEOUT when TimeoutEvent (optional) is signalled first.
EFI_STATUS EFIAPI TcpIoConnectActive(TCP_IO *TcpIo, EFI_EVENT TimeoutEvent);
// Ends the connection with a reset and waits for it.
VOID EFIAPI TcpIoAbortConnection(TCP_IO *TcpIo);
// Sends every byte of Packet in one transmit.
EFI_STATUS EFIAPI TcpIoSendPacket(TCP_IO *TcpIo, NetBuffer *Packet);
// Fills every byte of Packet's blocks; EFI_TIMEOUT when TimeoutEvent (optional) is
// signalled first. AsyncMode is not used.
EFI_STATUS EFIAPI TcpIoReceivePacket(TCP_IO *TcpIo, NetBuffer *Packet, BOOLEAN AsyncMode,
                                     EFI_EVENT TimeoutEvent);
// The token notification: sets the BOOLEAN Context points to.
VOID EFIAPI TcpIoCommonNotify(EFI_EVENT Event, VOID *Context);
}
