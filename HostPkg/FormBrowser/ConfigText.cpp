/*
 * Converts between varstore bytes and configuration text, keeping no state between calls.
 * ConfigHeader and ConfigBlocks write their digits through Hex, and blocks can be appended
 * straight to a header because each brings its own leading "&". In the other direction
 * ApplyConfigBlocks parses with Field and Number and changes the caller's block in place, while
 * ConfigBody cuts the header off.
 */
#include "ConfigText.h"

namespace host_form_browser {

namespace {

const char16_t Digits[] = u"0123456789abcdef";

// Writes exactly Count digits and drops higher bits: 0x12345 with Count 4 gives "2345".
void Hex(std::u16string &Out, uint64_t Value, int Count) {
  for (int I = Count - 1; I >= 0; I--) Out += Digits[(Value >> (4 * I)) & 0xF];
}

int DigitValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Reads "Name<hex>" at Pos, up to the next '&' or the end.
bool Field(const std::u16string &Text, size_t &Pos, const std::u16string &Name, std::u16string &Value) {
  // Pos may equal the text length but not exceed it, or compare throws.
  if (Text.compare(Pos, Name.size(), Name) != 0) return false;
  Pos += Name.size();
  size_t End = Text.find(u'&', Pos);
  if (End == std::u16string::npos) End = Text.size();
  Value = Text.substr(Pos, End - Pos);
  Pos = End;
  for (char16_t C : Value) {
    if (DigitValue(C) < 0) return false;
  }
  return !Value.empty();
}

bool Number(const std::u16string &Digits, uint64_t &Value) {
  Value = 0;
  for (char16_t C : Digits) {
    // Stops before a shift would lose a set top digit. Digits must already have passed the check
    // in Field, as DigitValue's -1 is not handled here.
    if (Value >> 60) return false;
    Value = Value << 4 | static_cast<uint64_t>(DigitValue(C));
  }
  return true;
}

}  // namespace

std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const uint8_t *Path,
                            size_t PathSize) {
  std::u16string Out = u"GUID=";
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&Guid);
  for (size_t I = 0; I < sizeof(EFI_GUID); I++) Hex(Out, G[I], 2);
  Out += u"&NAME=";
  for (char16_t C : Name) Hex(Out, C, 4);
  Out += u"&PATH=";
  for (size_t I = 0; I < PathSize; I++) Hex(Out, Path[I], 2);
  return Out;
}

std::u16string ConfigBlocks(const std::vector<uint8_t> &Block,
                            const std::vector<std::pair<size_t, size_t>> &Ranges) {
  std::u16string Out;
  for (auto [Offset, Width] : Ranges) {
    // Comparing with the space left avoids overflow in Offset + Width. In a block of 8, offset 6
    // with width 4 is skipped because only 2 bytes remain.
    if (Width == 0 || Offset > Block.size() || Width > Block.size() - Offset) continue;
    Out += u"&OFFSET=";
    Hex(Out, Offset, 4);
    Out += u"&WIDTH=";
    Hex(Out, Width, 4);
    Out += u"&VALUE=";
    // Bytes 34 12 come out as "1234".
    for (size_t I = Width; I-- > 0;) Hex(Out, Block[Offset + I], 2);
  }
  return Out;
}

void ApplyConfigBlocks(const std::u16string &Text, std::vector<uint8_t> &Block) {
  size_t Pos = Text.find(u"OFFSET=");
  while (Pos != std::u16string::npos && Pos < Text.size()) {
    std::u16string OffsetText, WidthText, ValueText;
    uint64_t Offset = 0, Width = 0;
    size_t Start = Pos;
    bool Ok = Field(Text, Pos, u"OFFSET=", OffsetText) && Pos < Text.size() && Text[Pos++] == u'&' &&
              Field(Text, Pos, u"WIDTH=", WidthText) && Pos < Text.size() && Text[Pos++] == u'&' &&
              Field(Text, Pos, u"VALUE=", ValueText) && Number(OffsetText, Offset) &&
              Number(WidthText, Width);
    // A value shorter than the width is accepted and a longer one is refused.
    if (Ok && Width != 0 && Offset <= Block.size() && Width <= Block.size() - Offset &&
        ValueText.size() <= 2 * Width) {
      for (uint64_t I = 0; I < Width; I++) {
        // Digits are taken from the end in pairs, with zero for missing ones: "123" at width 2
        // stores 23 01.
        size_t D = ValueText.size();
        int Lo = 2 * I < D ? DigitValue(ValueText[D - 1 - 2 * I]) : 0;
        int Hi = 2 * I + 1 < D ? DigitValue(ValueText[D - 2 - 2 * I]) : 0;
        Block[Offset + I] = static_cast<uint8_t>(Hi << 4 | Lo);
      }
    }
    // Searching from just behind this triple's start finds the next one even when parsing stopped
    // midway.
    Pos = Text.find(u"OFFSET=", Start + 1);
  }
}

std::u16string ConfigBody(const std::u16string &Text) {
  if (Text.rfind(u"OFFSET=", 0) == 0) return u"&" + Text;
  size_t At = Text.find(u"&OFFSET=");
  // Text without any block gives an empty string.
  return At == std::u16string::npos ? std::u16string() : Text.substr(At);
}

}  // namespace host_form_browser
