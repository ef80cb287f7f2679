// The opcode creators: each fills a template of its opcode and appends it.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>

#include "HiiAssert.h"

namespace {

// The width in bytes of a numeric or one-of value, from the flags' low two bits.
constexpr UINTN RangeWidth(UINT8 Flags) {
  // Flags 0x11 keep only their low bits 01, giving 1 << 1 = 2 bytes. The display-format bits above
  // play no part, so the result is 1, 2, 4 or 8.
  return UINTN(1) << (Flags & EFI_IFR_NUMERIC_SIZE);
}

// Widths of the one-of option value types 0 to 7.
constexpr UINT8 OptionValueWidth[] = {1, 2, 4, 8, 1, 3, 4, 2};

// The opcode header is left alone here: HiiOpAppendExt writes the type and length into it when the
// template is appended. Creators of questions without storage pass 0 for both the store id and the
// offset.
VOID FillQuestion(EFI_IFR_QUESTION_HEADER *Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                  EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, UINT8 Flags) {
  Question->Header.Prompt = Prompt;
  Question->Header.Help = Help;
  Question->QuestionId = QuestionId;
  Question->VarStoreId = VarStoreId;
  Question->VarStoreInfo.VarOffset = VarOffset;
  Question->Flags = Flags;
}

// Writes minimum, maximum and step, Width bytes each, little-endian.
VOID FillRange(UINT8 *At, UINTN Width, UINT64 Minimum, UINT64 Maximum, UINT64 Step) {
  UINT64 Values[3] = {Minimum, Maximum, Step};
  for (UINTN Index = 0; Index < 3; Index++) {
    for (UINTN Byte = 0; Byte < Width; Byte++) {
      // Width 2 with minimum 0, maximum 0xFFFF and step 0 gives 00 00 FF FF 00 00. Bytes of a
      // value above Width are dropped without notice, so the caller must pass values that fit.
      At[Index * Width + Byte] = static_cast<UINT8>(Values[Index] >> (8 * Byte));
    }
  }
}

}  // namespace

extern "C" {

// The returned pointer leads into the buffer's current allocation, so it holds only until a later
// append makes the buffer grow.
UINT8 *EFIAPI CreateFormGotoOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                                   EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  EFI_IFR_REF OpCode;
  // The whole structure is copied into the buffer, so it is cleared first: a byte that no
  // assignment below reaches is then zero and not stack content.
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  OpCode.FormId = FormId;
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_REF_OP, sizeof(OpCode));
}

UINT8 *EFIAPI CreateFormSetGotoOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                                      EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId,
                                      EFI_QUESTION_ID RefQuestionId, CONST EFI_GUID *FormSetGuid,
                                      EFI_STRING_ID DevicePath) {
  ASSERT_NOT_NULL(FormSetGuid);
  if (FormSetGuid == NULL) {
    return NULL;
  }
  // The longest goto layout is filled in either case. EFI_IFR_REF3 is its leading part, so passing
  // the smaller size at the append drops exactly DevicePath: 33 bytes instead of 35.
  EFI_IFR_REF4 OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  OpCode.FormId = FormId;
  // This is the question to land on in the target form. The question id inside the header, set by
  // FillQuestion, is the goto's own.
  OpCode.QuestionId = RefQuestionId;
  MemCopy(&OpCode.FormSetId, FormSetGuid, sizeof(EFI_GUID));
  OpCode.DevicePath = DevicePath;
  // Without a device path the goto is the shorter kind, which has no such field.
  UINTN Size = DevicePath != 0 ? sizeof(EFI_IFR_REF4) : sizeof(EFI_IFR_REF3);
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_REF_OP, Size);
}

UINT8 *EFIAPI CreateCheckBoxOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                   EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                   EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckBoxFlags) {
  EFI_IFR_CHECKBOX OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  // The checkbox has a flags byte of its own, apart from the question flags in the header.
  OpCode.Flags = CheckBoxFlags;
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_CHECKBOX_OP, sizeof(OpCode));
}

UINT8 *EFIAPI CreateSubtitleOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                   UINT8 Flags, UINT8 Scope) {
  EFI_IFR_SUBTITLE OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  OpCode.Statement.Prompt = Prompt;
  OpCode.Statement.Help = Help;
  OpCode.Flags = Flags;
  // Only the low bit of Scope counts and ends up as the top bit of the length byte. With Scope 1
  // the statements appended next nest under the subtitle, and the caller must close it with
  // CreateEndOpCode.
  return HiiOpAppendExt(OpCodeHandle, &OpCode, EFI_IFR_SUBTITLE_OP, sizeof(OpCode), 0, Scope);
}

UINT8 *EFIAPI CreateActionOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                 EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                                 EFI_STRING_ID QuestionConfig) {
  EFI_IFR_ACTION OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  OpCode.QuestionConfig = QuestionConfig;
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_ACTION_OP, sizeof(OpCode));
}

// Appends the one-of with its scope bit set, a copy of the options, and the end opcode that closes
// the scope. The options buffer is only read and stays the caller's to release. An empty one is
// accepted, as a reservation of zero bytes still returns a pointer.
UINT8 *EFIAPI CreateOneOfOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 OneOfFlags,
                                HiiOpCodeBuffer *OptionsOpCodeHandle) {
  ASSERT_NOT_NULL(OptionsOpCodeHandle);
  // OpCodeHandle is tested here too, because its Position is read below before any append could
  // refuse a null handle.
  if (OptionsOpCodeHandle == NULL || OpCodeHandle == NULL) {
    return NULL;
  }
  EFI_IFR_ONE_OF OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  OpCode.Flags = OneOfFlags;
  // Minimum, maximum and step stay zero from the clear, but their room still counts: 14 + 3 * 1 =
  // 17 bytes at width 1, 14 + 3 * 8 = 38 at width 8.
  UINTN Size = OFFSET_OF(EFI_IFR_ONE_OF, data) + 3 * RangeWidth(OneOfFlags);
  // The three appends go in together or not at all; the one-of is found again by its
  // position, since the later appends may move the buffer.
  UINTN Start = OpCodeHandle->Position;
  if (HiiOpAppendExt(OpCodeHandle, &OpCode, EFI_IFR_ONE_OF_OP, Size, 0, 1) == NULL ||
      HiiOpAppendRaw(OpCodeHandle, OptionsOpCodeHandle) == NULL || CreateEndOpCode(OpCodeHandle) == NULL) {
    // Moving the position back discards whatever was appended so far. A buffer that has already
    // grown keeps its new size.
    OpCodeHandle->Position = Start;
    return NULL;
  }
  return OpCodeHandle->Buffer + Start;
}

UINT8 *EFIAPI CreateOneOfOptionOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_STRING_ID StringId, UINT8 Flags,
                                      UINT8 Type, UINT64 Value) {
  ASSERT(Type < sizeof(OptionValueWidth));
  // Type indexes OptionValueWidth below, so it has to be bounded even where the assertion does not
  // stop execution.
  if (Type >= sizeof(OptionValueWidth)) {
    return NULL;
  }
  EFI_IFR_ONE_OF_OPTION OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  OpCode.Option = StringId;
  OpCode.Flags = Flags;
  OpCode.Type = Type;
  UINT8 *ValueBytes = reinterpret_cast<UINT8 *>(&OpCode.Value);
  // The value goes in low byte first and only as wide as its type: type 5 takes three bytes, so
  // 0x3B1E0C becomes 0C 1E 3B.
  for (UINTN Byte = 0; Byte < OptionValueWidth[Type]; Byte++) {
    ValueBytes[Byte] = static_cast<UINT8>(Value >> (8 * Byte));
  }
  // The opcode ends right after the value's bytes instead of carrying the full union: 6 + 1 = 7
  // bytes for type 0, 6 + 8 = 14 for type 3.
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_ONE_OF_OPTION_OP,
                     OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + OptionValueWidth[Type]);
}

UINT8 *EFIAPI CreateEndOpCode(HiiOpCodeBuffer *OpCodeHandle) {
  // No clearing is needed: the end opcode is nothing but its two-byte header, and HiiOpAppendExt
  // writes both bytes.
  EFI_IFR_END OpCode;
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_END_OP, sizeof(OpCode));
}

// Appends 2 + 16 + 3 = 21 bytes but writes only the first 18. The caller must set the last three
// through the returned pointer before the buffer is used.
UINT8 *EFIAPI HiiOpExtensionGuid(HiiOpCodeBuffer *OpCodeHandle) {
  EFI_IFR_GUID OpCode;
  MemCopy(&OpCode.Guid, &gIfrExtensionGuid, sizeof(EFI_GUID));
  // The three bytes behind the GUID are reserved for the caller's extend code and data.
  return HiiOpAppendExt(OpCodeHandle, &OpCode, EFI_IFR_GUID_OP, sizeof(OpCode), 3, 0);
}

UINT8 *EFIAPI IfrGuidLabelOpCode(HiiOpCodeBuffer *OpCodeHandle, UINT16 LabelNumber) {
  UINT8 *Label = HiiOpExtensionGuid(OpCodeHandle);
  if (Label == NULL) {
    return NULL;
  }
  Label[OFFSET_OF(EFI_IFR_GUID_LABEL, ExtendOpCode)] = EFI_IFR_EXTEND_OP_LABEL;
  // The number sits at offset 19, behind the header, the GUID and the extend code, so its address
  // may be odd and a plain 16-bit store will not do. Label 0x102 ends in the bytes 02 01.
  StoreU16Unaligned(reinterpret_cast<UINT16 *>(Label + OFFSET_OF(EFI_IFR_GUID_LABEL, Number)), LabelNumber);
  return Label;
}

UINT8 *EFIAPI CreateStringOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                 EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                 EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 StringFlags, UINT8 MinSize,
                                 UINT8 MaxSize) {
  EFI_IFR_STRING OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  // Both limits are single bytes in the opcode, so a string question can ask for 255 characters at
  // most.
  OpCode.MinSize = MinSize;
  OpCode.MaxSize = MaxSize;
  OpCode.Flags = StringFlags;
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_STRING_OP, sizeof(OpCode));
}

UINT8 *EFIAPI CreateNumericOpCode(HiiOpCodeBuffer *OpCodeHandle, EFI_QUESTION_ID QuestionId,
                                  EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                                  EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 NumericFlags, UINT64 Minimum,
                                  UINT64 Maximum, UINT64 Step) {
  EFI_IFR_NUMERIC OpCode;
  MemClear(&OpCode, sizeof(OpCode));
  FillQuestion(&OpCode.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  OpCode.Flags = NumericFlags;
  UINTN Width = RangeWidth(NumericFlags);
  // The three values are packed at the chosen width from the start of the union, and the append
  // below cuts the opcode behind them. Sixteen-bit values give 14 + 3 * 2 = 20 bytes. Whether
  // minimum and maximum are in order is not checked.
  FillRange(reinterpret_cast<UINT8 *>(&OpCode.data), Width, Minimum, Maximum, Step);
  return HiiOpAppend(OpCodeHandle, &OpCode, EFI_IFR_NUMERIC_OP, OFFSET_OF(EFI_IFR_NUMERIC, data) + 3 * Width);
}

}  // extern "C"
