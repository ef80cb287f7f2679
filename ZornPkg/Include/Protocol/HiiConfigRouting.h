// HII configuration routing protocol.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi/UefiHii.h>

// Routes configuration strings between callers and the drivers that own the settings, and converts
// between such strings and raw varstore bytes. ExtractConfig and RouteConfig reach the drivers,
// for reading and writing; BlockToConfig and ConfigToBlock work on a buffer the caller already
// holds. Result strings are allocated for the caller, who frees them.
#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  {0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}}

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    CONST EFI_STRING Request, EFI_STRING *Progress,
                                                    EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  CONST EFI_STRING Configuration, EFI_STRING *Progress);
// For each OFFSET and WIDTH pair in the request, appends the bytes found there as VALUE, the
// highest byte first. With bytes 34 12 at offset 4, OFFSET=4&WIDTH=2 gives VALUE=1234.
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                     CONST EFI_STRING ConfigRequest, CONST UINT8 *Block,
                                                     CONST UINTN BlockSize, EFI_STRING *Config,
                                                     EFI_STRING *Progress);
// Inverse of BlockToConfig. BlockSize is a pointer here, unlike there, because it goes in as the
// size of Block and comes back changed.
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                     CONST EFI_STRING ConfigResp, UINT8 *Block,
                                                     UINTN *BlockSize, EFI_STRING *Progress);
// Guid, Name, DevicePath and AltCfgId act as filters on the alternative configurations in
// ConfigResp; a null one leaves that part unrestricted.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 CONST EFI_STRING ConfigResp, CONST EFI_GUID *Guid,
                                                 CONST EFI_STRING Name,
                                                 CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                 CONST UINT16 *AltCfgId, EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};

inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
