// The byte layout of the iSCSI Boot Firmware Table: header, control, initiator, NIC and
// target structures. All fields little-endian, no gaps.
#pragma once

#include <Protocol/AcpiTable.h>
#include <Uefi.h>

#include <stddef.h>

// Fixes where each byte of the boot table lies, so that the builder can lay these structs over a
// raw buffer and fill them in place. A table header is followed by a control structure that holds
// the offsets of the others, then by the initiator and alternating NICs and targets. Every
// structure opens with the same small header, and strings are stored elsewhere and reached through
// length and offset pairs. The assertions tie the structs to the expected byte positions, and the
// constants at the end place them without overlap.
inline constexpr UINT32 kIbftSignature = SIGNATURE_32('i', 'B', 'F', 'T');
inline constexpr UINT8 kIbftRevision = 1;
// The declared length; the strings grow down from here.
inline constexpr UINTN kIbftLength = 2048;
// The zero-filled buffer the table is built in.
inline constexpr UINTN kIbftBufferSize = 4096;
// The builder rounds up only the initiator's start; the distances 80, 184 and 160 are themselves
// multiples of 8, so NICs and targets stay aligned as well. A new distance has to keep that
// property.
inline constexpr UINTN kIbftStructureAlignment = 8;

// The builder stores these in StructureId, which is how a reader tells the structures apart.
enum : UINT8 {
  IbftIdControl = 1,
  IbftIdInitiator = 2,
  IbftIdNic = 3,
  IbftIdTarget = 4,
};
inline constexpr UINT8 kIbftStructureVersion = 1;

// Flags.
enum : UINT8 {
  // The first two bits are used for initiator, NIC and target alike, the third for NICs alone; the
  // control is written with no flags.
  IbftFlagValid = 0x1,
  IbftFlagBootSelected = 0x2,
  IbftNicFlagGlobal = 0x4,
};
// NIC address origin.
enum : UINT8 { IbftOriginManual = 1, IbftOriginDhcp = 3 };
// Target CHAP type.
enum : UINT8 { IbftChapNone = 0, IbftChapOneWay = 1, IbftChapMutual = 2 };

#pragma pack(push, 1)
// The ACPI header's 36 bytes and the 12 reserved ones give the 48 at which the control starts.
struct IbftTableHeader {
  EFI_ACPI_DESCRIPTION_HEADER Acpi;
  UINT8 Reserved[12];
};

struct IbftStructureHeader {
  UINT8 StructureId;
  UINT8 Version;
  // Counts the whole structure including this header. For the control it grows with the pairs, so
  // it can exceed sizeof(IbftControl).
  UINT16 Length;
  // The pair number for NICs and targets, 0 for the control and the initiator.
  UINT8 Index;
  UINT8 Flags;
};

// Followed by a NIC offset and a target offset for each pair after the second.
struct IbftControl {
  IbftStructureHeader Header;
  // The builder does not write this, so it stays 0 from the zero-filled buffer.
  UINT16 Extensions;
  UINT16 InitiatorOffset;
  UINT16 Pair[2][2];  // [pair][0 NIC, 1 target]
};

struct IbftInitiator {
  IbftStructureHeader Header;
  // None of the four server addresses is filled in by the builder; they stay all zero.
  UINT8 IsnsServer[16];
  UINT8 SlpServer[16];
  UINT8 PrimaryRadiusServer[16];
  UINT8 SecondaryRadiusServer[16];
  // Lengths in this table leave out the NUL, and offsets count from the start of the table, not
  // from the structure.
  UINT16 NameLength;
  UINT16 NameOffset;
};

struct IbftNic {
  IbftStructureHeader Header;
  UINT8 Address[16];
  // For an IPv4 address this is the prefix derived from the netmask, not one counted over the
  // 16-byte mapped form.
  UINT8 PrefixLength;
  UINT8 Origin;
  UINT8 Gateway[16];
  UINT8 PrimaryDns[16];
  UINT8 SecondaryDns[16];
  UINT8 DhcpServer[16];
  UINT16 VlanId;
  UINT8 Mac[6];
  UINT16 PciLocation;
  // No host name is placed, so length and offset both stay 0.
  UINT16 HostNameLength;
  UINT16 HostNameOffset;
};

struct IbftTarget {
  IbftStructureHeader Header;
  UINT8 Address[16];
  UINT16 Port;
  UINT8 BootLun[8];
  UINT8 ChapType;
  // Refers to the Index of a NIC structure; the builder gives both the same pair number.
  UINT8 NicIndex;
  // The five length and offset pairs from here on are filled in the order in which StringsOf lists
  // the strings.
  UINT16 TargetNameLength;
  UINT16 TargetNameOffset;
  UINT16 ChapNameLength;
  UINT16 ChapNameOffset;
  UINT16 ChapSecretLength;
  UINT16 ChapSecretOffset;
  UINT16 ReverseChapNameLength;
  UINT16 ReverseChapNameOffset;
  UINT16 ReverseChapSecretLength;
  UINT16 ReverseChapSecretOffset;
};
#pragma pack(pop)

// A failed assertion here means that a field changed size or place, which would shift what the
// operating system reads.
static_assert(sizeof(IbftTableHeader) == 48);
static_assert(offsetof(IbftTableHeader, Acpi.Checksum) == 9);
static_assert(offsetof(IbftTableHeader, Acpi.OemId) == 10);
static_assert(offsetof(IbftTableHeader, Acpi.OemTableId) == 16);
static_assert(sizeof(IbftStructureHeader) == 6);
static_assert(sizeof(IbftControl) == 18);
static_assert(offsetof(IbftControl, Extensions) == 6);
static_assert(offsetof(IbftControl, InitiatorOffset) == 8);
static_assert(offsetof(IbftControl, Pair) == 10);
static_assert(sizeof(IbftInitiator) == 74);
static_assert(offsetof(IbftInitiator, IsnsServer) == 6);
static_assert(offsetof(IbftInitiator, SecondaryRadiusServer) == 54);
static_assert(offsetof(IbftInitiator, NameLength) == 70);
static_assert(offsetof(IbftInitiator, NameOffset) == 72);
static_assert(sizeof(IbftNic) == 102);
static_assert(offsetof(IbftNic, Address) == 6);
static_assert(offsetof(IbftNic, PrefixLength) == 22);
static_assert(offsetof(IbftNic, Origin) == 23);
static_assert(offsetof(IbftNic, Gateway) == 24);
static_assert(offsetof(IbftNic, PrimaryDns) == 40);
static_assert(offsetof(IbftNic, SecondaryDns) == 56);
static_assert(offsetof(IbftNic, DhcpServer) == 72);
static_assert(offsetof(IbftNic, VlanId) == 88);
static_assert(offsetof(IbftNic, Mac) == 90);
static_assert(offsetof(IbftNic, PciLocation) == 96);
static_assert(offsetof(IbftNic, HostNameLength) == 98);
static_assert(offsetof(IbftNic, HostNameOffset) == 100);
static_assert(sizeof(IbftTarget) == 54);
static_assert(offsetof(IbftTarget, Address) == 6);
static_assert(offsetof(IbftTarget, Port) == 22);
static_assert(offsetof(IbftTarget, BootLun) == 24);
static_assert(offsetof(IbftTarget, ChapType) == 32);
static_assert(offsetof(IbftTarget, NicIndex) == 33);
static_assert(offsetof(IbftTarget, TargetNameLength) == 34);
static_assert(offsetof(IbftTarget, TargetNameOffset) == 36);
static_assert(offsetof(IbftTarget, ChapNameLength) == 38);
static_assert(offsetof(IbftTarget, ChapNameOffset) == 40);
static_assert(offsetof(IbftTarget, ChapSecretLength) == 42);
static_assert(offsetof(IbftTarget, ChapSecretOffset) == 44);
static_assert(offsetof(IbftTarget, ReverseChapNameLength) == 46);
static_assert(offsetof(IbftTarget, ReverseChapNameOffset) == 48);
static_assert(offsetof(IbftTarget, ReverseChapSecretLength) == 50);
static_assert(offsetof(IbftTarget, ReverseChapSecretOffset) == 52);

// Where the structures go: the control at 48, the initiator at the next multiple of 8
// after it, each pair's NIC at +80 and target at +184 from the initiator, 160 bytes apart.
inline constexpr UINTN kIbftControlOffset = sizeof(IbftTableHeader);
inline constexpr UINTN kIbftNicFromInitiator = 80;
inline constexpr UINTN kIbftTargetFromInitiator = 184;
inline constexpr UINTN kIbftPairStride = 160;
// These three checks keep neighbours apart: 80 bytes for an initiator of 74, 104 for a NIC of 102,
// and 56 for a target of 54 before the next pair's NIC. Enlarging a structure by more than that
// slack requires new distances.
static_assert(kIbftNicFromInitiator >= sizeof(IbftInitiator));
static_assert(kIbftTargetFromInitiator - kIbftNicFromInitiator >= sizeof(IbftNic));
static_assert(kIbftPairStride + kIbftNicFromInitiator - kIbftTargetFromInitiator >= sizeof(IbftTarget));
