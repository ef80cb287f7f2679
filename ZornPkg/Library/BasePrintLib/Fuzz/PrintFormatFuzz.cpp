// Feeds arbitrary format strings to the print engine and checks bounds and truncation.
//
// Input: byte 0 holds the mode (bit 0: UCS-2 format, bit 1: UCS-2 output), bytes 1-2
// the size of the truncated output buffer in characters (little-endian, at most 4095),
// then the format up to its terminator (one NUL byte for ASCII, one NUL unit for
// UCS-2), then the argument bytes. The format is scanned with the engine's grammar to
// give each conversion an argument of its kind: integers are taken from the argument
// bytes, and %a, %s/%S, %g and %t get pointers to texts, GUIDs and times built from
// them (null when the first byte taken is 0xFF). The engine must count exactly what it
// writes, keep every write inside the buffer, terminate it, and write into a short
// buffer the leading part of the full text.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "FakeMachine.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "PrintFormatFuzz: %s\n", What);
    std::abort();
  }
}

enum class ArgKind { Integer, AsciiText, WideText, Guid, Time };

// The kinds of argument that the engine takes for Format, in order; mirrors its walk.
template <typename Char>
std::vector<ArgKind> ScanFormat(const Char *Format) {
  std::vector<ArgKind> Kinds;
  for (;;) {
    UINTN C = (UINTN)*Format;
    if (C == 0) break;
    Format++;
    if (C != '%') continue;
    for (;;) {
      C = (UINTN)*Format;
      if (C == '.' || C == '-' || C == '+' || C == ' ' || C == ',' || C == 'L' || C == 'l') {
        Format++;
      } else if (C == '*') {
        Kinds.push_back(ArgKind::Integer);
        Format++;
      } else if (C >= '0' && C <= '9') {
        while ((UINTN)*Format >= '0' && (UINTN)*Format <= '9') Format++;
      } else {
        break;
      }
    }
    if (C == 0) break;
    if (C == '\n' || C == '\r') continue;  // a line end; no argument
    Format++;
    switch (C) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
      case 'c':
      case 'r':
        Kinds.push_back(ArgKind::Integer);
        break;
      case 'a':
        Kinds.push_back(ArgKind::AsciiText);
        break;
      case 's':
      case 'S':
        Kinds.push_back(ArgKind::WideText);
        break;
      case 'g':
        Kinds.push_back(ArgKind::Guid);
        break;
      case 't':
        Kinds.push_back(ArgKind::Time);
        break;
      default:
        break;
    }
  }
  return Kinds;
}

// Reads argument bytes in turn; zeros once they run out.
struct ArgBytes {
  const uint8_t *Data;
  size_t Size;
  uint8_t Next() { return Size > 0 ? (Size--, *Data++) : 0; }
  uint64_t Next64() {
    uint64_t Value = 0;
    for (int Index = 0; Index < 8; Index++) Value |= (uint64_t)Next() << (8 * Index);
    return Value;
  }
};

// Builds the argument slots (the engine's VA_LIST is a plain array of 8-byte slots);
// Storage keeps the pointed-to objects, each in an allocation of its own exact size.
std::vector<uint64_t> BuildArguments(const std::vector<ArgKind> &Kinds, ArgBytes &Bytes,
                                     std::deque<std::unique_ptr<uint8_t[]>> &Storage) {
  std::vector<uint64_t> Slots;
  for (ArgKind Kind : Kinds) {
    if (Kind == ArgKind::Integer) {
      Slots.push_back(Bytes.Next64());
      continue;
    }
    uint8_t First = Bytes.Next();
    if (First == 0xFF) {
      Slots.push_back(0);
      continue;
    }
    size_t Units = First % 16;  // text length before the terminator
    size_t Size = 0;
    switch (Kind) {
      case ArgKind::AsciiText:
        Size = Units + 1;
        break;
      case ArgKind::WideText:
        Size = (Units + 1) * 2;
        break;
      case ArgKind::Guid:
        Size = sizeof(EFI_GUID);
        break;
      default:
        Size = sizeof(EFI_TIME);
        break;
    }
    Storage.emplace_back(new uint8_t[Size]);
    uint8_t *Object = Storage.back().get();
    for (size_t Index = 0; Index < Size; Index++) Object[Index] = Bytes.Next() | 1;  // no early NUL
    if (Kind == ArgKind::AsciiText) Object[Size - 1] = 0;
    if (Kind == ArgKind::WideText) Object[Size - 1] = Object[Size - 2] = 0;
    Slots.push_back((uint64_t)(uintptr_t)Object);
  }
  Slots.push_back(0);  // a spare slot keeps an empty list addressable
  return Slots;
}

UINTN Print(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, std::vector<uint64_t> &Slots) {
  VA_LIST Marker = reinterpret_cast<VA_LIST>(Slots.data());
  return PrintFormatWorker(Buffer, Size, Flags, Format, Marker);
}

template <typename OutChar>
void CheckOutput(UINTN Flags, const VOID *Format, std::vector<uint64_t> &Slots, UINTN ShortSize) {
  UINTN Count = Print(nullptr, 0, Flags | PRINT_COUNT_ONLY, Format, Slots);

  // The full text, when it is of a size worth holding.
  std::unique_ptr<OutChar[]> Full;
  if (Count < (1u << 16)) {
    Full.reset(new OutChar[Count + 1]);
    UINTN Written = Print(Full.get(), Count + 1, Flags, Format, Slots);
    Check(Written == Count, "written differs from counted");
    Check(Full[Count] == 0, "full text not terminated");
  }

  // A short buffer of exactly ShortSize characters: the leading part, terminated.
  std::unique_ptr<OutChar[]> Short(new OutChar[ShortSize > 0 ? ShortSize : 1]);
  Short[0] = (OutChar)0x5A;
  UINTN Written = Print(Short.get(), ShortSize, Flags, Format, Slots);
  if (ShortSize == 0) {
    Check(Written == 0 && Short[0] == (OutChar)0x5A, "an empty buffer was written");
    return;
  }
  UINTN Expected = Count < ShortSize - 1 ? Count : ShortSize - 1;
  Check(Written == Expected, "truncated length");
  Check(Short[Written] == 0, "truncated text not terminated");
  if (Full)
    Check(std::memcmp(Short.get(), Full.get(), Written * sizeof(OutChar)) == 0, "truncated text differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3) return 0;
  zorn_test::FakeMachine Machine;
  bool WideFormat = (Data[0] & 1) != 0;
  bool WideOutput = (Data[0] & 2) != 0;
  UINTN ShortSize = (Data[1] | Data[2] << 8) % 4096;
  Data += 3;
  Size -= 3;

  // The format in an allocation of its exact size.
  std::unique_ptr<CHAR8[]> AsciiFormat;
  std::unique_ptr<CHAR16[]> Ucs2Format;
  const VOID *Format = nullptr;
  std::vector<ArgKind> Kinds;
  size_t Used = 0;
  if (WideFormat) {
    size_t Units = 0;
    while (2 * Units + 1 < Size && (Data[2 * Units] | Data[2 * Units + 1]) != 0) Units++;
    Ucs2Format.reset(new CHAR16[Units + 1]);
    for (size_t Index = 0; Index < Units; Index++)
      Ucs2Format[Index] = (CHAR16)(Data[2 * Index] | Data[2 * Index + 1] << 8);
    Ucs2Format[Units] = 0;
    Used = 2 * Units + 2 < Size ? 2 * Units + 2 : Size;
    Kinds = ScanFormat(Ucs2Format.get());
    Format = Ucs2Format.get();
  } else {
    size_t Length = strnlen(reinterpret_cast<const char *>(Data), Size);
    AsciiFormat.reset(new CHAR8[Length + 1]);
    std::memcpy(AsciiFormat.get(), Data, Length);
    AsciiFormat[Length] = 0;
    Used = Length + 1 < Size ? Length + 1 : Size;
    Kinds = ScanFormat(AsciiFormat.get());
    Format = AsciiFormat.get();
  }
  ArgBytes Bytes{Data + Used, Size - Used};
  std::deque<std::unique_ptr<uint8_t[]>> Storage;
  std::vector<uint64_t> Slots = BuildArguments(Kinds, Bytes, Storage);

  UINTN Flags = (WideFormat ? PRINT_FORMAT_UCS2 : 0) | (WideOutput ? PRINT_OUTPUT_UCS2 : 0);
  if (WideOutput) {
    CheckOutput<CHAR16>(Flags, Format, Slots, ShortSize);
  } else {
    CheckOutput<CHAR8>(Flags, Format, Slots, ShortSize);
  }
  Check(Machine.Assertions.empty(), "unexpected assertion report");
  return 0;
}
