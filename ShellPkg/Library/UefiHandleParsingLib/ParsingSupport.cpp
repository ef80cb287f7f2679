// Text formatting and other small helpers the handle-parsing routines share.
#include "ParsingSupport.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePathToText.h>

namespace hp {

UINTN TextLength(CONST CHAR16 *Text) {
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0) Length++;
  return Length;
}

UINTN AsciiTextLength(CONST CHAR8 *Text) {
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0) Length++;
  return Length;
}

CHAR16 *TextCopy(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR16 *>(PoolAllocateCopy((TextLength(Text) + 1) * sizeof(CHAR16), Text));
}

CHAR8 *AsciiTextCopy(CONST CHAR8 *Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR8 *>(PoolAllocateCopy(AsciiTextLength(Text) + 1, Text));
}

static CHAR16 FoldCase(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') ? static_cast<CHAR16>(C - u'A' + u'a') : C;
}

BOOLEAN TextEqualNoCase(CONST CHAR16 *First, CONST CHAR16 *Second) {
  if (First == nullptr || Second == nullptr) return FALSE;
  while (*First != 0 && FoldCase(*First) == FoldCase(*Second)) {
    First++;
    Second++;
  }
  return FoldCase(*First) == FoldCase(*Second);
}

namespace {

// Output sink that counts every character and stores those that fit.
struct Sink {
  CHAR16 *Buffer;
  UINTN Capacity;
  UINTN Count;
  VOID Put(CHAR16 C) {
    if (Buffer != nullptr && Count + 1 < Capacity) Buffer[Count] = C;
    Count++;
  }
  VOID Repeat(CHAR16 C, INTN Times) {
    for (INTN I = 0; I < Times; I++) Put(C);
  }
};

CONST CHAR8 *StatusName(EFI_STATUS Status) {
  static CONST CHAR8 *CONST Warnings[] = {"Success",
                                          "Warning Unknown Glyph",
                                          "Warning Delete Failure",
                                          "Warning Write Failure",
                                          "Warning Buffer Too Small",
                                          "Warning Stale Data"};
  static CONST CHAR8 *CONST Errors[] = {nullptr,
                                        "Load Error",
                                        "Invalid Parameter",
                                        "Unsupported",
                                        "Bad Buffer Size",
                                        "Buffer Too Small",
                                        "Not Ready",
                                        "Device Error",
                                        "Write Protected",
                                        "Out of Resources",
                                        "Volume Corrupt",
                                        "Volume Full",
                                        "No Media",
                                        "Media changed",
                                        "Not Found",
                                        "Access Denied",
                                        "No Response",
                                        "No mapping",
                                        "Time out",
                                        "Not started",
                                        "Already started",
                                        "Aborted",
                                        "ICMP Error",
                                        "TFTP Error",
                                        "Protocol Error",
                                        "Incompatible Version",
                                        "Security Violation",
                                        "CRC Error",
                                        "End of Media",
                                        nullptr,
                                        nullptr,
                                        "End of File",
                                        "Invalid Language",
                                        "Compromised Data",
                                        nullptr,
                                        "HTTP Error"};
  if (!EFI_ERROR(Status)) return Status < ARRAY_SIZE(Warnings) ? Warnings[Status] : nullptr;
  UINTN Code = Status & ~MAX_BIT;
  return Code < ARRAY_SIZE(Errors) ? Errors[Code] : nullptr;
}

// Writes the digits of Value (radix 10 or 16) reversed into Digits; returns their count.
UINTN Digits(CHAR8 *Out, UINT64 Value, UINTN Radix, BOOLEAN Comma) {
  UINTN N = 0, Group = 0;
  do {
    if (Comma && Group == 3) {
      Out[N++] = ',';
      Group = 0;
    }
    Out[N++] = "0123456789ABCDEF"[Value % Radix];
    Value /= Radix;
    Group++;
  } while (Value != 0);
  return N;
}

}  // namespace

UINTN FormatList(CHAR16 *Buffer, UINTN Capacity, CONST CHAR16 *Format, VA_LIST Marker) {
  Sink Out{Buffer, Capacity, 0};
  for (CONST CHAR16 *F = Format; F != nullptr && *F != 0; F++) {
    if (*F != u'%') {
      if (*F == u'\n' && (F == Format || F[-1] != u'\r')) Out.Put(u'\r');
      Out.Put(*F);
      continue;
    }
    BOOLEAN Left = FALSE, Plus = FALSE, Space = FALSE, Comma = FALSE, Zero = FALSE, Long = FALSE;
    BOOLEAN HavePrecision = FALSE;
    INTN Width = 0, Precision = 1;
    for (F++;; F++) {
      if (*F == u'-')
        Left = TRUE;
      else if (*F == u'+')
        Plus = TRUE;
      else if (*F == u' ')
        Space = TRUE;
      else if (*F == u',')
        Comma = TRUE;
      else if (*F == u'0' && !HavePrecision)
        Zero = TRUE;
      else if (*F == u'L' || *F == u'l')
        Long = TRUE;
      else if (*F == u'.') {
        HavePrecision = TRUE;
        Precision = 0;
      } else if (*F == u'*') {
        INTN V = static_cast<INTN>(VA_ARG(Marker, UINTN));
        if (HavePrecision)
          Precision = V;
        else
          Width = V;
      } else if (*F >= u'1' && *F <= u'9') {
        INTN V = 0;
        while (*F >= u'0' && *F <= u'9') V = V * 10 + (*F++ - u'0');
        F--;
        if (HavePrecision)
          Precision = V;
        else
          Width = V;
      } else if (*F == u'0') {
        // A "0" after "." belongs to the precision digits.
      } else {
        break;
      }
    }
    if (*F == 0) {
      Out.Repeat(u' ', Width);
      break;
    }
    CHAR8 Number[40];
    CHAR16 Small[64];
    UINTN SmallLength = 0;
    CONST CHAR16 *WideText = nullptr;
    CONST CHAR8 *AsciiText = nullptr;
    UINTN TextLen = 0;
    switch (*F) {
      case u'd':
      case u'u':
      case u'x':
      case u'X':
      case u'p': {
        BOOLEAN Hex = (*F == u'x' || *F == u'X' || *F == u'p');
        UINT64 Value;
        if (*F == u'p') {
          Value = reinterpret_cast<UINT64>(VA_ARG(Marker, VOID *));
          Long = TRUE;
          Zero = TRUE;
          if (Width == 0) Width = 16;
        } else {
          Value = VA_ARG(Marker, UINT64);
        }
        CHAR8 Sign = 0;
        if (!Long) Value &= 0xFFFFFFFFull;
        if (*F == u'd') {
          INT64 Signed = Long ? static_cast<INT64>(Value) : static_cast<INT64>(static_cast<INT32>(Value));
          if (Signed < 0) {
            Sign = '-';
            Value = static_cast<UINT64>(0) - static_cast<UINT64>(Signed);
          } else if (Plus) {
            Sign = '+';
          } else if (Space) {
            Sign = ' ';
          }
        }
        if (*F == u'X') Zero = TRUE;
        if (Comma && !Hex) {
          Zero = FALSE;
          Precision = 1;
        }
        UINTN N = Digits(Number, Value, Hex ? 16 : 10, Comma && !Hex);
        INTN Pad = static_cast<INTN>(HavePrecision && Precision > static_cast<INTN>(N) ? Precision : N);
        INTN Total = Pad + (Sign != 0 ? 1 : 0);
        if (!Left && !Zero) Out.Repeat(u' ', Width - Total);
        if (Sign != 0) Out.Put(static_cast<CHAR16>(Sign));
        if (!Left && Zero) Out.Repeat(u'0', Width - Total);
        Out.Repeat(u'0', Pad - static_cast<INTN>(N));
        while (N > 0) Out.Put(static_cast<CHAR16>(Number[--N]));
        if (Left) Out.Repeat(u' ', Width - Total);
        continue;
      }
      case u'a':
        AsciiText = VA_ARG(Marker, CONST CHAR8 *);
        if (AsciiText == nullptr) AsciiText = "<null string>";
        TextLen = AsciiTextLength(AsciiText);
        break;
      case u's':
      case u'S':
        WideText = VA_ARG(Marker, CONST CHAR16 *);
        if (WideText == nullptr) WideText = u"<null string>";
        TextLen = TextLength(WideText);
        break;
      case u'c':
        Small[0] = static_cast<CHAR16>(VA_ARG(Marker, UINTN) & 0xFFFF);
        SmallLength = 1;
        break;
      case u'g': {
        CONST EFI_GUID *G = VA_ARG(Marker, CONST EFI_GUID *);
        if (G == nullptr) {
          AsciiText = "<null guid>";
          TextLen = AsciiTextLength(AsciiText);
          break;
        }
        SmallLength =
            FormatInto(Small, ARRAY_SIZE(Small), u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                       G->Data1, G->Data2, G->Data3, G->Data4[0], G->Data4[1], G->Data4[2], G->Data4[3],
                       G->Data4[4], G->Data4[5], G->Data4[6], G->Data4[7]);
        break;
      }
      case u'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        AsciiText = StatusName(Status);
        if (AsciiText != nullptr) {
          TextLen = AsciiTextLength(AsciiText);
        } else {
          SmallLength = FormatInto(Small, ARRAY_SIZE(Small), u"%08X", static_cast<UINT32>(Status));
        }
        break;
      }
      default:
        Small[0] = *F;
        SmallLength = 1;
        break;
    }
    if (WideText == nullptr && AsciiText == nullptr) {
      WideText = Small;
      TextLen = SmallLength;
    }
    if (HavePrecision && static_cast<INTN>(TextLen) > Precision) TextLen = static_cast<UINTN>(Precision);
    if (!Left) Out.Repeat(u' ', Width - static_cast<INTN>(TextLen));
    for (UINTN I = 0; I < TextLen; I++) {
      Out.Put(WideText != nullptr ? WideText[I] : static_cast<CHAR16>(static_cast<UINT8>(AsciiText[I])));
    }
    if (Left) Out.Repeat(u' ', Width - static_cast<INTN>(TextLen));
  }
  if (Buffer != nullptr && Capacity > 0) Buffer[Out.Count < Capacity ? Out.Count : Capacity - 1] = 0;
  return Out.Count;
}

UINTN EFIAPI FormatInto(CHAR16 *Buffer, UINTN Capacity, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = FormatList(Buffer, Capacity, Format, Marker);
  VA_END(Marker);
  return Count;
}

CHAR16 *AppendFormatList(CONST CHAR16 *Old, CONST CHAR16 *Format, VA_LIST Marker) {
  VA_LIST Copy;
  VA_COPY(Copy, Marker);
  UINTN Count = FormatList(nullptr, 0, Format, Copy);
  VA_END(Copy);
  UINTN OldLength = TextLength(Old);
  CHAR16 *Result = static_cast<CHAR16 *>(PoolAlloc((OldLength + Count + 1) * sizeof(CHAR16)));
  if (Result == nullptr) return nullptr;
  if (OldLength != 0) MemCopy(Result, Old, OldLength * sizeof(CHAR16));
  FormatList(Result + OldLength, Count + 1, Format, Marker);
  return Result;
}

CHAR16 *EFIAPI AppendFormat(CONST CHAR16 *Old, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Result = AppendFormatList(Old, Format, Marker);
  VA_END(Marker);
  return Result;
}

// The first tag of the ";"-list Supported that begins with the Length characters of
// Language (case matters), or null.
static CONST CHAR8 *FindLanguage(CONST CHAR8 *Supported, CONST CHAR8 *Language, UINTN Length) {
  for (CONST CHAR8 *P = Supported; P != nullptr && *P != 0;) {
    UINTN N = 0;
    while (P[N] != 0 && P[N] != ';') N++;
    if (N >= Length) {
      UINTN I = 0;
      while (I < Length && P[I] == Language[I]) I++;
      if (I == Length) return P;
    }
    P += N;
    if (*P == ';') P++;
  }
  return nullptr;
}

CHAR8 *PickBestLanguageRfc4646(CONST CHAR8 *Supported, CONST CHAR8 *CONST *Candidates, UINTN Count) {
  if (Supported == nullptr) return nullptr;
  for (UINTN C = 0; C < Count; C++) {
    CONST CHAR8 *Language = Candidates[C];
    if (Language == nullptr) continue;
    // A list of languages stands for its first tag.
    UINTN Length = 0;
    while (Language[Length] != 0 && Language[Length] != ';') Length++;
    while (Length > 0) {
      CONST CHAR8 *Match = FindLanguage(Supported, Language, Length);
      if (Match != nullptr) {
        UINTN N = 0;
        while (Match[N] != 0 && Match[N] != ';') N++;
        CHAR8 *Result = static_cast<CHAR8 *>(PoolAllocZeroed(N + 1));
        if (Result != nullptr) MemCopy(Result, Match, N);
        return Result;
      }
      while (Length > 0 && Language[Length - 1] != '-') Length--;
      if (Length > 0) Length--;
    }
  }
  return nullptr;
}

VOID *ReadGlobalVariable(CONST CHAR16 *Name, UINTN *Size) {
  if (gRT == nullptr || gRT->GetVariable == nullptr) return nullptr;
  UINTN DataSize = 0;
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  UINT8 *Data = static_cast<UINT8 *>(PoolAllocZeroed(DataSize + 2));
  if (Data == nullptr) return nullptr;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return nullptr;
  }
  if (Size != nullptr) *Size = DataSize;
  return Data;
}

CHAR16 *DevicePathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || gBS == nullptr || gBS->LocateProtocol == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&ToText))) ||
      ToText == nullptr) {
    return nullptr;
  }
  return ToText->ConvertDevicePathToText(Path, TRUE, TRUE);
}

CONST EFI_GUID *FvFileNameOfNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_PIWG_FW_FILE_DP) {
    return nullptr;
  }
  return &reinterpret_cast<CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Node)->FvFileName;
}

VOID *GetInterface(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (Handle == nullptr || gBS == nullptr || gBS->OpenProtocol == nullptr) return nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, &Interface, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return Interface;
}

}  // namespace hp
