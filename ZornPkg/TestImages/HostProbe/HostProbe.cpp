// A probe for the image services of the firmware core. The load options name one action:
//   count     add one to a global and print it ("count N")
//   exit      leave through Exit with EFI_ABORTED and exit data "probe exit data"
//   assert    fail an assertion
//   port      write "probe port\n" to the debug port one OUT at a time, then read it
//   msr       write an MSR and print what reads back
//   break     execute a breakpoint and go on
//   resident  stay loaded, with an Unload routine that prints "unloaded"
//   wild      print "wild", then hand the core a wild pointer (LocateProtocol's result)
//   boot [N]  as a boot manager's image: print the load options in hex, "BootCurrent" and
//             whether the parent handle is null; return status N (decimal, 0 by default,
//             an error code when above 0xFF: N - 0x100 with the error bit)
//   hii       (last word) print the package lists of the HII database and the handles with a
//             configuration access ("hii N access M")
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/LoadedImage.h>

namespace {

UINTN mCounter = 0;

VOID Print(CONST CHAR16 *Text) {
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
}

VOID PrintNumber(UINT64 Value) {
  CHAR16 Digits[24];
  UINTN Index = ARRAY_SIZE(Digits) - 1;
  Digits[Index] = 0;
  do {
    Digits[--Index] = (CHAR16)(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0 && Index > 0);
  Print(&Digits[Index]);
}

BOOLEAN Is(CONST CHAR16 *Options, UINTN Size, CONST CHAR16 *Word) {
  UINTN Index = 0;
  for (; Word[Index] != 0; Index++) {
    if ((Index + 1) * 2 > Size || Options[Index] != Word[Index]) return FALSE;
  }
  return (Index + 1) * 2 > Size || Options[Index] == 0 || Options[Index] == u' ';
}

// Whether the last word of the options is Word (the Shell passes its command line, the
// image's name first).
BOOLEAN LastWordIs(CONST CHAR16 *Options, UINTN Size, CONST CHAR16 *Word) {
  UINTN Length = 0;
  while ((Length + 1) * 2 <= Size && Options[Length] != 0) Length++;
  while (Length > 0 && Options[Length - 1] == u' ') Length--;
  UINTN WordLength = 0;
  while (Word[WordLength] != 0) WordLength++;
  if (Length < WordLength || (Length > WordLength && Options[Length - WordLength - 1] != u' ')) return FALSE;
  for (UINTN Index = 0; Index < WordLength; Index++) {
    if (Options[Length - WordLength + Index] != Word[Index]) return FALSE;
  }
  return TRUE;
}

EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE ImageHandle) {
  Print(u"unloaded\r\n");
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  CONST CHAR16 *Options = (CONST CHAR16 *)Loaded->LoadOptions;
  UINTN Size = Options == NULL ? 0 : Loaded->LoadOptionsSize;
  if (Options == NULL) Options = u"";

  if (Is(Options, Size, u"count")) {
    mCounter++;
    Print(u"count ");
    PrintNumber(mCounter);
    Print(u"\r\n");
  } else if (Is(Options, Size, u"exit")) {
    static CONST CHAR16 Text[] = u"probe exit data";
    CHAR16 *Data = NULL;
    Status = gBS->AllocatePool(EfiBootServicesData, sizeof(Text), (VOID **)&Data);
    if (EFI_ERROR(Status)) return Status;
    gBS->CopyMem(Data, (VOID *)Text, sizeof(Text));
    gBS->Exit(ImageHandle, EFI_ABORTED, sizeof(Text), Data);
    Print(u"not reached\r\n");
  } else if (Is(Options, Size, u"assert")) {
    ASSERT(mCounter == 42);
    Print(u"not reached\r\n");
  } else if (Is(Options, Size, u"port")) {
    static CONST CHAR8 Text[] = "probe port\n";
    for (UINTN Index = 0; Text[Index] != 0; Index++) IoWrite8(0x402, (UINT8)Text[Index]);
    Print(IoRead8(0x402) == 0xE9 ? u"port answers\r\n" : u"port silent\r\n");
  } else if (Is(Options, Size, u"msr")) {
    AsmWriteMsr64(0xC0000100, 0x123456789ULL);
    Print(u"msr ");
    PrintNumber(AsmReadMsr64(0xC0000100));
    Print(u"\r\n");
  } else if (Is(Options, Size, u"break")) {
    CpuBreakpoint();
    Print(u"after breakpoint\r\n");
  } else if (Is(Options, Size, u"hog")) {
    // Takes memory a megabyte at a time, never giving it back, until none is left.
    UINTN Count = 0;
    VOID *Block = NULL;
    while (!EFI_ERROR(Status = gBS->AllocatePool(EfiBootServicesData, 1024 * 1024, &Block))) Count++;
    Print(u"hog ");
    PrintNumber(Count);
    Print(u"\r\n");
    return Status;
  } else if (Is(Options, Size, u"key")) {
    UINTN Index = 0;
    EFI_INPUT_KEY Key;
    Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (EFI_ERROR(Status)) return Status;
    Print(u"key\r\n");
  } else if (Is(Options, Size, u"wild")) {
    Print(u"wild\r\n");
    // The core itself faults storing through this pointer; nothing of the image does.
    Status = gBS->LocateProtocol(&gEfiLoadedImageProtocolGuid, NULL, (VOID **)(UINTN)0x18);
  } else if (Is(Options, Size, u"boot")) {
    Print(u"options");
    static CONST CHAR16 Hex[] = u"0123456789ABCDEF";
    CONST UINT8 *Bytes = (CONST UINT8 *)Loaded->LoadOptions;
    for (UINTN Index = 0; Index < Loaded->LoadOptionsSize; Index++) {
      CHAR16 Pair[4] = {u' ', Hex[Bytes[Index] >> 4], Hex[Bytes[Index] & 0xF], 0};
      Print(Pair);
    }
    EFI_GUID Global = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
    UINT16 Current = 0;
    UINTN CurrentSize = sizeof(Current);
    if (EFI_ERROR(gST->RuntimeServices->GetVariable((CHAR16 *)u"BootCurrent", &Global, NULL, &CurrentSize,
                                                    &Current))) {
      Print(u"\r\nno BootCurrent");
    } else {
      Print(u"\r\nBootCurrent ");
      PrintNumber(Current);
    }
    Print(Loaded->ParentHandle == NULL ? u"\r\nparent null\r\n" : u"\r\nparent set\r\n");
    // The status: the number after "boot ".
    UINT64 Wanted = 0;
    for (UINTN Index = 5; (Index + 1) * 2 <= Size && Options[Index] >= u'0' && Options[Index] <= u'9';
         Index++)
      Wanted = Wanted * 10 + (Options[Index] - u'0');
    return Wanted > 0xFF ? ENCODE_ERROR(Wanted - 0x100) : (EFI_STATUS)Wanted;
  } else if (LastWordIs(Options, Size, u"hii")) {
    EFI_HII_DATABASE_PROTOCOL *Database = NULL;
    UINTN Lists = 0;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, NULL, (VOID **)&Database))) {
      Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Lists, NULL);
    }
    UINTN Handles = 0;
    gBS->LocateHandle(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, NULL, &Handles, NULL);
    Print(u"hii ");
    PrintNumber(Lists / sizeof(EFI_HII_HANDLE));
    Print(u" access ");
    PrintNumber(Handles / sizeof(EFI_HANDLE));
    Print(u"\r\n");
  } else if (Is(Options, Size, u"resident")) {
    Loaded->Unload = ProbeUnload;
    Print(u"resident\r\n");
  } else {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
