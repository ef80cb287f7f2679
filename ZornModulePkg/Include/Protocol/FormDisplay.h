// The records the form browser and the display engine share, the display engine's
// interface, and the browser's extension interface. The browser owns the form and
// statement records (the engine only reads them); the engine fills the user-input
// record. Records pass by pointer, so every offset here binds both sides.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/SimpleTextIn.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>

#define FORM_DISPLAY_PROTOCOL_GUID                   \
  {                                                  \
    0x9BBE29E9, 0xFDA1, 0x41EC, {                    \
      0xAD, 0x52, 0x45, 0x22, 0x13, 0x74, 0x2D, 0x2E \
    }                                                \
  }
#define FORM_BROWSER_EXTENSION_PROTOCOL_GUID         \
  {                                                  \
    0xA770C357, 0xB693, 0x4E6D, {                    \
      0xA6, 0xCF, 0xD2, 0x1C, 0x72, 0x8E, 0x55, 0x0B \
    }                                                \
  }

#define FORM_DISPLAY_STATEMENT_SIGNATURE SIGNATURE_32('F', 'S', 'T', 'A')
#define QUESTION_OPTION_SIGNATURE SIGNATURE_32('Q', 'O', 'P', 'T')
#define BROWSER_HOT_KEY_SIGNATURE SIGNATURE_32('B', 'H', 'K', 'S')

// Form flags.
#define FORM_DISPLAY_LOCKED 0x2  // every statement locked
#define FORM_DISPLAY_MODAL 0x8

// Statement flags.
#define STATEMENT_GRAYED_OUT 0x1
#define STATEMENT_LOCKED 0x2
#define STATEMENT_READ_ONLY 0x4

// The action bits of FormDisplayUserInput.Request and of a hot key.
#define ActionDiscard 0x1u
#define ActionDefault 0x2u
#define ActionSubmit 0x4u
#define ActionReset 0x8u
#define ActionExit 0x10u
#define ActionGoTo 0x20u
#define ActionNone 0x10000u
#define ActionFormExit 0x20000u

#pragma pack(push, 8)
// A question's value. Kind is the IFR value type; strings, passwords, ordered lists and
// buffers keep their bytes at Data (DataSize bytes), the others in Scalar, which is the
// IFR value union, byte-packed.
struct QuestionValue {
  UINT8 Kind;
  UINT8 *Data;
  UINT16 DataSize;
  EFI_IFR_TYPE_VALUE Scalar;
};

struct FormDisplayForm;
struct FormDisplayStatement;

// Checks a password for a password statement: Password null asks whether one is set.
typedef EFI_STATUS(EFIAPI *FormCheckPassword)(FormDisplayForm *FormData, FormDisplayStatement *Statement,
                                              CHAR16 *Password OPTIONAL);

struct FormDisplayStatement {
  UINTN Signature;  // FORM_DISPLAY_STATEMENT_SIGNATURE
  UINTN Version;
  LIST_ENTRY Link;  // in FormDisplayForm.Items or SetItems, or a parent's NestedStatements
  EFI_IFR_OP_HEADER *OpCode;
  QuestionValue Value;
  BOOLEAN SettingChanged;  // the value differs from the stored one
  LIST_ENTRY NestedStatements;
  LIST_ENTRY Options;  // QuestionOption records of a one-of or ordered list
  UINT32 Flags;        // STATEMENT_* bits
  VOID *Reserved;
  FormCheckPassword CheckPassword;
};

struct QuestionOption {
  UINTN Signature;  // QUESTION_OPTION_SIGNATURE
  LIST_ENTRY Link;
  EFI_IFR_ONE_OF_OPTION *OptionOpCode;
};

struct BrowserHotKey {
  UINTN Signature;  // BROWSER_HOT_KEY_SIGNATURE
  LIST_ENTRY Link;
  EFI_INPUT_KEY *Key;
  UINT32 Action;  // action bits
  UINT16 DefaultId;
  CHAR16 *HelpString;
};

struct FormDisplayForm {
  UINTN Signature;
  UINTN Version;
  LIST_ENTRY Items;     // FormDisplayStatement records of the form
  LIST_ENTRY SetItems;  // form-set-level statements
  EFI_SCREEN_DESCRIPTOR *ScreenDimensions;
  EFI_GUID FormSetGuid;
  EFI_HII_HANDLE HiiHandle;
  UINT16 FormId;
  EFI_STRING_ID Title;
  UINT32 Flags;  // FORM_DISPLAY_* bits
  BOOLEAN Modified;
  FormDisplayStatement *Focus;  // the statement to highlight
  EFI_EVENT Refresh;            // or null
  LIST_ENTRY KeyList;           // BrowserHotKey records
  UINT32 Reserved;
  UINT32 Outcome;     // the browser's status for this display
  CHAR16 *ErrorText;  // or null
};

// What the user chose, written by the display engine. A buffer the engine puts into
// NewValue.Data passes to the browser.
struct FormDisplayUserInput {
  FormDisplayStatement *Chosen;
  QuestionValue NewValue;
  UINT32 Request;  // action bits
  UINT16 DefaultStore;
};
#pragma pack(pop)

static_assert(sizeof(QuestionValue) == 40);
static_assert(OFFSET_OF(QuestionValue, Data) == 0x08 && OFFSET_OF(QuestionValue, DataSize) == 0x10 &&
              OFFSET_OF(QuestionValue, Scalar) == 0x12);

static_assert(OFFSET_OF(FormDisplayForm, Items) == 0x10);
static_assert(OFFSET_OF(FormDisplayForm, SetItems) == 0x20);
static_assert(OFFSET_OF(FormDisplayForm, ScreenDimensions) == 0x30);
static_assert(OFFSET_OF(FormDisplayForm, FormSetGuid) == 0x38);
static_assert(OFFSET_OF(FormDisplayForm, HiiHandle) == 0x48);
static_assert(OFFSET_OF(FormDisplayForm, FormId) == 0x50);
static_assert(OFFSET_OF(FormDisplayForm, Title) == 0x52);
static_assert(OFFSET_OF(FormDisplayForm, Flags) == 0x54);
static_assert(OFFSET_OF(FormDisplayForm, Modified) == 0x58);
static_assert(OFFSET_OF(FormDisplayForm, Focus) == 0x60);
static_assert(OFFSET_OF(FormDisplayForm, Refresh) == 0x68);
static_assert(OFFSET_OF(FormDisplayForm, KeyList) == 0x70);
static_assert(OFFSET_OF(FormDisplayForm, Outcome) == 0x84);
static_assert(OFFSET_OF(FormDisplayForm, ErrorText) == 0x88);

static_assert(OFFSET_OF(FormDisplayStatement, Signature) == 0x00);
static_assert(OFFSET_OF(FormDisplayStatement, Link) == 0x10);
static_assert(OFFSET_OF(FormDisplayStatement, OpCode) == 0x20);
static_assert(OFFSET_OF(FormDisplayStatement, Value) == 0x28);
static_assert(OFFSET_OF(FormDisplayStatement, NestedStatements) == 0x58);
static_assert(OFFSET_OF(FormDisplayStatement, Options) == 0x68);
static_assert(OFFSET_OF(FormDisplayStatement, Flags) == 0x78);
static_assert(OFFSET_OF(FormDisplayStatement, CheckPassword) == 0x88);

static_assert(OFFSET_OF(QuestionOption, Signature) == 0x00 && OFFSET_OF(QuestionOption, Link) == 0x08 &&
              OFFSET_OF(QuestionOption, OptionOpCode) == 0x18);

static_assert(OFFSET_OF(BrowserHotKey, Signature) == 0x00 && OFFSET_OF(BrowserHotKey, Link) == 0x08);
static_assert(OFFSET_OF(BrowserHotKey, Key) == 0x18 && OFFSET_OF(BrowserHotKey, Action) == 0x20);
static_assert(OFFSET_OF(BrowserHotKey, DefaultId) == 0x24 && OFFSET_OF(BrowserHotKey, HelpString) == 0x28);

static_assert(OFFSET_OF(FormDisplayUserInput, Chosen) == 0x00);
static_assert(OFFSET_OF(FormDisplayUserInput, NewValue) == 0x08);
static_assert(OFFSET_OF(FormDisplayUserInput, Request) == 0x30);
static_assert(OFFSET_OF(FormDisplayUserInput, DefaultStore) == 0x34);

// The display engine's interface, which the browser calls once per form shown.
typedef EFI_STATUS(EFIAPI *FormDisplayShowForm)(FormDisplayForm *FormData, FormDisplayUserInput *UserInput);
typedef VOID(EFIAPI *FormDisplayEndDisplay)(VOID);
// Leaving with unsaved changes: ActionSubmit (save), ActionDiscard, or ActionNone (stay).
typedef UINTN(EFIAPI *FormDisplayConfirmSave)(VOID);

struct FormDisplayProtocol {
  FormDisplayShowForm ShowForm;
  FormDisplayEndDisplay EndDisplay;
  FormDisplayConfirmSave ConfirmSave;
};

// The browser's extension interface. Only two slots have a contract: slot 3 registers a
// browser hot key (the browser copies Help), slot 11 answers whether a changed setting
// needs a reset. The other slots are the browser's own; callers never use them.
typedef EFI_STATUS(EFIAPI *FormBrowserAddHotKey)(EFI_INPUT_KEY *Key, UINT32 Action, UINT16 DefaultId,
                                                 CHAR16 *Help OPTIONAL);
typedef BOOLEAN(EFIAPI *FormBrowserIsResetRequired)(VOID);

struct FormBrowserExtensionProtocol {
  VOID *Slot1;
  VOID *Slot2;
  FormBrowserAddHotKey AddHotKey;  // slot 3
  VOID *Slot4;
  VOID *Slot5;
  VOID *Slot6;
  VOID *Slot7;
  VOID *Slot8;
  VOID *Slot9;
  VOID *Slot10;
  FormBrowserIsResetRequired IsResetRequired;  // slot 11
};
static_assert(OFFSET_OF(FormBrowserExtensionProtocol, AddHotKey) == 16);
static_assert(OFFSET_OF(FormBrowserExtensionProtocol, IsResetRequired) == 80);

inline EFI_GUID gFormDisplayProtocolGuid = FORM_DISPLAY_PROTOCOL_GUID;
inline EFI_GUID gFormBrowserExtensionProtocolGuid = FORM_BROWSER_EXTENSION_PROTOCOL_GUID;
