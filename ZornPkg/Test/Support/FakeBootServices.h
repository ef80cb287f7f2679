// A boot-services and runtime-services table for unit tests of library code: pool
// allocation backed by the host heap, with failure injection and leak accounting; the
// protocol database every test fake shares (HandleProtocol, LocateProtocol,
// LocateDevicePath, install and uninstall in the table; open records, handle order and
// events for the driver-model services that EnableDriverModel adds, see
// FakeProtocolServices.cpp); variables (GetVariable, SetVariable) and the configuration
// table. Installs itself as gST/gBS/gRT/gImageHandle; the destructor puts the old ones back.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorn_test {

class FakeBootServices {
 public:
  FakeBootServices();
  ~FakeBootServices();
  FakeBootServices(const FakeBootServices &) = delete;
  FakeBootServices &operator=(const FakeBootServices &) = delete;

  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_SYSTEM_TABLE SystemTable{};

  // The next FailAllocationsAfter allocations succeed, then all fail (-1: never fail).
  long FailAllocationsAfter = -1;
  // Allocations that would take the live pool beyond this many bytes fail, as on a
  // machine whose memory is used up; freeing makes room again.
  size_t PoolLimit = SIZE_MAX;
  size_t PoolBytes = 0;
  std::map<void *, size_t> PoolSizes;
  // FreePool answers this status (and frees nothing) when it is an error.
  EFI_STATUS FreePoolStatus = EFI_SUCCESS;

  std::set<void *> LivePool;
  size_t Allocations = 0;
  size_t Frees = 0;

  // Protocol database. Handles are made by NewHandle (or any unique pointer); a
  // handle's protocols are kept in installation order, and LocateProtocol answers the
  // first installed interface of the protocol. Handles are listed (HandleOrder) from
  // their first protocol until their last one goes.
  EFI_HANDLE NewHandle();
  void InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 Count;
  };
  struct ProtocolEntry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
    std::vector<OpenRecord> Opens;
  };
  std::list<ProtocolEntry> Protocols;
  std::vector<EFI_HANDLE> HandleOrder;

  // The interface of Guid on Handle, or null.
  ProtocolEntry *FindProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid);
  bool KnownHandle(EFI_HANDLE Handle) const;
  // Listed handles that carry Guid (all of them for AllHandles), in handle order.
  std::vector<EFI_HANDLE> HandlesWith(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID *Guid) const;
  // InstallProtocolInterface and UninstallProtocolInterface as the table answers them.
  // With StrictInstall a handle must already be listed and carry Guid at most once.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface);
  // Records an open of Protocol on Handle (as OpenProtocol would).
  EFI_STATUS Open(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller,
                  UINT32 Attributes);
  // Removes a handle and all it carries, whatever is open.
  void RemoveHandle(EFI_HANDLE Handle);
  bool StrictInstall = false;

  // Fills OpenProtocol, CloseProtocol, OpenProtocolInformation, ProtocolsPerHandle,
  // LocateHandle(Buffer), (Un)InstallMultipleProtocolInterfaces and the event members
  // (CreateEvent, SignalEvent, CheckEvent, WaitForEvent, CloseEvent) over this database;
  // DisableDriverModel clears them again.
  void EnableDriverModel();
  void DisableDriverModel();
  // Only the event members of the driver model (as EnableDriverModel fills them).
  void EnableEvents();
  // CalculateCrc32 in the table, answering Crc32.
  void EnableCrc32();
  static UINT32 Crc32(const void *Data, size_t Size);

  // Events that tests signal and the code under test checks; WaitForEvent returns at
  // once (time does not pass). Signals counts SignalEvent calls, Signalled is what
  // CheckEvent consumes; a notify-signal event's function runs on each signal.
  // LiveEvents counts the events made and not yet closed.
  struct Event {
    UINT32 Type = 0;
    EFI_EVENT_NOTIFY Notify = nullptr;
    void *Context = nullptr;
    unsigned Signals = 0;
    bool Signalled = false;
    bool Closed = false;
  };
  EFI_EVENT NewEvent(UINT32 Type = 0, EFI_EVENT_NOTIFY Notify = nullptr, void *Context = nullptr);
  static Event *EventOf(EFI_EVENT E) { return static_cast<Event *>(E); }
  std::vector<std::unique_ptr<Event>> Events;
  size_t LiveEvents = 0;

  // Variables by name and vendor GUID. GetVariableStatus, when an error, is answered
  // by every GetVariable call.
  struct VariableValue {
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const void *Data, size_t Size,
                   uint32_t Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS);
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Text) {
    SetVariable(Name, Guid, Text.c_str(), Text.size() + 1);
  }
  const VariableValue *FindVariable(const std::u16string &Name, const EFI_GUID &Guid) const;
  std::map<std::pair<std::u16string, std::string>, VariableValue> Variables;
  EFI_STATUS GetVariableStatus = EFI_SUCCESS;
  size_t GetVariableCalls = 0;

  // System configuration table entries, in the order added.
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  static FakeBootServices *Current;

 private:
  // HandleProtocol, LocateProtocol, LocateDevicePath and (un)install in the table.
  void InstallProtocolServices();
  EFI_HANDLE SavedImageHandle_;
  EFI_SYSTEM_TABLE *SavedSt_;
  EFI_BOOT_SERVICES *SavedBs_;
  EFI_RUNTIME_SERVICES *SavedRt_;
  std::deque<char> HandleStore_;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
};

}  // namespace zorn_test
