// Reassembly of received fragments into datagrams, bounded so that a flood of fragments
// cannot exhaust pool: at most IP4_REASSEMBLY_MAX_ENTRIES datagrams at a time (the
// oldest dropped for a new one), IP4_REASSEMBLY_MAX_BYTES of fragment buffers over all
// of them (the oldest others dropped first), IP4_REASSEMBLY_MAX_FRAGMENTS fragments per
// datagram (further ones refused).
#pragma once

#include "Ip4PacketCheck.h"

#define IP4_REASSEMBLY_LIFE 120  // seconds a datagram may take to complete
#define IP4_REASSEMBLY_MAX_ENTRIES 64
#define IP4_REASSEMBLY_MAX_BYTES (1024u * 1024u)
#define IP4_REASSEMBLY_MAX_FRAGMENTS 512

struct Ip4ReassemblyEntry {
  ListLink Link;
  IP4_ADDR Dst;  // host order
  IP4_ADDR Src;
  UINT16 Id;
  UINT8 Protocol;
  INTN ExpectedLength;    // 0 until the last fragment is seen
  INTN HeldLength;        // datagram bytes held
  ListLink FragmentList;  // NetBuffer, ordered by Start
  EFI_IP4_HEADER *Head;   // header of the fragment at offset 0
  Ip4PacketInfo Info;     // that fragment's
  INTN Life;
  UINT32 FragmentCount;
  UINT32 ChargedBytes;  // what this entry adds to the table's HeldBytes
  Ip4ReassemblyTable *Table;
};

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table);
// Takes a checked fragment (header trimmed off, Ip and Ip4PacketInfo set) and owns it:
// answers the whole datagram once it is complete, else NULL (the fragment held or
// dropped).
NetBuffer *Ip4Reassemble(Ip4ReassemblyTable *Table, NetBuffer *Fragment);
// One second passed: datagrams whose life ended are freed with their fragments.
VOID Ip4ReassemblyAge(Ip4ReassemblyTable *Table);
