// The library's string package and its construction and destruction.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "DisplayLibInternal.h"

namespace {
// Package-list GUID of the library's strings.
EFI_GUID mDisplayLibPackageListGuid = {
    0x99FDC8FD, 0x849B, 0x4EBA, {0xAD, 0x13, 0xFB, 0x96, 0x99, 0xC9, 0x0A, 0x4D}};

// StrSize counts the terminator, so the copy is a complete string.
CHAR16 *CopyOf(CONST CHAR16 *Text) {
  return static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Text), Text));
}
}  // namespace

extern "C" {
EFI_HII_HANDLE gDisplayLibStringPackHandle = NULL;
CHAR16 *gDisplayLibText[DisplayLibStringCount];
CHAR16 *gSpaceBuffer = NULL;

// The caller owns the result and frees it to the pool. A missing handle, id or string gives a pool
// copy of "!", so that it can be freed the same way; null is left to mean that memory ran out.
CHAR16 *EFIAPI FetchText(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle) {
  CHAR16 *Text = HiiHandle != NULL && Id != 0 ? HiiStringFetch(HiiHandle, Id, NULL) : NULL;
  return Text != NULL ? Text : CopyOf(u"!");
}

// The package is registered first because the texts are fetched through its handle. A failure
// returns at once and keeps what was already made in the globals, where the destructor can find
// it.
EFI_STATUS EFIAPI CustomizedDisplayLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gDisplayLibStringPackHandle =
      HiiPackagesAdd(&mDisplayLibPackageListGuid, ImageHandle, DisplayLibHiiStrings, NULL);
  if (gDisplayLibStringPackHandle == NULL) return EFI_OUT_OF_RESOURCES;
  for (UINTN Id = STR_ENTER_SELECT; Id < DisplayLibStringCount; Id++) {
    gDisplayLibText[Id] = FetchText((EFI_STRING_ID)Id, gDisplayLibStringPackHandle);
    if (gDisplayLibText[Id] == NULL) return EFI_OUT_OF_RESOURCES;
  }
  gSpaceBuffer = static_cast<CHAR16 *>(PoolAlloc((SpaceBufferLength + 1) * sizeof(CHAR16)));
  if (gSpaceBuffer == NULL) return EFI_OUT_OF_RESOURCES;
  // The length is in bytes, and the terminator is written separately behind the 1000 blanks.
  MemFill16(gSpaceBuffer, SpaceBufferLength * sizeof(CHAR16), u' ');
  gSpaceBuffer[SpaceBufferLength] = 0;
  return EFI_SUCCESS;
}

// Each global is checked before its release, so a partly finished construction can be undone, and
// is then cleared, so a second call releases nothing twice. LibText gives empty strings
// afterwards.
EFI_STATUS EFIAPI CustomizedDisplayLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gDisplayLibStringPackHandle != NULL) {
    HiiPackagesRemove(gDisplayLibStringPackHandle);
    gDisplayLibStringPackHandle = NULL;
  }
  for (CHAR16 *&Text : gDisplayLibText) {
    if (Text != NULL) PoolFree(Text);
    Text = NULL;
  }
  if (gSpaceBuffer != NULL) PoolFree(gSpaceBuffer);
  gSpaceBuffer = NULL;
  return EFI_SUCCESS;
}
}

extern "C" CONST CHAR16 *EFIAPI DisplayLibText(UINTN Id) {
  return LibText(Id);
}

CONST CHAR16 *LibText(UINTN Id) {
  return Id < DisplayLibStringCount && gDisplayLibText[Id] != NULL ? gDisplayLibText[Id] : u"";
}

VOID CurrentModeSize(UINTN *Columns, UINTN *Rows) {
  *Columns = 80;
  *Rows = 25;
  // The status is not checked; 80 by 25 is preset for a query that fails without writing the
  // sizes.
  gST->ConOut->QueryMode(gST->ConOut, (UINTN)gST->ConOut->Mode->Mode, Columns, Rows);
}
