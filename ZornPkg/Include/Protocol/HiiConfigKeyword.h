// Configuration keyword handler protocol: reads and sets settings by their keyword
// names ("NAMESPACE=..&PATH=..&KEYWORD=..&VALUE=..").
#pragma once

#include <Uefi/UefiHii.h>

// Lets a caller read and change platform settings by keyword text instead of by varstore offset.
// GetData turns a namespace and a keyword string into a result string, and SetData applies a
// string that carries values. Both report failure twice: the status tells that the call failed,
// while Progress and ProgressErr tell where in the string and why.
#define EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL_GUID     \
  {                                                  \
    0x0A8BADD5, 0x03B8, 0x4D19, {                    \
      0xB1, 0x28, 0x7B, 0x8F, 0x0E, 0xDA, 0xA5, 0x96 \
    }                                                \
  }

// ProgressErr bits.
#define KEYWORD_HANDLER_NO_ERROR 0x00000000
// Each reason has its own bit, so the value is tested with a mask: 0x0000000C would hold both
// KEYWORD_NOT_FOUND (4) and INCOMPATIBLE_VALUE_DETECTED (8).
#define KEYWORD_HANDLER_NAMESPACE_ID_NOT_FOUND 0x00000001
#define KEYWORD_HANDLER_MALFORMED_STRING 0x00000002
#define KEYWORD_HANDLER_KEYWORD_NOT_FOUND 0x00000004
#define KEYWORD_HANDLER_INCOMPATIBLE_VALUE_DETECTED 0x00000008
#define KEYWORD_HANDLER_ACCESS_NOT_PERMITTED 0x00000010
#define KEYWORD_HANDLER_UNDEFINED_PROCESSING_ERROR 0x80000000

struct EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CONFIG_KEYWORD_HANDLER_SET_DATA)(EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This,
                                                                CONST EFI_STRING KeywordString,
                                                                EFI_STRING *Progress, UINT32 *ProgressErr);
// Results is allocated by the handler and freed by the caller; a null KeywordString asks for the
// known keywords of the namespace.
typedef EFI_STATUS(EFIAPI *EFI_CONFIG_KEYWORD_HANDLER_GET_DATA)(EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *This,
                                                                CONST EFI_STRING NameSpaceId,
                                                                CONST EFI_STRING KeywordString,
                                                                EFI_STRING *Progress, UINT32 *ProgressErr,
                                                                EFI_STRING *Results);

struct EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL {
  EFI_CONFIG_KEYWORD_HANDLER_SET_DATA SetData;
  EFI_CONFIG_KEYWORD_HANDLER_GET_DATA GetData;
};

inline EFI_GUID gEfiConfigKeywordHandlerProtocolGuid = EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL_GUID;
