// NetProbe's actions on the IPv4 driver (loaded with --driver): its configuration
// protocol and its children.
//   ip4-static ADDRESS MASK SECONDS   set the manual address, print the interface
//                                     information, stay for SECONDS (to be ARPed)
//   ip4-info                          print the policy and the interface information
//   ip4-child                         create a child, configure it on the default
//                                     address, print its mode, destroy it
//   ip4-send ADDRESS SIZE             a child on the default address sends a UDP
//                                     datagram of SIZE bytes (header included) to
//                                     ADDRESS port 9999 and prints the token's status
//   ip4-dhcp SECONDS                  set the DHCP policy and wait up to SECONDS for an
//                                     address; print it, the routes and the DNS count
//   ip4-unresolved FIRST HOPS EACH     a child on the default address sends EACH small
//                                     datagrams to each of HOPS addresses from FIRST
//                                     up (no one answers), prints how many were
//                                     refused at once and, once all completed, how
//                                     many ended with EFI_NO_MAPPING
#include "Ip4Actions.h"

#include "ProbeText.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>

namespace {

// Returns null when FirstHandle finds no handle with the configuration protocol. Its callers,
// Static, Dhcp and the ip4-info action, test for that and turn it into EFI_NOT_FOUND.
EFI_IP4_CONFIG2_PROTOCOL *Config2() {
  EFI_HANDLE Handle = FirstHandle(&gEfiIp4Config2ProtocolGuid);
  EFI_IP4_CONFIG2_PROTOCOL *Protocol = nullptr;
  if (Handle != nullptr) gBS->HandleProtocol(Handle, &gEfiIp4Config2ProtocolGuid, (VOID **)&Protocol);
  return Protocol;
}

// Ends without a line break, so that several addresses and the route count can share one output
// line; the caller closes the line.
VOID PrintAddress(CONST CHAR16 *Label, CONST EFI_IPv4_ADDRESS &A) {
  Print(u"%s %d.%d.%d.%d", Label, A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]);
}

// Takes a non-null protocol. The policy is printed together with its own status, which does not
// decide the result: the status returned is that of the interface information.
EFI_STATUS PrintInfo(EFI_IP4_CONFIG2_PROTOCOL *Cfg) {
  EFI_IP4_CONFIG2_POLICY Policy;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Cfg->GetData(Cfg, Ip4Config2DataTypePolicy, &Size, &Policy);
  Print(u"policy %d (%r)\r\n", (INTN)Policy, Status);
  // The information has no fixed size, since the route table comes with it. A first call with size
  // 0 must therefore fail with EFI_BUFFER_TOO_SMALL and leave the needed size in Size; with
  // another status there is nothing to allocate for, and it goes back to the caller.
  Size = 0;
  Status = Cfg->GetData(Cfg, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = nullptr;
  gBS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Info);
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Cfg->GetData(Cfg, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
  if (!EFI_ERROR(Status)) {
    Print(u"name %s size %d\r\n", Info->Name, (INTN)Size);
    PrintAddress(u"address", Info->StationAddress);
    PrintAddress(u" mask", Info->SubnetMask);
    Print(u" routes %d\r\n", (INTN)Info->RouteTableSize);
  }
  gBS->FreePool(Info);
  return Status;
}

// The status returned after a successful SetData is PrintInfo's; the wait that follows does not
// change it.
EFI_STATUS Static(CONST EFI_IPv4_ADDRESS &Ip, CONST EFI_IPv4_ADDRESS &Mask, UINTN Seconds) {
  EFI_IP4_CONFIG2_PROTOCOL *Cfg = Config2();
  if (Cfg == nullptr) {
    Print(u"no configuration protocol\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{Ip, Mask};
  EFI_STATUS Status = Cfg->SetData(Cfg, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  Print(u"set %r\r\n", Status);
  if (EFI_ERROR(Status)) return Status;
  Status = PrintInfo(Cfg);
  EFI_EVENT Timer = nullptr;
  gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  // Timer periods count units of 100 ns, so 3 seconds become 30,000,000. Waiting on the event
  // keeps the image from returning while the driver's own events go on being served, which is what
  // lets it answer ARP meanwhile.
  gBS->SetTimer(Timer, TimerRelative, Seconds * 10000000ull);
  UINTN Index;
  gBS->WaitForEvent(1, &Timer, &Index);
  gBS->CloseEvent(Timer);
  Print(u"done\r\n");
  return Status;
}

// Walks one child through its whole life, printing the status of each step. A failing Configure is
// only printed and does not stop the walk; the status returned is DestroyChild's.
EFI_STATUS Child() {
  EFI_HANDLE Controller = FirstHandle(&gEfiIp4ServiceBindingProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (Controller == nullptr ||
      gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding) != EFI_SUCCESS) {
    Print(u"no service binding\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Binding->CreateChild(Binding, &Handle);
  Print(u"create %r\r\n", Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  gBS->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, (VOID **)&Ip4);
  EFI_IP4_CONFIG_DATA Config{};
  // 17 is the IP protocol number of UDP.
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  Print(u"configure %r\r\n", Ip4->Configure(Ip4, &Config));
  EFI_IP4_MODE_DATA Mode;
  Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
  Print(u"mode %r started %d configured %d icmp %d max %d routes %d\r\n", Status, (INTN)Mode.IsStarted,
        (INTN)Mode.IsConfigured, (INTN)Mode.IcmpTypeCount, (INTN)Mode.MaxPacketSize, (INTN)Mode.RouteCount);
  Status = Binding->DestroyChild(Binding, Handle);
  Print(u"destroy %r\r\n", Status);
  return Status;
}

// Once the child exists, each step runs only if the ones before it succeeded, and all paths meet
// at the cleanup at the end, so the child is destroyed on failure too.
EFI_STATUS Send(CONST EFI_IPv4_ADDRESS &To, UINTN Size) {
  EFI_HANDLE Controller = FirstHandle(&gEfiIp4ServiceBindingProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  // Size counts the UDP header, so fewer than 8 bytes could not hold it; the upper bound keeps the
  // length within the header's 16-bit field.
  if (Controller == nullptr || Size < 8 || Size > 65000 ||
      gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding) != EFI_SUCCESS)
    return EFI_INVALID_PARAMETER;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Binding->CreateChild(Binding, &Handle);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  gBS->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, (VOID **)&Ip4);
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  // In microseconds: 5 seconds, as long as the polling loop below lasts at most.
  Config.TransmitTimeout = 5000000;
  Status = Ip4->Configure(Ip4, &Config);
  UINT8 *Data = nullptr;
  if (!EFI_ERROR(Status)) Status = gBS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Data);
  EFI_IP4_COMPLETION_TOKEN Token{};
  EFI_IP4_TRANSMIT_DATA Tx{};
  if (!EFI_ERROR(Status)) {
    MemFill(Data, Size, 0x33);
    // The UDP header in network byte order: source port 5000 (0x1388), destination port 9999
    // (0x270F), the length, and checksum 0, which in IPv4 means that none was computed. A Size of
    // 1480 is 0x05C8 and gives the length bytes 05 C8.
    UINT8 Udp[8] = {0x13, 0x88, 0x27, 0x0F, (UINT8)(Size >> 8), (UINT8)Size, 0, 0};
    MemCopy(Data, Udp, sizeof(Udp));
    Tx.DestinationAddress = To;
    Tx.TotalDataLength = (UINT32)Size;
    Tx.FragmentCount = 1;
    // The whole datagram is one fragment of the table, pointing at Data rather than copying it, so
    // Tx and Data have to outlive the transmission.
    Tx.FragmentTable[0] = {(UINT32)Size, Data};
    Token.Packet.TxData = &Tx;
    Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
  }
  if (!EFI_ERROR(Status)) Status = Ip4->Transmit(Ip4, &Token);
  Print(u"transmit %r\r\n", Status);
  if (!EFI_ERROR(Status)) {
    // Polled until the token completes (ARP first, then the frames).
    for (UINTN Waited = 0; Waited < 500 && Token.Status == EFI_NOT_READY; Waited++) {
      Ip4->Poll(Ip4);
      gBS->Stall(10000);
    }
    Print(u"sent %r\r\n", Token.Status);
    Status = Token.Status;
  }
  // Token.Event and Data start out null, so a step that was never reached leaves nothing to
  // release here.
  if (Token.Event != nullptr) gBS->CloseEvent(Token.Event);
  if (Data != nullptr) gBS->FreePool(Data);
  Binding->DestroyChild(Binding, Handle);
  return Status;
}

// Setting the policy only starts the process; the address arrives later, so the interface
// information is read again every 10 ms until it shows one.
EFI_STATUS Dhcp(UINTN Seconds) {
  EFI_IP4_CONFIG2_PROTOCOL *Cfg = Config2();
  if (Cfg == nullptr) return EFI_NOT_FOUND;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  EFI_STATUS Status = Cfg->SetData(Cfg, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  Print(u"policy %r\r\n", Status);
  if (EFI_ERROR(Status)) return Status;
  // Room for the information and 16 routes, so no allocation is needed in the loop.
  UINT8 Buffer[sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 16 * sizeof(EFI_IP4_ROUTE_TABLE)];
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer);
  // 100 passes of 10 ms make a second: 10 seconds give 1000 passes. With 0 the loop is skipped and
  // the result is EFI_TIMEOUT.
  for (UINTN Waited = 0; Waited < Seconds * 100; Waited++) {
    // Set anew on each pass, because GetData writes the size it used or needs into it.
    UINTN Size = sizeof(Buffer);
    if (Cfg->GetData(Cfg, Ip4Config2DataTypeInterfaceInfo, &Size, Info) == EFI_SUCCESS &&
        Info->StationAddress.Addr[0] != 0) {
      // The route to the router comes with the address, within the same completion.
      EFI_IPv4_ADDRESS Dns[8];
      UINTN DnsSize = sizeof(Dns);
      // A failed read, for instance because no server is known, counts as 0 servers and does not
      // spoil the result. Two servers take 8 bytes and print as 2.
      if (Cfg->GetData(Cfg, Ip4Config2DataTypeDnsServer, &DnsSize, Dns) != EFI_SUCCESS) DnsSize = 0;
      PrintAddress(u"bound", Info->StationAddress);
      PrintAddress(u" mask", Info->SubnetMask);
      Print(u" routes %d dns %d\r\n", (INTN)Info->RouteTableSize, (INTN)(DnsSize / sizeof(EFI_IPv4_ADDRESS)));
      return EFI_SUCCESS;
    }
    gBS->Stall(10000);
  }
  Print(u"no address\r\n");
  return EFI_TIMEOUT;
}

// All datagrams are handed over before any is waited for, so that many are pending on unresolved
// addresses at once. Refused ones are counted and do not make the action fail.
EFI_STATUS Unresolved(CONST EFI_IPv4_ADDRESS &First, UINTN Hops, UINTN Each) {
  EFI_HANDLE Controller = FirstHandle(&gEfiIp4ServiceBindingProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  UINTN Total = Hops * Each;
  // Only the last byte of the address is counted up, so the highest one must stay below 255: from
  // .200, 55 hops end at .254 and 56 are rejected. A Total of 0 also rules out Each being 0, which
  // is a divisor below.
  if (Controller == nullptr || Total == 0 || Total > 100000 || First.Addr[3] + Hops > 255 ||
      gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, (VOID **)&Binding) != EFI_SUCCESS)
    return EFI_INVALID_PARAMETER;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Binding->CreateChild(Binding, &Handle);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  gBS->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, (VOID **)&Ip4);
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  // 50 seconds, longer than the 30 seconds polled below, so the transmit timeout does not end a
  // token before the failed ARP resolution can.
  Config.TransmitTimeout = 50000000;
  Status = Ip4->Configure(Ip4, &Config);
  struct Pending {
    EFI_IP4_COMPLETION_TOKEN Token;
    EFI_IP4_TRANSMIT_DATA Tx;
  };
  Pending *All = nullptr;
  if (!EFI_ERROR(Status))
    Status = gBS->AllocatePool(EfiBootServicesData, Total * sizeof(Pending), (VOID **)&All);
  // Shared by all datagrams, as their contents are the same; bytes 4 and 5 hold the length, 16.
  static UINT8 Udp[16] = {0x13, 0x88, 0x27, 0x0F, 0, 16, 0, 0};
  UINTN Refused = 0, Queued = 0;
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Total; Index++) {
    Pending &P = All[Index];
    MemClear(&P, sizeof(P));
    P.Tx.DestinationAddress = First;
    // Each consecutive datagrams go to one address: with Each 3, indexes 0 to 2 use First and 3 to
    // 5 the next one.
    P.Tx.DestinationAddress.Addr[3] = (UINT8)(First.Addr[3] + Index / Each);
    P.Tx.TotalDataLength = sizeof(Udp);
    P.Tx.FragmentCount = 1;
    P.Tx.FragmentTable[0] = {sizeof(Udp), Udp};
    P.Token.Packet.TxData = &P.Tx;
    // Marks the token as open. It must be set before Transmit, since the driver writes the final
    // status on completion and the waiting loop tells open tokens by this value.
    P.Token.Status = EFI_NOT_READY;
    EFI_STATUS Created = gBS->CreateEvent(0, 0, nullptr, nullptr, &P.Token.Event);
    if (EFI_ERROR(Created)) {
      Status = Created;
      break;
    }
    if (Ip4->Transmit(Ip4, &P.Token) == EFI_SUCCESS) {
      Queued++;
    } else {
      Refused++;
      // Without this the token would look open and the loop below would run to its limit.
      P.Token.Status = EFI_ABORTED;  // never queued
    }
  }
  Print(u"queued %d refused %d\r\n", (INTN)Queued, (INTN)Refused);
  UINTN NoMapping = 0;
  if (!EFI_ERROR(Status)) {
    // The ARP service's tries run out within a few seconds.
    for (UINTN Waited = 0; Waited < 3000; Waited++) {
      UINTN Open = 0;
      for (UINTN Index = 0; Index < Total; Index++)
        if (All[Index].Token.Status == EFI_NOT_READY) Open++;
      if (Open == 0) break;
      Ip4->Poll(Ip4);
      gBS->Stall(10000);
    }
    for (UINTN Index = 0; Index < Total; Index++)
      if (All[Index].Token.Status == EFI_NO_MAPPING) NoMapping++;
    Print(u"no-mapping %d\r\n", (INTN)NoMapping);
  }
  // The child goes before the events and the array, as tokens still pending in the driver refer to
  // both.
  Binding->DestroyChild(Binding, Handle);
  if (All != nullptr) {
    for (UINTN Index = 0; Index < Total; Index++)
      if (All[Index].Token.Event != nullptr) gBS->CloseEvent(All[Index].Token.Event);
    gBS->FreePool(All);
  }
  return Status;
}

}  // namespace

// An action matches only with its exact item count and addresses that parse; a known name with a
// malformed address therefore ends in EFI_UNSUPPORTED like an unknown one.
EFI_STATUS RunIp4Action(UINTN Count, CHAR16 **Item) {
  EFI_IPv4_ADDRESS Ip, Mask;
  if (Count == 4 && Equal(Item[0], u"ip4-static") && Address(Item[1], Ip) && Address(Item[2], Mask)) {
    UINTN Seconds = 0;
    // Reading stops at the first character that is not a digit, so "30s" gives 30 and a text
    // without leading digits gives 0.
    for (CONST CHAR16 *P = Item[3]; *P >= u'0' && *P <= u'9'; P++)
      Seconds = Seconds * 10 + (UINTN)(*P - u'0');
    return Static(Ip, Mask, Seconds);
  }
  if (Count == 1 && Equal(Item[0], u"ip4-info")) {
    EFI_IP4_CONFIG2_PROTOCOL *Cfg = Config2();
    if (Cfg == nullptr) {
      Print(u"no configuration protocol\r\n");
      return EFI_NOT_FOUND;
    }
    return PrintInfo(Cfg);
  }
  if (Count == 1 && Equal(Item[0], u"ip4-child")) return Child();
  if (Count == 3 && Equal(Item[0], u"ip4-send") && Address(Item[1], Ip)) {
    UINTN Size = 0;
    // The bound on Size stops the reading before the number can overflow: "70000000" stops at
    // 700000, which Send then rejects as above 65000.
    for (CONST CHAR16 *P = Item[2]; *P >= u'0' && *P <= u'9' && Size < 100000; P++)
      Size = Size * 10 + (UINTN)(*P - u'0');
    return Send(Ip, Size);
  }
  if (Count == 2 && Equal(Item[0], u"ip4-dhcp")) return Dhcp(Number(Item[1]));
  if (Count == 4 && Equal(Item[0], u"ip4-unresolved") && Address(Item[1], Ip))
    return Unresolved(Ip, Number(Item[2]), Number(Item[3]));
  return EFI_UNSUPPORTED;
}
