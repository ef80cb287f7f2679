// Quick sort in place and the compare functions for texts and device paths.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Filled by the first comparison that finds the protocol and reused by later ones.
extern "C" EFI_UNICODE_COLLATION_PROTOCOL *mSortLibCollation = NULL;

namespace {

UINT8 *Element(VOID *Array, UINTN Index, UINTN Size) {
  return static_cast<UINT8 *>(Array) + Index * Size;
}

// Scratch must hold Size bytes and overlap neither element. An element exchanged with itself is
// left as it is, which happens often while the values seen so far all belong on the left.
VOID Exchange(UINT8 *First, UINT8 *Second, UINTN Size, VOID *Scratch) {
  if (First == Second) {
    return;
  }
  MemCopy(Scratch, First, Size);
  MemCopy(First, Second, Size);
  MemCopy(Second, Scratch, Size);
}

// Simple case folding, for a platform without a collation protocol.
CHAR16 Folded(CHAR16 Char) {
  return (Char >= u'a' && Char <= u'z') ? (CHAR16)(Char - u'a' + u'A') : Char;
}

// Testing just First for the end is enough: if Second ends earlier, its zero differs from First's
// character and stops the loop. "abc" against "AB" gives 'C' - 0 = 67.
INTN CompareFolded(CONST CHAR16 *First, CONST CHAR16 *Second) {
  while (*First != 0 && Folded(*First) == Folded(*Second)) {
    First++;
    Second++;
  }
  return (INTN)Folded(*First) - (INTN)Folded(*Second);
}

INTN CompareIgnoringCase(CHAR16 *First, CHAR16 *Second) {
  // A failed lookup is not remembered, so the next comparison tries again and picks up a protocol
  // installed in the meantime.
  if (mSortLibCollation == NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, NULL, &Interface))) {
      mSortLibCollation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
    }
  }
  if (mSortLibCollation == NULL) {
    return CompareFolded(First, Second);
  }
  return mSortLibCollation->StriColl(mSortLibCollation, First, Second);
}

}  // namespace

extern "C" {

// Partitions around the last element. For {3, 1, 2} the pivot is 2: 3 stays, 1 is exchanged into
// slot 0, and the pivot into slot 1, giving {1, 2, 3}. Equal elements may change their order.
// Scratch must hold one element and is shared by all recursion levels, which works because no
// exchange spans a recursive call.
VOID EFIAPI QuickSortPartition(VOID *Array, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare,
                               VOID *Scratch) {
  ASSERT(Array != NULL);
  ASSERT(Compare != NULL);
  ASSERT(Scratch != NULL);
  if (Array == NULL || Compare == NULL || Scratch == NULL || ElementSize == 0) {
    return;
  }
  while (Count >= 2) {
    UINT8 *Pivot = Element(Array, Count - 1, ElementSize);
    UINTN Swap = 0;
    // Elements below Swap compare at or below the pivot, and those from Swap up to Index compare
    // above it. The loop stops short of the last slot, so Pivot stays in place throughout.
    for (UINTN Index = 0; Index + 1 < Count; Index++) {
      UINT8 *Current = Element(Array, Index, ElementSize);
      if (Compare(Current, Pivot) <= 0) {
        Exchange(Current, Element(Array, Swap, ElementSize), ElementSize, Scratch);
        Swap++;
      }
    }
    // Swap is now the pivot's final position, so neither part includes it and each round shrinks
    // the work, even when all elements are equal.
    Exchange(Element(Array, Swap, ElementSize), Pivot, ElementSize, Scratch);
    // Sort the smaller part by recursion and go on with the larger one, so the
    // recursion depth stays logarithmic even for sorted input.
    UINTN LeftCount = Swap;
    UINTN RightCount = Count - Swap - 1;
    VOID *Right = Element(Array, Swap + 1, ElementSize);
    // The part sorted by recursion holds at most half of the remaining elements: from 3000, at
    // most 1499. Sorted input leaves the right part empty, so it makes no recursive call at all.
    if (LeftCount <= RightCount) {
      if (LeftCount >= 2) {
        QuickSortPartition(Array, LeftCount, ElementSize, Compare, Scratch);
      }
      Array = Right;
      Count = RightCount;
    } else {
      if (RightCount >= 2) {
        QuickSortPartition(Right, RightCount, ElementSize, Compare, Scratch);
      }
      Count = LeftCount;
    }
  }
}

// Sorts the pointers, not the paths behind them. Without memory for the one-pointer scratch space
// the array keeps its order, and the caller gets no status.
VOID EFIAPI QuickSortEntries(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count) {
  VOID *Scratch = PoolAlloc(sizeof(EFI_DEVICE_PATH_PROTOCOL *));
  ASSERT(Scratch != NULL);
  if (Scratch == NULL) {
    return;
  }
  QuickSortPartition(Paths, Count, sizeof(EFI_DEVICE_PATH_PROTOCOL *), CompareDevicePathsAsText, Scratch);
  PoolFree(Scratch);
}

// The sort passes the addresses of elements, and the elements are themselves text pointers, hence
// the extra dereference.
INTN EFIAPI CompareTextIgnoringCase(CONST VOID *Buffer1, CONST VOID *Buffer2) {
  return CompareIgnoringCase(*(CHAR16 * CONST *)Buffer1, *(CHAR16 * CONST *)Buffer2);
}

INTN EFIAPI CompareDevicePathsAsText(CONST VOID *Buffer1, CONST VOID *Buffer2) {
  CONST EFI_DEVICE_PATH_PROTOCOL *First = *(EFI_DEVICE_PATH_PROTOCOL * CONST *)Buffer1;
  CONST EFI_DEVICE_PATH_PROTOCOL *Second = *(EFI_DEVICE_PATH_PROTOCOL * CONST *)Buffer2;
  // Null entries are settled before any conversion, so they gather at the front and two of them
  // count as equal.
  if (First == NULL) {
    return Second == NULL ? 0 : -1;
  }
  if (Second == NULL) {
    return 1;
  }
  // Both texts are made anew for each comparison and freed below, so sorting many paths costs two
  // conversions per compare of non-null entries.
  CHAR16 *FirstText = DevicePathAsText(First, FALSE, FALSE);
  CHAR16 *SecondText = DevicePathAsText(Second, FALSE, FALSE);
  INTN Result;
  if (FirstText == NULL) {
    Result = -1;
  } else if (SecondText == NULL) {
    Result = 1;
  } else {
    Result = CompareIgnoringCase(FirstText, SecondText);
  }
  if (FirstText != NULL) {
    PoolFree(FirstText);
  }
  if (SecondText != NULL) {
    PoolFree(SecondText);
  }
  return Result;
}

}  // extern "C"
