// The selection pop-up of a one-of (choose an option) and of an ordered list (put the
// options in order with '+' and '-'): a box of the option texts centred in the
// statement area, scrolled by one line when the highlight leaves it.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "QuestionInput.h"
#include "Vintrel.h"

namespace {

// Runs the choice for one question from the first drawing to the value handed back. SelectionPopup
// counts the options, sizes the box from gLayout, then draws and reads one key at a time until
// ENTER or ESC. An ordered list keeps its working order in the statement's own option list:
// FollowArray arranges the links after the stored array, '+' and '-' swap them, and ENTER writes
// them into a new array. The stored array is not written here, so ESC can rebuild the old order
// from it.
constexpr UINTN HighlightAttribute = 0x3F;  // white on cyan
constexpr CHAR16 UpMark = 0x25B2;
constexpr CHAR16 DownMark = 0x25BC;

QuestionOption *OptionAt(LIST_ENTRY *Link) {
  return BASE_CR(Link, QuestionOption, Link);
}

UINT8 OptionType(const QuestionOption *Option) {
  return reinterpret_cast<CONST UINT8 *>(Option->OptionOpCode)[5];
}

// Reads the value after the 6 leading opcode bytes, lowest byte first: the bytes 34 12 of a 16-bit
// option give 0x1234. The opcode's length bounds the read, so a short opcode leaves the upper
// bytes 0.
UINT64 OptionNumber(const QuestionOption *Option) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Option->OptionOpCode);
  UINTN Length = Option->OptionOpCode->Header.Length > 6 ? Option->OptionOpCode->Header.Length - 6u : 0;
  UINTN Width = TypeWidth(Op[5]);
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width && I < Length; I++) Value |= (UINT64)Op[6 + I] << (8 * I);
  return Value;
}

// The option whose number is Value, from the list's head.
QuestionOption *OptionOfNumber(LIST_ENTRY *Options, UINT64 Value) {
  for (LIST_ENTRY *Link = Options->ForwardLink; Link != Options; Link = Link->ForwardLink)
    if (OptionNumber(OptionAt(Link)) == Value) return OptionAt(Link);
  return NULL;
}

// The option must leave its old place before it is linked again, or the list would be corrupted.
VOID MoveToHead(LIST_ENTRY *Options, QuestionOption *Option) {
  ListUnlink(&Option->Link);
  ListPrepend(Options, &Option->Link);
}

// The maximum containers of an ordered list and the elements its bytes hold.
UINTN ArrayCapacity(const FormDisplayStatement *S, UINT8 Type) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(S->OpCode);
  UINTN Capacity = S->Value.Data != NULL ? S->Value.DataSize / TypeWidth(Type) : 0;
  // The smaller limit wins, and a maximum of 0 sets none: 8 bytes of 16-bit elements hold 4, and a
  // maximum of 3 lowers that to 3.
  if (S->OpCode->Length > 13 && Op[13] != 0 && Op[13] < Capacity) Capacity = Op[13];
  return Capacity;
}

// Puts the options in the order of the array (an element without option stops it).
// FALSE when an element has no option.
BOOLEAN FollowArray(FormDisplayStatement *S, UINT8 Type, UINTN Count) {
  // Walks backwards because each option goes to the head: for 3, 1, 2 the moves are 2, 1, 3 and
  // the list then starts 3, 1, 2. On FALSE the options of the later elements have already moved.
  for (UINTN I = Count; I-- > 0;) {
    QuestionOption *Option = OptionOfNumber(&S->Options, GetArrayValue(S->Value.Data, Type, I));
    if (Option == NULL) return FALSE;
    MoveToHead(&S->Options, Option);
  }
  return TRUE;
}

// Screen cells of the box. Top and Bottom are the border rows, Start is the left border, and End
// lies one past the right border at Start + Width + 1.
struct PopupView {
  UINTN Start;
  UINTN End;
  UINTN Top;
  UINTN Bottom;
  UINTN Width;  // PopUpWidth
  UINTN Lines;  // option lines shown
  UINTN First;  // index of the first option shown
};

VOID DrawPopup(const PopupView &V, FormDisplayStatement *S, UINTN Count, UINTN Current,
               EFI_HII_HANDLE Handle) {
  gST->ConOut->SetAttribute(gST->ConOut, DIALOG_ATTRIBUTE);
  UINTN Right = V.Start + V.Width + 1;
  BlankRows(V.Start, Right + 1, V.Top, V.Bottom, DIALOG_ATTRIBUTE);
  UINTN Middle = (V.Start + V.End) / 2 + 1;
  for (UINTN Column = V.Start; Column <= Right; Column++) {
    CHAR16 TopChar = Column == V.Start ? BOXDRAW_DOWN_RIGHT
                     : Column == Right ? BOXDRAW_DOWN_LEFT
                                       : BOXDRAW_HORIZONTAL;
    CHAR16 BottomChar = Column == V.Start ? BOXDRAW_UP_RIGHT
                        : Column == Right ? BOXDRAW_UP_LEFT
                                          : BOXDRAW_HORIZONTAL;
    // An arrow replaces the border in the middle column while options lie hidden beyond that edge.
    if (Column == Middle && V.First > 0) TopChar = UpMark;
    if (Column == Middle && V.First + V.Lines < Count) BottomChar = DownMark;
    PutChar(Column, V.Top, TopChar);
    PutChar(Column, V.Bottom, BottomChar);
  }
  for (UINTN Row = V.Top + 1; Row < V.Bottom; Row++) {
    PutChar(V.Start, Row, BOXDRAW_VERTICAL);
    PutChar(Right, Row, BOXDRAW_VERTICAL);
  }
  UINTN Index = 0;
  UINTN Row = V.Top + 1;
  // The bottom border ends the loop, which also keeps the options of an ordered list past Count
  // off the screen.
  for (LIST_ENTRY *Link = S->Options.ForwardLink; Link != &S->Options && Row < V.Bottom;
       Link = Link->ForwardLink, Index++) {
    if (Index < V.First) continue;
    zorn::PoolString Text(FetchText(OptionAt(Link)->OptionOpCode->Option, Handle));
    CONST CHAR16 *Shown = Text ? Text.get() : u"!";
    gST->ConOut->SetAttribute(gST->ConOut, Index == Current ? HighlightAttribute : DIALOG_ATTRIBUTE);
    UINTN Length = StrLen(Shown);
    // Text starts one blank after the border, which leaves Width - 1 columns. With Width 78, a
    // text of 78 characters is cut to 73 and three dots, and one blank stays before the right
    // border.
    if (V.Width > 1 && Length > V.Width - 1) {
      UINTN Keep = V.Width > 5 ? V.Width - 5 : 0;
      UINTN Column = V.Start + 2;
      for (UINTN I = 0; I < Keep; I++) PutChar(Column++, Row, Shown[I]);
      PutText(Column, Row, u"...");
    } else {
      PutText(V.Start + 2, Row, Shown);
    }
    Row++;
  }
}

// Swaps the option at Index with the one after it.
VOID SwapWithNext(LIST_ENTRY *Options, UINTN Index) {
  LIST_ENTRY *Link = Options->ForwardLink;
  for (UINTN I = 0; I < Index && Link != Options; I++) Link = Link->ForwardLink;
  if (Link == Options || Link->ForwardLink == Options) return;
  LIST_ENTRY *Next = Link->ForwardLink;
  ListUnlink(Link);
  // Linking behind Next uses that node as if it were the list head, so Link lands directly after
  // it.
  ListPrepend(Next, Link);
}

}  // namespace

// Types without a case here count as one byte, so the result is never 0 and can be used as a
// divisor.
UINTN TypeWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 1;
  }
}

// The caller must keep Index inside the array, as only the type is checked. In the bytes 01 00 02
// 00, element 1 of a 16-bit array is 2.
UINT64 GetArrayValue(CONST UINT8 *Array, UINT8 Type, UINTN Index) {
  if (Type > EFI_IFR_TYPE_NUM_SIZE_64) return 0;
  UINTN Width = TypeWidth(Type);
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width; I++) Value |= (UINT64)Array[Index * Width + I] << (8 * I);
  return Value;
}

// Bytes of Value above the element's width are dropped: 0x1234 stored as an 8-bit element becomes
// 0x34.
VOID SetArrayValue(UINT8 *Array, UINT8 Type, UINTN Index, UINT64 Value) {
  if (Type > EFI_IFR_TYPE_NUM_SIZE_64) return;
  UINTN Width = TypeWidth(Type);
  for (UINTN I = 0; I < Width; I++) Array[Index * Width + I] = (UINT8)(Value >> (8 * I));
}

VOID CopyTypedValue(VOID *Destination, CONST VOID *Source, UINT8 Type) {
  MemCopy(Destination, Source, TypeWidth(Type));
}

// EFI_SUCCESS means that NewValue holds a changed value. EFI_DEVICE_ERROR means that nothing
// changes, after ESC or when ENTER confirms the present value. EFI_UNSUPPORTED covers an empty
// list, an unusable type or array, and too small a screen area.
EFI_STATUS SelectionPopup(MenuOption *Option, FormDisplayUserInput *UserInput) {
  FormDisplayStatement *S = Option->Statement;
  LIST_ENTRY *Options = &S->Options;
  if (Options->ForwardLink == Options) return EFI_UNSUPPORTED;
  BOOLEAN Ordered = S->OpCode->OpCode == EFI_IFR_ORDERED_LIST_OP;
  UINT8 Type = OptionType(OptionAt(Options->ForwardLink));
  UINTN OptionCount = 0;
  for (LIST_ENTRY *Link = Options->ForwardLink; Link != Options; Link = Link->ForwardLink) OptionCount++;

  UINTN Count = OptionCount;
  UINTN Current = 0;
  UINTN Capacity = 0;
  if (Ordered) {
    if (S->Value.Data == NULL || Type > EFI_IFR_TYPE_NUM_SIZE_64) return EFI_UNSUPPORTED;
    Capacity = ArrayCapacity(S, Type);
    // The first zero element ends the used part of the array.
    UINTN Used = 0;
    while (Used < Capacity && GetArrayValue(S->Value.Data, Type, Used) != 0) Used++;
    FollowArray(S, Type, Used);
    // Only used elements can be moved: with the array 2, 1, 0, 0 and three options, Count is 2 and
    // the third option is not offered.
    Count = Used < OptionCount ? Used : OptionCount;
    if (Count == 0) return EFI_UNSUPPORTED;
  } else {
    // The highlight starts on the option of the current value, or stays on the first one when no
    // option matches.
    UINTN Index = 0;
    for (LIST_ENTRY *Link = Options->ForwardLink; Link != Options; Link = Link->ForwardLink, Index++) {
      if (FindOptionForValue(S, &S->Value, Option->Handle) == OptionAt(Link)) {
        Current = Index;
        break;
      }
    }
  }

  // The box: as wide as the longest option text, as tall as the options when they fit.
  UINTN Longest = 0;
  for (LIST_ENTRY *Link = Options->ForwardLink; Link != Options; Link = Link->ForwardLink) {
    zorn::PoolString Text(FetchText(OptionAt(Link)->OptionOpCode->Option, Option->Handle));
    UINTN Length = Text ? StrLen(Text.get()) : 1;
    if (Length > Longest) Longest = Length;
  }
  UINTN W = gLayout.Right - gLayout.Left;
  UINTN ST = gLayout.StatementTop;
  UINTN SB = gLayout.StatementBottom;
  // Keeps the unsigned subtractions below from wrapping and leaves room for at least two option
  // lines between the borders.
  if (W < 6 || SB < ST + 4) return EFI_UNSUPPORTED;
  PopupView V = {};
  // For 80 columns and a longest text of 10, Width is 15, Start is 31 columns from the left edge
  // and End is 48. A text too long for that gets the full 80 columns, borders included.
  V.Width = W >= Longest + 7 ? Longest + 5 : W - 2;
  V.Start = gLayout.Left + (W - 2 - V.Width) / 2;
  V.End = V.Start + V.Width + 2;
  // Two rows go to the borders. With rows 4 to 19, 14 lines fit: 4 options put the borders on rows
  // 9 and 14, while 20 options fill the area and scroll.
  UINTN LinesInView = (SB - 1 - ST) - 1;
  if (Count <= LinesInView) {
    V.Top = ST + (LinesInView - Count) / 2;
    V.Bottom = V.Top + Count + 1;
    V.Lines = Count;
  } else {
    V.Top = ST;
    V.Bottom = SB - 1;
    V.Lines = V.Bottom - V.Top - 1;
  }
  // Scrolls just far enough to show the highlight on the last line: option 17 with 14 lines gives
  // First 4.
  if (Current >= V.Lines) V.First = Current - V.Lines + 1;

  UINTN SavedAttribute = (UINTN)gST->ConOut->Mode->Attribute;
  // Runs on every return below, so no path leaves the dialog's colours set.
  zorn::ScopeExit Restore([&] { gST->ConOut->SetAttribute(gST->ConOut, SavedAttribute); });
  for (;;) {
    DrawPopup(V, S, Count, Current, Option->Handle);
    EFI_INPUT_KEY Key = {};
    ReadKeyWaiting(&Key);
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
    if (Key.UnicodeChar == 0 && Key.ScanCode == SCAN_ESC) {
      // The swaps changed the statement's list itself, so leaving must arrange it after the stored
      // array again.
      if (Ordered) {
        UINTN Used = 0;
        while (Used < Capacity && GetArrayValue(S->Value.Data, Type, Used) != 0) Used++;
        if (!FollowArray(S, Type, Used)) return EFI_NOT_FOUND;
      }
      return EFI_DEVICE_ERROR;
    }
    BOOLEAN Up = Key.UnicodeChar == 0 && Key.ScanCode == SCAN_UP;
    BOOLEAN Down = Key.UnicodeChar == 0 && Key.ScanCode == SCAN_DOWN;
    // The swapped option keeps the highlight, because the key then also counts as a move. In A, B,
    // C with C highlighted, '+' gives A, C, B and Current goes from 2 to 1.
    if (Ordered && Key.UnicodeChar == u'+' && Current > 0) {
      SwapWithNext(Options, Current - 1);
      Up = TRUE;
    } else if (Ordered && Key.UnicodeChar == u'-' && Current + 1 < Count) {
      SwapWithNext(Options, Current);
      Down = TRUE;
    }
    if (Up && Current > 0) {
      Current--;
      if (Current < V.First) V.First = Current;
    } else if (Down && Current + 1 < Count) {
      Current++;
      if (Current >= V.First + V.Lines) V.First = Current - V.Lines + 1;
    }
  }

  if (Ordered) {
    UINTN Size = S->Value.DataSize;
    zorn::PoolPtr<UINT8[]> Array = zorn::PoolAllocArray<UINT8>(Size);
    if (!Array) return EFI_OUT_OF_RESOURCES;
    UINTN Index = 0;
    for (LIST_ENTRY *Link = Options->ForwardLink; Link != Options && Index < Count && Index < Capacity;
         Link = Link->ForwardLink)
      SetArrayValue(Array.get(), Type, Index++, OptionNumber(OptionAt(Link)));
    // An order equal to the stored one is reported like ESC, and the new array is freed on return.
    if (MemCompare(Array.get(), S->Value.Data, Size) == 0) return EFI_DEVICE_ERROR;
    UserInput->NewValue = {};
    UserInput->NewValue.Kind = S->Value.Kind;
    UserInput->NewValue.DataSize = (UINT16)Size;
    // Ownership of the array passes to the user input here.
    UserInput->NewValue.Data = Array.release();
    return EFI_SUCCESS;
  }
  LIST_ENTRY *Link = Options->ForwardLink;
  for (UINTN I = 0; I < Current; I++) Link = Link->ForwardLink;
  QuestionOption *Chosen = OptionAt(Link);
  if (FindOptionForValue(S, &S->Value, Option->Handle) == Chosen) return EFI_DEVICE_ERROR;
  UINT8 ChosenType = OptionType(Chosen);
  // Only numbers and booleans fit the scalar copy below.
  if (ChosenType > EFI_IFR_TYPE_BOOLEAN) return EFI_UNSUPPORTED;
  UserInput->NewValue = {};
  UserInput->NewValue.Kind = ChosenType;
  UINT64 Number = OptionNumber(Chosen);
  // Copying the low bytes of Number works because UEFI processors are little-endian.
  CopyTypedValue(&UserInput->NewValue.Scalar, &Number, ChosenType);
  return EFI_SUCCESS;
}
