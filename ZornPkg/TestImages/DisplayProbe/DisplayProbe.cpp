// Stands where the form browser does and calls the display engine itself, as the load
// options say (the first word names the image):
//   popup STYLE TYPE ID [nosel] [nohandle]    CreatePopup with string ID of the probe's package
//   outcome CODE [OPCODE STRING TIMEOUT] [text] [again]  ShowForm of a form whose Outcome is
//                                      CODE; the highlighted statement's opcode (0x10, 0x11,
//                                      0x63); again: then the form itself
//   form KEYS [front] [modified] [modal] [twice] [area L R T B]  ShowForm of a form without
//                                      statements, with KEYS browser hot keys (F1 ...)
//   confirm                                   ConfirmSave
//   unload                                    unloads the engine's image: refused while the
//                                      probe holds the display interface, then done
//   extension                                 installs a browser extension of its own twice and
//                                      counts the hot keys the engine registers
// Each answer goes to the debug port as a "DisplayProbe: ..." line.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormDisplay.h>
#include <Protocol/HiiPopup.h>
#include <Protocol/LoadedImage.h>

#include "DisplayProbeStrings.h"

namespace {

// Turns one line of words into calls on the display engine and logs what comes back. The entry
// point registers the string package, splits a private copy of the load options and hands the
// words to Run, which picks one command. The form commands fill a ProbeForm by hand, opcode bytes
// included, and pass it to ShowProbeForm; the others work on protocols and boot services directly.
// mHii supplies the strings for popups, titles and hot keys, so it must be set before Run and
// removed only afterwards.
EFI_GUID mProbeListGuid = {0x5B2E7C41, 0x0D3A, 0x4E19, {0x8C, 0x61, 0x2F, 0x93, 0xA7, 0x14, 0xD0, 0x6B}};
EFI_HII_HANDLE mHii = NULL;

// The longest form command, with every option and an area, comes to exactly 12 words counting the
// image name.
constexpr UINTN MaxWords = 12;
struct Words {
  CHAR16 *Word[MaxWords];
  UINTN Count;
};

// The words are pointers into Text, which is changed in place: blanks become terminators when the
// next pass skips them. Text must therefore be writable and outlive Out.
VOID SplitWords(CHAR16 *Text, Words &Out) {
  Out.Count = 0;
  for (CHAR16 *At = Text; *At != 0 && Out.Count < MaxWords;) {
    while (*At == u' ') *At++ = 0;
    // Trailing blanks lead here; without this test they would add an empty word.
    if (*At == 0) break;
    Out.Word[Out.Count++] = At;
    while (*At != 0 && *At != u' ') At++;
  }
}

// Reads hex after 0x, otherwise decimal, and stops at the first character that does not fit:
// "0x63" gives 6 * 16 + 3 = 99, "12ab" gives 12, and a word without leading digits gives 0. There
// is no overflow check, and callers cut the result down to the width they need.
UINT64 Number(CONST CHAR16 *Text) {
  UINT64 Value = 0;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    for (Text += 2; IsHexDigitChar(*Text); Text++) Value = Value * 16 + HexDigitValue(*Text);
    return Value;
  }
  for (; *Text >= u'0' && *Text <= u'9'; Text++) Value = Value * 10 + (UINT64)(*Text - u'0');
  return Value;
}

// Looks at every word, so option words may stand anywhere in the line.
BOOLEAN Has(const Words &Args, CONST CHAR16 *Word) {
  for (UINTN I = 0; I < Args.Count; I++) {
    if (WideCompare(Args.Word[I], Word) == 0) return TRUE;
  }
  return FALSE;
}

// T must be the interface type that belongs to Guid, as the cast cannot check it. Any lookup
// failure comes back as NULL.
template <typename T>
T *Locate(EFI_GUID *Guid) {
  VOID *Interface = NULL;
  return EFI_ERROR(gBS->LocateProtocol(Guid, NULL, &Interface)) ? NULL : static_cast<T *>(Interface);
}

EFI_STATUS Popup(const Words &Args) {
  EFI_HII_POPUP_PROTOCOL *Popup = Locate<EFI_HII_POPUP_PROTOCOL>(&gEfiHiiPopupProtocolGuid);
  // Three arguments after the command are required, which makes five words with the image name and
  // "popup".
  if (Popup == NULL || Args.Count < 5) return EFI_NOT_FOUND;
  // Preset so that the log shows 255 when CreatePopup stores no selection, as with "nosel", where
  // it gets no pointer.
  EFI_HII_POPUP_SELECTION Selection = 0xFF;
  EFI_STATUS Status = Popup->CreatePopup(
      Popup, (UINT32)Number(Args.Word[2]), (UINT32)Number(Args.Word[3]), Has(Args, u"nohandle") ? NULL : mHii,
      (EFI_STRING_ID)Number(Args.Word[4]), Has(Args, u"nosel") ? NULL : &Selection);
  // The console attribute and cursor are read after the call, so the log shows the state the popup
  // left behind.
  SIMPLE_TEXT_OUTPUT_MODE *Mode = gST->ConOut->Mode;
  DEBUG((DEBUG_INFO, "DisplayProbe: popup %r selection %d revision %d attribute 0x%x cursor %d,%d\n", Status,
         (INT32)Selection, (INT32)Popup->Revision, (UINT32)Mode->Attribute, Mode->CursorColumn,
         Mode->CursorRow));
  return Status;
}

// A form without statements of its own: the focus statement (when given) in Items, and
// in SetItems a form-set opcode and, for the front page, its banner.
struct ProbeForm {
  // Form's lists and the statements' opcode pointers refer to other members of the same object, so
  // a filled ProbeForm must not be copied or moved.
  FormDisplayForm Form;
  FormDisplayStatement Focus;
  UINT8 FocusOp[8];
  FormDisplayStatement FormSet;
  UINT8 FormSetOp[24];
  FormDisplayStatement Banner[2];
  UINT8 BannerOp[2][24];
  BrowserHotKey Keys[7];
  EFI_INPUT_KEY KeyCodes[7];
};

// Op is kept by pointer, not copied, so the bytes must live as long as the statement. Fields not
// set here keep the zeros from InitForm.
VOID InitStatement(FormDisplayStatement *S, UINT8 *Op) {
  S->Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
  S->OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op);
  ListInit(&S->NestedStatements);
  ListInit(&S->Options);
}

VOID InitForm(ProbeForm &P) {
  // The clear has to come before the list heads are set up, or it would wipe them. It also leaves
  // the HelpString of unused keys NULL, which FreeHotKeys relies on.
  MemClear(&P, sizeof(P));
  ListInit(&P.Form.Items);
  ListInit(&P.Form.SetItems);
  ListInit(&P.Form.KeyList);
  P.Form.HiiHandle = mHii;
  P.Form.Title = STR_TITLE;
  P.Form.FormId = 1;
}

// A banner extension opcode: title at line and alignment.
VOID BannerOpCode(UINT8 *Op, EFI_STRING_ID Title, UINT16 Line, UINT8 Alignment) {
  static const UINT8 Guid[] = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                               0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
  Op[0] = EFI_IFR_GUID_OP;
  // 2 header bytes, 16 of GUID, 1 extension opcode, 2 each for title and line and 1 for alignment
  // make 24. The 16-bit values go in low byte first.
  Op[1] = 24;
  MemCopy(Op + 2, Guid, 16);
  Op[18] = 1;
  Op[19] = (UINT8)Title;
  Op[20] = (UINT8)(Title >> 8);
  Op[21] = (UINT8)Line;
  Op[22] = (UINT8)(Line >> 8);
  Op[23] = Alignment;
}

VOID FormSetOpCode(UINT8 *Op, BOOLEAN FrontPage) {
  static const UINT8 FrontPageGuid[] = {0xBC, 0x30, 0x0C, 0x9E, 0x06, 0x3F, 0xA6, 0x4B,
                                        0x82, 0x88, 0x09, 0x17, 0x9B, 0x85, 0x5D, 0xBE};
  // Otherwise the platform-setup class of listed form sets, which is no front page.
  static const UINT8 ListedGuid[] = {0xF8, 0x09, 0x88, 0xE5, 0x3B, 0x40, 0xE8, 0x4D,
                                     0xA5, 0x3A, 0x0E, 0x7C, 0x89, 0x4B, 0x8A, 0x4A};
  Op[0] = EFI_IFR_FORM_SET_OP;
  // The length counts up to the flags byte at offset 22: 2 + 16 + 2 for the title + 2 for the help
  // + 1. Zero flags mean that no class GUIDs follow.
  Op[1] = 23;
  MemCopy(Op + 2, ListedGuid, 16);
  Op[18] = (UINT8)STR_TITLE;
  Op[22] = 0;
  if (FrontPage) MemCopy(Op + 2, FrontPageGuid, 16);
}

VOID AddHotKeys(ProbeForm &P, UINTN Count) {
  // Count comes from the command line, so it is capped at the seven array slots.
  for (UINTN I = 0; I < Count && I < 7; I++) {
    P.KeyCodes[I] = {(UINT16)(SCAN_F1 + I), 0};
    P.Keys[I].Signature = BROWSER_HOT_KEY_SIGNATURE;
    P.Keys[I].Key = &P.KeyCodes[I];
    // F1 discards, F2 loads defaults and exits, and the rest carry 0x40. The default ID follows
    // the index, so F3 (I = 2) gets 0x12.
    P.Keys[I].Action = I == 0 ? ActionDiscard : I == 1 ? (ActionDefault | ActionExit) : 0x40u;
    P.Keys[I].DefaultId = (UINT16)(0x10 + I);
    // The help strings need consecutive IDs starting at STR_KEY1. Each fetched string is a pool
    // buffer that FreeHotKeys releases.
    P.Keys[I].HelpString = HiiStringFetch(mHii, (EFI_STRING_ID)(STR_KEY1 + I), NULL);
    ListAppend(&P.Form.KeyList, &P.Keys[I].Link);
  }
}

VOID FreeHotKeys(ProbeForm &P) {
  for (BrowserHotKey &Key : P.Keys) {
    if (Key.HelpString != NULL) PoolFree(Key.HelpString);
  }
}

EFI_STATUS ShowProbeForm(ProbeForm &P) {
  FormDisplayProtocol *Display = Locate<FormDisplayProtocol>(&gFormDisplayProtocolGuid);
  if (Display == NULL) return EFI_NOT_FOUND;
  // Zeroed so that the log shows 0 for whatever ShowForm leaves unset.
  FormDisplayUserInput Input = {};
  EFI_STATUS Status = Display->ShowForm(&P.Form, &Input);
  DEBUG((DEBUG_INFO, "DisplayProbe: ShowForm %r request 0x%x store 0x%x\n", Status, Input.Request,
         (UINT32)Input.DefaultStore));
  return Status;
}

EFI_STATUS Outcome(const Words &Args) {
  if (Args.Count < 3) return EFI_INVALID_PARAMETER;
  ProbeForm P;
  InitForm(P);
  P.Form.Outcome = (UINT32)Number(Args.Word[2]);
  UINTN Next = 3;
  // The leading 0 tells an opcode such as 0x10 from the words "text" and "again", so opcodes must
  // be written that way. In "outcome 1 0x63 0x123 5 text" the ID is stored as 0x23, 0x01, the
  // timeout as 5, and Next = 6 points at "text".
  if (Args.Count >= 6 && Args.Word[3][0] == u'0') {
    EFI_STRING_ID Id = (EFI_STRING_ID)Number(Args.Word[4]);
    P.FocusOp[0] = (UINT8)Number(Args.Word[3]);
    // Only 0x63 has the timeout byte within its length; for the other opcodes the byte written at
    // offset 4 lies past the end.
    P.FocusOp[1] = P.FocusOp[0] == 0x63 ? 5 : 4;
    P.FocusOp[2] = (UINT8)Id;
    P.FocusOp[3] = (UINT8)(Id >> 8);
    P.FocusOp[4] = (UINT8)Number(Args.Word[5]);
    InitStatement(&P.Focus, P.FocusOp);
    ListAppend(&P.Form.Items, &P.Focus.Link);
    P.Form.Focus = &P.Focus;
    Next = 6;
  }
  // Owns the fetched text while the form only borrows the pointer, so it has to stay alive through
  // both ShowForm calls.
  zorn::PoolString Text;
  if (Args.Count > Next && WideCompare(Args.Word[Next], u"text") == 0) {
    Text.reset(HiiStringFetch(mHii, STR_WARNING, NULL));
    P.Form.ErrorText = Text.get();
  }
  EFI_STATUS Status = ShowProbeForm(P);
  if (Has(Args, u"again")) {
    // As the browser does after a message: the form itself.
    P.Form.Outcome = 0;
    Status = ShowProbeForm(P);
  }
  return Status;
}

EFI_STATUS Form(const Words &Args) {
  ProbeForm P;
  InitForm(P);
  // When KEYS is left out, an option word stands in its place and reads as 0, so no hot keys are
  // added and the option is still found.
  AddHotKeys(P, Args.Count > 2 ? (UINTN)Number(Args.Word[2]) : 0);
  FormSetOpCode(P.FormSetOp, Has(Args, u"front"));
  InitStatement(&P.FormSet, P.FormSetOp);
  ListAppend(&P.Form.SetItems, &P.FormSet.Link);
  // A banner in the table, and one whose line lies outside it.
  BannerOpCode(P.BannerOp[0], STR_BANNER, 1, 1);
  BannerOpCode(P.BannerOp[1], STR_SHORT, 6, 0);
  for (UINTN I = 0; I < 2; I++) {
    InitStatement(&P.Banner[I], P.BannerOp[I]);
    ListAppend(&P.Form.SetItems, &P.Banner[I].Link);
  }
  P.Form.Modified = Has(Args, u"modified");
  if (Has(Args, u"modal")) P.Form.Flags |= FORM_DISPLAY_MODAL;
  EFI_SCREEN_DESCRIPTOR Area = {};
  // "area" counts only with four words after it, and a later one replaces an earlier one. Without
  // it ScreenDimensions stays NULL.
  for (UINTN I = 2; I + 4 < Args.Count; I++) {
    if (WideCompare(Args.Word[I], u"area") != 0) continue;
    Area = {(UINTN)Number(Args.Word[I + 1]), (UINTN)Number(Args.Word[I + 2]), (UINTN)Number(Args.Word[I + 3]),
            (UINTN)Number(Args.Word[I + 4])};
    P.Form.ScreenDimensions = &Area;
  }
  EFI_STATUS Status = ShowProbeForm(P);
  if (Has(Args, u"twice")) {
    P.Form.Modified = FALSE;
    Status = ShowProbeForm(P);
  }
  // Comes after the last ShowForm, since the linked keys still point at their help strings.
  FreeHotKeys(P);
  return Status;
}

EFI_STATUS Confirm() {
  FormDisplayProtocol *Display = Locate<FormDisplayProtocol>(&gFormDisplayProtocolGuid);
  if (Display == NULL) return EFI_NOT_FOUND;
  UINTN Answer = Display->ConfirmSave();
  DEBUG((DEBUG_INFO, "DisplayProbe: ConfirmSave 0x%lx\n", (UINT64)Answer));
  return EFI_SUCCESS;
}

// A running total over both extension interfaces, as they share ProbeAddHotKey.
UINTN mRegistered = 0;
EFI_STATUS EFIAPI ProbeAddHotKey(EFI_INPUT_KEY *Key, UINT32 Action, UINT16 DefaultId, CHAR16 *Help) {
  mRegistered++;
  DEBUG((DEBUG_INFO, "DisplayProbe: hot key 0x%x action 0x%x default %d help %s\n", (UINT32)Key->ScanCode,
         Action, (INT32)DefaultId, Help != NULL ? Help : u"-"));
  return EFI_SUCCESS;
}

EFI_STATUS Extension() {
  static FormBrowserExtensionProtocol First = {};
  static FormBrowserExtensionProtocol Second = {};
  First.AddHotKey = ProbeAddHotKey;
  Second.AddHotKey = ProbeAddHotKey;
  // A NULL handle makes the install create a new one. Two are needed because one handle cannot
  // carry the same protocol twice.
  EFI_HANDLE FirstHandle = NULL;
  EFI_HANDLE SecondHandle = NULL;
  DEBUG((DEBUG_INFO, "DisplayProbe: before the extension %d\n", (INT32)mRegistered));
  gBS->InstallProtocolInterface(&FirstHandle, &gFormBrowserExtensionProtocolGuid, EFI_NATIVE_INTERFACE,
                                &First);
  gBS->InstallProtocolInterface(&SecondHandle, &gFormBrowserExtensionProtocolGuid, EFI_NATIVE_INTERFACE,
                                &Second);
  DEBUG((DEBUG_INFO, "DisplayProbe: registered %d\n", (INT32)mRegistered));
  // Both tables lie in this image, so they must leave the protocol database before the probe ends.
  gBS->UninstallProtocolInterface(SecondHandle, &gFormBrowserExtensionProtocolGuid, &Second);
  gBS->UninstallProtocolInterface(FirstHandle, &gFormBrowserExtensionProtocolGuid, &First);
  return EFI_SUCCESS;
}

// The loaded image that holds Address.
EFI_HANDLE ImageHolding(VOID *Address) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, NULL, &Count, &Handles)))
    return NULL;
  EFI_HANDLE Found = NULL;
  for (UINTN I = 0; I < Count && Found == NULL; I++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiLoadedImageProtocolGuid, (VOID **)&Image))) continue;
    UINTN Base = (UINTN)Image->ImageBase;
    // The end is exclusive: with base 0x1000 and size 0x200, 0x11FF belongs to the image and
    // 0x1200 does not.
    if ((UINTN)Address >= Base && (UINTN)Address < Base + Image->ImageSize) Found = Handles[I];
  }
  PoolFree(Handles);
  return Found;
}

EFI_STATUS Unload(EFI_HANDLE ProbeImage) {
  FormDisplayProtocol *Display = Locate<FormDisplayProtocol>(&gFormDisplayProtocolGuid);
  if (Display == NULL) return EFI_NOT_FOUND;
  // ShowForm's code lies in the engine, so its address identifies the image to unload.
  EFI_HANDLE Engine = ImageHolding(reinterpret_cast<VOID *>(Display->ShowForm));
  EFI_HANDLE DisplayHandle = NULL;
  // Room for one handle only: if several carried the protocol, the call would fail, DisplayHandle
  // would stay NULL and the command would end with EFI_NOT_FOUND.
  UINTN Size = sizeof(DisplayHandle);
  gBS->LocateHandle(ByProtocol, &gFormDisplayProtocolGuid, NULL, &Size, &DisplayHandle);
  DEBUG((DEBUG_INFO, "DisplayProbe: engine image %a\n", Engine != NULL ? "found" : "missing"));
  if (Engine == NULL || DisplayHandle == NULL) return EFI_NOT_FOUND;
  VOID *Held = NULL;
  // A BY_DRIVER open records the probe as a user of the interface, which is what stands in the way
  // of uninstalling it.
  EFI_STATUS Status = gBS->OpenProtocol(DisplayHandle, &gFormDisplayProtocolGuid, &Held, ProbeImage,
                                        DisplayHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  DEBUG((DEBUG_INFO, "DisplayProbe: held %r\n", Status));
  Status = gBS->UnloadImage(Engine);
  DEBUG((DEBUG_INFO, "DisplayProbe: unload while held %r, display %a\n", Status,
         Locate<FormDisplayProtocol>(&gFormDisplayProtocolGuid) != NULL ? "present" : "gone"));
  // Agent and controller must match those of the open, or the record would stay.
  gBS->CloseProtocol(DisplayHandle, &gFormDisplayProtocolGuid, ProbeImage, DisplayHandle);
  Status = gBS->UnloadImage(Engine);
  // Looks the protocols up afresh, because Display may point into memory that went away with the
  // engine.
  DEBUG((DEBUG_INFO, "DisplayProbe: unload %r, display %a, popup %a\n", Status,
         Locate<FormDisplayProtocol>(&gFormDisplayProtocolGuid) != NULL ? "present" : "gone",
         Locate<EFI_HII_POPUP_PROTOCOL>(&gEfiHiiPopupProtocolGuid) != NULL ? "present" : "gone"));
  return Status;
}

EFI_HANDLE mProbeImage = NULL;

// Word 0 is the image name, so the command is word 1. An unknown command gives
// EFI_INVALID_PARAMETER.
EFI_STATUS Run(const Words &Args) {
  if (Args.Count < 2) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Command = Args.Word[1];
  if (WideCompare(Command, u"popup") == 0) return Popup(Args);
  if (WideCompare(Command, u"outcome") == 0) return Outcome(Args);
  if (WideCompare(Command, u"form") == 0) return Form(Args);
  if (WideCompare(Command, u"confirm") == 0) return Confirm();
  if (WideCompare(Command, u"extension") == 0) return Extension();
  if (WideCompare(Command, u"unload") == 0) return Unload(mProbeImage);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The library constructors come first, as the code below already uses gBS.
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);
  mProbeImage = ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  // LoadOptionsSize is in bytes: 14 bytes make 7 characters.
  UINTN Units = Loaded->LoadOptionsSize / sizeof(CHAR16);
  if (Loaded->LoadOptions == NULL || Units == 0) return EFI_INVALID_PARAMETER;
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Units + 1);
  if (!Text) return EFI_OUT_OF_RESOURCES;
  // Works on a copy because SplitWords writes terminators into the text.
  MemCopy(Text.get(), Loaded->LoadOptions, Units * sizeof(CHAR16));
  mHii = HiiPackagesAdd(&mProbeListGuid, ImageHandle, DisplayProbeHiiStrings, NULL);
  if (mHii == NULL) return EFI_OUT_OF_RESOURCES;
  Words Args;
  SplitWords(Text.get(), Args);
  Status = Run(Args);
  HiiPackagesRemove(mHii);
  return Status;
}
