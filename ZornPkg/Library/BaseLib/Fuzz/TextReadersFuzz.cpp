// Feeds arbitrary text to the string library's readers: decimal and hexadecimal
// numbers, hexadecimal bytes, GUIDs, IPv4 and IPv6 addresses.
//
// Input: byte 0 selects the text form (bit 0 set: the rest is UCS-2, little-endian;
// clear: the rest is ASCII up to its first NUL, widened with AsciiToWideChecked);
// byte 1 is the length given to HexTextToBytes, byte 2 its buffer size. The text lies
// in a buffer of exactly its size plus terminator, so any read past the terminator is
// an ASan report. The readers' results are checked against plain models of their
// grammar; any mismatch aborts.
#include <Library/BaseLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FakeMachine.h"

namespace {

// Aborts so that the fuzzer sees a mismatch as a crash and keeps the input that caused it.
void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "TextReadersFuzz: %s\n", What);
    std::abort();
  }
}

bool IsDigit(CHAR16 C) {
  return C >= u'0' && C <= u'9';
}

// Returns -1 for anything that is not a hexadecimal digit, the terminator included, so loops that
// test for a negative value stop at the end of the text.
int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

const CHAR16 *SkipBlanks(const CHAR16 *S) {
  while (*S == u' ' || *S == u'\t') S++;
  return S;
}

void CheckDecimal(const CHAR16 *Text) {
  CHAR16 *End = nullptr;
  UINTN Value = 0;
  EFI_STATUS Status = DecimalStringToUintnChecked(Text, &End, &Value);
  const CHAR16 *S = SkipBlanks(Text);
  // 128 bits hold MAX_UINTN * 10 + 9 for a 64-bit UINTN, so the overflow can be seen after the
  // step instead of being predicted before it.
  unsigned __int128 Model = 0;
  EFI_STATUS ModelStatus = EFI_SUCCESS;
  while (IsDigit(*S)) {
    Model = Model * 10 + (*S - u'0');
    // On overflow the value saturates and S stays on the digit that did not fit. For
    // 18446744073709551616, one more than the 64-bit maximum, End must point at the final 6.
    if (Model > MAX_UINTN) {
      Model = MAX_UINTN;
      ModelStatus = EFI_UNSUPPORTED;
      break;
    }
    S++;
  }
  Check(Status == ModelStatus, "decimal status");
  Check(Value == (UINTN)Model, "decimal value");
  Check(End == S, "decimal end");
}

void CheckHex(const CHAR16 *Text) {
  UINTN Value = 0;
  EFI_STATUS Status = HexStringToUintnChecked(Text, &Value);
  const CHAR16 *S = SkipBlanks(Text);
  // Remembers whether a zero came before the x. "0x1F" and "00x1F" both read as 31, while "x1F"
  // succeeds with 0.
  bool Zero = false;
  while (*S == u'0') {
    Zero = true;
    S++;
  }
  unsigned __int128 Model = 0;
  EFI_STATUS ModelStatus = EFI_SUCCESS;
  if ((*S == u'x' || *S == u'X') && !Zero) {
    S = u"";  // an "x" first is no prefix: nothing is read
  } else if (*S == u'x' || *S == u'X') {
    S++;
  }
  // The digits may also follow directly after the zeros, so "0012" reads as 0x12. Without any
  // digit the value stays 0 and the status is success.
  for (; HexValue(*S) >= 0; S++) {
    Model = Model * 16 + HexValue(*S);
    if (Model > MAX_UINTN) {
      Model = MAX_UINTN;
      ModelStatus = EFI_UNSUPPORTED;
      break;
    }
  }
  Check(Status == ModelStatus, "hex status");
  Check(Value == (UINTN)Model, "hex value");
}

void CheckHexBytes(const CHAR16 *Text, size_t TextLength, UINTN Length, UINTN BufferSize) {
  // One guard byte lies in front, and the usable bytes end where the allocation ends. A write just
  // before the buffer changes the guard; a write past its end is caught by ASan.
  std::unique_ptr<UINT8[]> Buffer(new UINT8[BufferSize + 1]);
  UINT8 *Bytes = Buffer.get() + 1;  // exactly BufferSize bytes after the guard
  std::memset(Buffer.get(), 0xA5, BufferSize + 1);
  EFI_STATUS Status = HexTextToBytes(Text, Length, Bytes, BufferSize);
  EFI_STATUS Model = EFI_SUCCESS;
  // The order of these tests fixes which error wins: length 3 with no buffer is an invalid
  // parameter, not a short buffer. Only an even length with enough room gets its digits examined.
  if (Length % 2 != 0) {
    Model = EFI_INVALID_PARAMETER;
  } else if (BufferSize < Length / 2) {
    Model = EFI_BUFFER_TOO_SMALL;
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      // The position is compared first, so the model does not read past the text. A length longer
      // than the text is therefore unsupported, just like a bad digit.
      if (Index >= TextLength || HexValue(Text[Index]) < 0) {
        Model = EFI_UNSUPPORTED;
        break;
      }
    }
  }
  Check(Status == Model, "hex bytes status");
  Check(Buffer[0] == 0xA5, "hex bytes wrote before the buffer");
  // Success is checked byte by byte, "4F" giving 4 * 16 + 15 = 79. After any failure the whole
  // buffer must still hold the fill, so a reader that decodes some bytes before meeting a bad
  // digit fails here.
  if (Status == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Length / 2; Index++) {
      Check(Bytes[Index] == HexValue(Text[2 * Index]) * 16 + HexValue(Text[2 * Index + 1]),
            "hex bytes value");
    }
  } else {
    for (UINTN Index = 0; Index < BufferSize; Index++)
      Check(Bytes[Index] == 0xA5, "hex bytes wrote on failure");
  }
}

void CheckGuid(const CHAR16 *Text, size_t TextLength) {
  EFI_GUID Guid;
  std::memset(&Guid, 0x5A, sizeof(Guid));
  EFI_STATUS Status = TextToGuid(Text, &Guid);
  // The first 36 characters decide, in groups of 8, 4, 4, 4 and 12 digits; whatever follows them
  // is ignored.
  bool Model = TextLength >= 36;
  for (size_t Index = 0; Model && Index < 36; Index++) {
    bool Dash = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    Model = Dash ? Text[Index] == u'-' : HexValue(Text[Index]) >= 0;
  }
  // Only success or failure is compared, so the model does not fix which error code a bad text
  // gets.
  Check((Status == EFI_SUCCESS) == Model, "guid status");
  if (Status != EFI_SUCCESS) return;
  char Printed[37];
  std::snprintf(Printed, sizeof(Printed), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  for (size_t Index = 0; Index < 36; Index++) {
    CHAR16 C = Text[Index];
    // The printed form is lower case, so upper-case input is folded before the comparison.
    if (C >= u'A' && C <= u'F') C = C - u'A' + u'a';
    Check(C == (CHAR16)Printed[Index], "guid value");
  }
}

std::vector<CHAR16> Widen(const char *Text) {
  std::vector<CHAR16> Wide;
  // The cast to UINT8 keeps a byte of 0x80 or more from being sign-extended into a different
  // character.
  for (; *Text != 0; Text++) Wide.push_back((CHAR16)(UINT8)*Text);
  Wide.push_back(0);
  return Wide;
}

// No second parser serves as a model here. An accepted address is printed in plain form and read
// again, and must give the same bytes.
void CheckIpv4(const CHAR16 *Text) {
  EFI_IPv4_ADDRESS Address{}, Again{};
  EFI_STATUS Status = TextToIpv4Address(Text, &Address);
  EFI_STATUS Strict = TextToIpv4AddressNoPrefix(Text, &Again);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER, "ipv4 status");
  Check(Strict == EFI_SUCCESS || Strict == EFI_INVALID_PARAMETER, "ipv4 strict status");
  // Without a prefix the two readers agree; the strict one accepts a subset.
  if (Strict == EFI_SUCCESS) Check(Status == EFI_SUCCESS, "ipv4 strict accepted more");
  if (Status != EFI_SUCCESS) return;
  char Printed[16];
  std::snprintf(Printed, sizeof(Printed), "%u.%u.%u.%u", Address.Addr[0], Address.Addr[1], Address.Addr[2],
                Address.Addr[3]);
  std::vector<CHAR16> Wide = Widen(Printed);
  EFI_IPv4_ADDRESS Reread{};
  Check(TextToIpv4AddressNoPrefix(Wide.data(), &Reread) == EFI_SUCCESS, "ipv4 reread status");
  Check(std::memcmp(&Reread, &Address, sizeof(Address)) == 0, "ipv4 reread value");
}

void CheckIpv6(const CHAR16 *Text) {
  EFI_IPv6_ADDRESS Address{};
  EFI_STATUS Status = TextToIpv6Address(Text, &Address);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER, "ipv6 status");
  if (Status != EFI_SUCCESS) return;
  // Eight groups of four digits and seven colons make 39 characters, plus the terminator.
  char Printed[40];
  // Each group joins two bytes, high byte first: 0x20 and 0x01 print as 2001. Zero groups are
  // written out, so the second read checks the value without relying on the "::" short form.
  std::snprintf(Printed, sizeof(Printed), "%x:%x:%x:%x:%x:%x:%x:%x", Address.Addr[0] << 8 | Address.Addr[1],
                Address.Addr[2] << 8 | Address.Addr[3], Address.Addr[4] << 8 | Address.Addr[5],
                Address.Addr[6] << 8 | Address.Addr[7], Address.Addr[8] << 8 | Address.Addr[9],
                Address.Addr[10] << 8 | Address.Addr[11], Address.Addr[12] << 8 | Address.Addr[13],
                Address.Addr[14] << 8 | Address.Addr[15]);
  std::vector<CHAR16> Wide = Widen(Printed);
  EFI_IPv6_ADDRESS Reread{};
  Check(TextToIpv6Address(Wide.data(), &Reread) == EFI_SUCCESS, "ipv6 reread status");
  Check(std::memcmp(&Reread, &Address, sizeof(Address)) == 0, "ipv6 reread value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The three control bytes must be present; an input of exactly three leaves an empty text, which
  // is still tested.
  if (Size < 3) return 0;
  zorn_test::FakeMachine Machine;  // records assertion reports instead of stopping
  bool Ucs2 = (Data[0] & 1) != 0;
  UINTN HexLength = Data[1];
  UINTN HexBufferSize = Data[2];
  Data += 3;
  Size -= 3;

  std::unique_ptr<CHAR16[]> Text;
  size_t Length = 0;
  if (Ucs2) {
    // An odd last byte is dropped, since it cannot form a whole UCS-2 unit.
    Length = Size / 2;
    Text.reset(new CHAR16[Length + 1]);
    for (size_t Index = 0; Index < Length; Index++)
      Text[Index] = (CHAR16)(Data[2 * Index] | Data[2 * Index + 1] << 8);
    Text[Length] = 0;
  } else {
    // The fuzzer's data need not end in a NUL, so the search is bounded by Size and the text is
    // copied to a buffer with its own terminator.
    size_t AsciiLength = strnlen(reinterpret_cast<const char *>(Data), Size);
    std::unique_ptr<CHAR8[]> Ascii(new CHAR8[AsciiLength + 1]);
    std::memcpy(Ascii.get(), Data, AsciiLength);
    Ascii[AsciiLength] = 0;
    Length = AsciiLength;
    Text.reset(new CHAR16[Length + 1]);
    // The size passed counts the terminator, so this is the smallest buffer that fits and the
    // conversion must accept it. The loop below compares the terminator too.
    Check(AsciiToWideChecked(Ascii.get(), Text.get(), Length + 1) == EFI_SUCCESS, "widening refused");
    for (size_t Index = 0; Index <= Length; Index++)
      Check(Text[Index] == (UINT8)Ascii[Index], "widening value");
  }
  // The length as the readers see it: up to the first terminator.
  Length = StrnLenS(Text.get(), Length + 1);

  CheckDecimal(Text.get());
  CheckHex(Text.get());
  // Length and buffer size come from the input independently of the text, so odd lengths, short
  // buffers and lengths past the end of the text all occur.
  CheckHexBytes(Text.get(), Length, HexLength, HexBufferSize);
  CheckGuid(Text.get(), Length);
  CheckIpv4(Text.get());
  CheckIpv6(Text.get());
  // Assertion reports are accepted only when HexTextToBytes was given an odd length or too small a
  // buffer. With valid arguments, bad text must be refused through the status alone.
  Check(Machine.Assertions.empty() || (HexLength % 2) != 0 || HexBufferSize < HexLength / 2,
        "unexpected assertion report");
  return 0;
}
