// drvcfg: configures drivers through the driver configuration protocols, and exports
// and imports HII package lists of configurable devices.
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/HiiPackageWalk.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/SimpleFileSystem.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Runs drvcfg in two modes, chosen by which option table accepts the command line. CheckArguments
// turns the words into handles and values, and Dispatch then picks a package-list import, an
// export, a listing, or DriverConfigurationWalk. The walk goes from drivers to controllers to
// children and hands each pair to ConfigureOne, whose required action ProcessConfigurationAction
// carries out. Import and export find a device's HII handle by comparing device paths with those
// stored in the HII database. RunCommandDrvcfg owns the argument list and the language string and
// frees both at the end.
const ShellOptionSpec kHiiOptions[] = {{u"-s", OptionFlag},  {u"-l", OptionValue}, {u"-f", OptionValue},
                                       {u"-o", OptionValue}, {u"-i", OptionValue}, {nullptr, OptionTableEnd}};
// Tried when the table above does not fit. It alone knows "-v" and "-c" and it lacks "-i" and
// "-o", so mixing the two groups ends as an unknown flag.
const ShellOptionSpec kConfigurationOptions[] = {{u"-c", OptionFlag},  {u"-s", OptionFlag},
                                                 {u"-v", OptionFlag},  {u"-l", OptionValue},
                                                 {u"-f", OptionValue}, {nullptr, OptionTableEnd}};

// Used around a driver's SetOptions call, which may draw its own screens. The checks let it do
// nothing when there is no console.
VOID ClearConsole() {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
}

}  // namespace

// Carries out what a driver asked for after its options changed. Stop, restart and reset each wait
// for Enter first, so the user can read the messages before the device or the platform goes away.
// An action outside the known four changes nothing and gives EFI_INVALID_PARAMETER.
EFI_STATUS ProcessConfigurationAction(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child,
                                      UINT32 Action) {
  VOID *Answer = nullptr;
  switch (Action) {
    case EfiDriverConfigurationActionNone:
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NONE, mDriver1HiiHandle);
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionStopController:
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_STOP, mDriver1HiiHandle);
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_ENTER_S, mDriver1HiiHandle, u"stop controller");
      // Only the wait matters; the answer is pool memory, if there is any, and is dropped.
      AskForResponse(PromptEnterContinue, nullptr, &Answer);
      if (Answer != nullptr) PoolFree(Answer);
      // A null Child disconnects the driver from the whole controller, while a given one stops
      // just that child.
      gBS->DisconnectController(Controller, Driver, Child);
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_CTRL_S, mDriver1HiiHandle, u"stopped");
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionRestartController: {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_RESTART_S, mDriver1HiiHandle, u"controller");
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_ENTER_S, mDriver1HiiHandle, u"restart controller");
      AskForResponse(PromptEnterContinue, nullptr, &Answer);
      if (Answer != nullptr) PoolFree(Answer);
      gBS->DisconnectController(Controller, Driver, Child);
      // ConnectController reads this list up to a null entry, so the second element is required.
      // Naming the driver makes it the first choice for the controller it has just left.
      EFI_HANDLE Drivers[2] = {Driver, nullptr};
      // The last argument makes the connection recursive, so the children below the controller
      // come back as well.
      gBS->ConnectController(Controller, Drivers, nullptr, TRUE);
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_CTRL_S, mDriver1HiiHandle, u"restarted");
      return EFI_SUCCESS;
    }
    case EfiDriverConfigurationActionRestartPlatform:
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_RESTART_S, mDriver1HiiHandle, u"platform");
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_ENTER_S, mDriver1HiiHandle, u"restart platform");
      AskForResponse(PromptEnterContinue, nullptr, &Answer);
      if (Answer != nullptr) PoolFree(Answer);
      // A successful reset does not return, so the return below is not reached then.
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

namespace {

// Carries the request of one walk unchanged to each ConfigureOne call. The mode flags are tested
// in the order force, validate, set; with none of them true the request is a plain listing.
struct WalkRequest {
  CONST CHAR8 *Language;
  BOOLEAN ForceDefaults;
  UINT32 DefaultType;
  BOOLEAN AllChildren;
  BOOLEAN ValidateOptions;
  BOOLEAN SetOptions;
  EFI_HANDLE Driver, Controller, Child;
};

// One of force, validate, set or list on a controller (or a child of it). Returns
// TRUE when the protocol reported a failure.
BOOLEAN ConfigureOne(EFI_DRIVER_CONFIGURATION_PROTOCOL *Configuration, CONST WalkRequest &R,
                     EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, CHAR8 *Best) {
  // Starts as "none", so a driver that succeeds without writing an action causes no stop or
  // restart.
  EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action = EfiDriverConfigurationActionNone;
  // A lambda because the set branch prints the same title twice: once before the driver's screens
  // and again after they are cleared.
  auto Title = [&]() {
    if (Child == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_CTRL_LANG, mDriver1HiiHandle, IndexOfHandle(Driver),
                      IndexOfHandle(Controller), Configuration->SupportedLanguages);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_CHILD_LANG, mDriver1HiiHandle, IndexOfHandle(Driver),
                      IndexOfHandle(Controller), IndexOfHandle(Child), Configuration->SupportedLanguages);
    }
  };
  Title();
  if (R.ForceDefaults) {
    EFI_STATUS Status =
        Configuration->ForceDefaults(Configuration, Controller, Child, R.DefaultType, &Action);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_DEF_FORCED_FAILED, mDriver1HiiHandle, Status);
      return TRUE;
    }
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_DEF_FORCED, mDriver1HiiHandle);
    // Runs only after success; on failure the function has already returned, and the action value
    // is not used.
    ProcessConfigurationAction(Driver, Controller, Child, Action);
  } else if (R.ValidateOptions) {
    EFI_STATUS Status = Configuration->OptionsValid(Configuration, Controller, Child);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_OPTIONS_NOT_VALID, mDriver1HiiHandle, Status);
      return TRUE;
    }
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_OPTIONS_VALID, mDriver1HiiHandle);
  } else if (R.SetOptions) {
    ClearConsole();
    // Best must be a language this driver supports, since its option screens are shown in it.
    EFI_STATUS Status = Configuration->SetOptions(Configuration, Controller, Child, Best, &Action);
    ClearConsole();
    Title();
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NOT_SET, mDriver1HiiHandle, Status);
      return TRUE;
    }
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_SET, mDriver1HiiHandle);
    ProcessConfigurationAction(Driver, Controller, Child, Action);
  } else {
    // Listing calls nothing on the driver; the title already printed is the whole entry.
    PrintToConsole(u"\n");
  }
  return FALSE;
}

}  // namespace

// Visits one named driver or every driver with a configuration protocol, then the controllers it
// manages and, on request, their children. A driver that cannot be handled does not stop the walk:
// the rest are still visited, and Result keeps the last problem recorded. No driver at all gives
// SHELL_NOT_FOUND.
SHELL_STATUS DriverConfigurationWalk(CONST CHAR8 *Language, BOOLEAN ForceDefaults, UINT32 DefaultType,
                                     BOOLEAN AllChildren, BOOLEAN ValidateOptions, BOOLEAN SetOptions,
                                     EFI_HANDLE DriverNamed, EFI_HANDLE ControllerNamed,
                                     EFI_HANDLE ChildNamed) {
  // Setting options is interactive, so it is not done for all children at once; without a named
  // child the request turns into a listing. This must come before the request is filled in,
  // because ConfigureOne reads the copy.
  if (AllChildren && ChildNamed == nullptr) SetOptions = FALSE;
  WalkRequest R{Language,   ForceDefaults, DefaultType,     AllChildren, ValidateOptions,
                SetOptions, DriverNamed,   ControllerNamed, ChildNamed};
  if (ForceDefaults) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_FORCE_D, mDriver1HiiHandle, static_cast<UINTN>(DefaultType));
  } else if (ValidateOptions) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_VALIDATE, mDriver1HiiHandle);
  } else if (SetOptions) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_SET_OPTIONS, mDriver1HiiHandle);
  }
  EFI_HANDLE *Drivers = nullptr;
  UINTN DriverCount = 0;
  if (DriverNamed != nullptr) {
    // Built as a pool array with a null end, the same shape the search below returns, so one loop
    // and one PoolFree serve both cases.
    Drivers = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
    if (Drivers == nullptr) return SHELL_OUT_OF_RESOURCES;
    Drivers[0] = DriverNamed;
    DriverCount = 1;
  } else {
    CONST EFI_GUID *Protocols[] = {&gEfiDriverConfigurationProtocolGuid,
                                   &gEfiDriverConfiguration2ProtocolGuid, nullptr};
    // The list ends with a null handle and carries no count, so the entries are counted here.
    Drivers = HandlesWithAnyProtocol(Protocols);
    while (Drivers != nullptr && Drivers[DriverCount] != nullptr) DriverCount++;
  }
  if (DriverCount == 0) {
    if (Drivers != nullptr) PoolFree(Drivers);
    return SHELL_NOT_FOUND;
  }
  CONST CHAR8 *Wanted = Language != nullptr ? Language : "";
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (UINTN D = 0; D < DriverCount; D++) {
    EFI_HANDLE Driver = Drivers[D];
    EFI_DRIVER_CONFIGURATION_PROTOCOL *Configuration = nullptr;
    BOOLEAN Older = FALSE;
    // The newer protocol is preferred. Both have the same layout, so one pointer type serves for
    // either, and Older remembers which one was found.
    if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverConfiguration2ProtocolGuid,
                                    reinterpret_cast<VOID **>(&Configuration), nullptr, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        Configuration == nullptr) {
      Configuration = nullptr;
      Older = TRUE;
      if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverConfigurationProtocolGuid,
                                      reinterpret_cast<VOID **>(&Configuration), nullptr, nullptr,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        Configuration = nullptr;
      }
    }
    if (Configuration == nullptr) {
      Result = SHELL_UNSUPPORTED;
      continue;
    }
    // The older protocol lists three-letter ISO 639-2 codes and the newer one RFC 4646 tags, so
    // the flag tells how to read the list. The driver's own list comes last as a fallback for when
    // the wanted language is not supported.
    CHAR8 *Best = PickBestLanguage(Configuration->SupportedLanguages, Older ? 1 : 0, Wanted,
                                   Configuration->SupportedLanguages, nullptr);
    if (Best == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drvcfg", u"-l");
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    UINTN *Types = nullptr;
    // Handles and Types are parallel arrays: Types[I] holds the relation bits of Handles[I]. On
    // failure only Best is freed here.
    if (EFI_ERROR(ComputeHandleRelations(Driver, nullptr, &Count, &Handles, &Types))) {
      PoolFree(Best);
      continue;
    }
    // With no controller named, null controller and child handles ask the driver to set options
    // for itself as a whole.
    if (SetOptions && ControllerNamed == nullptr) {
      // Driver-wide options, then the action on each controller it manages.
      EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action = EfiDriverConfigurationActionNone;
      ClearConsole();
      EFI_STATUS Status = Configuration->SetOptions(Configuration, nullptr, nullptr, Best, &Action);
      ClearConsole();
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_ALL_LANG, mDriver1HiiHandle, IndexOfHandle(Driver),
                      Configuration->SupportedLanguages);
      if (!EFI_ERROR(Status)) {
        PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_SET, mDriver1HiiHandle);
        for (UINTN I = 0; I < Count; I++) {
          // The driver gives one action for all its controllers, so it is repeated for each handle
          // whose relation bits include controller; other related handles are passed over.
          if ((Types[I] & RelationController) != 0)
            ProcessConfigurationAction(Driver, Handles[I], nullptr, Action);
        }
      } else {
        PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NOT_SET, mDriver1HiiHandle, Status);
      }
    } else {
      for (UINTN I = 0; I < Count; I++) {
        if ((Types[I] & RelationController) == 0) continue;
        if (ControllerNamed != nullptr && Handles[I] != ControllerNamed) continue;
        // When a child is named, the controller itself is left alone and only that child is
        // configured below.
        if (ChildNamed == nullptr && ConfigureOne(Configuration, R, Driver, Handles[I], nullptr, Best)) {
          Result = SHELL_DEVICE_ERROR;
        }
        // Children are visited for "-c" or for a named child. Validating with "-c" a controller
        // that has two children makes three ConfigureOne calls: one for the controller and one for
        // each child.
        if (!AllChildren && ChildNamed == nullptr) continue;
        UINTN ChildCount = 0;
        EFI_HANDLE *Children = nullptr;
        UINTN *ChildTypes = nullptr;
        if (EFI_ERROR(ComputeHandleRelations(Driver, Handles[I], &ChildCount, &Children, &ChildTypes)))
          continue;
        for (UINTN C = 0; C < ChildCount; C++) {
          if ((ChildTypes[C] & RelationChild) == 0) continue;
          // A named child is matched among this controller's children, so a handle that is not its
          // child configures nothing.
          if (ChildNamed != nullptr && Children[C] != ChildNamed) continue;
          if (ConfigureOne(Configuration, R, Driver, Handles[I], Children[C], Best))
            Result = SHELL_DEVICE_ERROR;
        }
        PoolFree(Children);
        PoolFree(ChildTypes);
      }
    }
    PoolFree(Best);
    PoolFree(Handles);
    PoolFree(Types);
  }
  PoolFree(Drivers);
  return Result;
}

// Finds the package list whose stored device path equals DevPath1. The caller must pass a handle
// variable already set to null, because null is also what keeps both search loops going. The first
// match wins.
EFI_STATUS HiiHandleForDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevPath1, EFI_HII_HANDLE *HiiHandle,
                                  EFI_HII_DATABASE_PROTOCOL *HiiDb) {
  ASSERT(DevPath1 != nullptr);
  ASSERT(*HiiHandle == nullptr);
  ASSERT(HiiDb != nullptr);
  if (DevPath1 == nullptr || HiiHandle == nullptr || HiiDb == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = 0;
  EFI_STATUS Status = HiiDb->ListPackageLists(HiiDb, EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Size, nullptr);
  // The call with no buffer is expected to fail with the size needed. Success here means there are
  // no lists with a device path, which becomes EFI_NOT_FOUND.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  zorn::PoolPtr<EFI_HII_HANDLE[]> Handles(PoolAllocZeroed(Size));
  if (!Handles) return EFI_OUT_OF_RESOURCES;
  Status = HiiDb->ListPackageLists(HiiDb, EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Size, Handles.get());
  if (EFI_ERROR(Status)) return Status;
  // Size is in bytes, and the second call updated it to what was really written: 24 bytes with
  // 8-byte handles are three lists.
  for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE) && *HiiHandle == nullptr; I++) {
    UINTN ListSize = 0;
    // The same two-step size query, now for one list; a list that gives no size is passed over and
    // the search goes on.
    if (HiiDb->ExportPackageLists(HiiDb, Handles[I], &ListSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    zorn::PoolPtr<UINT8[]> Lists(PoolAllocZeroed(ListSize));
    if (!Lists) break;
    if (EFI_ERROR(HiiDb->ExportPackageLists(HiiDb, Handles[I], &ListSize,
                                            reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Lists.get())))) {
      continue;
    }
    HiiPackageCursor Cursor;
    HiiPackageWalkStart(&Cursor, Lists.get(), ListSize);
    while (*HiiHandle == nullptr && HiiPackageWalkNext(&Cursor) == EFI_SUCCESS) {
      // The comparison takes the address of a path pointer, so it is given a local copy.
      // Cursor.Path is null for a list without a device path, which can never match.
      CONST EFI_DEVICE_PATH_PROTOCOL *Given = DevPath1;
      if (Cursor.Path != nullptr && CompareDevicePathsAsText(&Given, &Cursor.Path) == 0)
        *HiiHandle = Handles[I];
    }
  }
  return *HiiHandle != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// A null Device is allowed and gives success with a null HII handle. Export relies on this to mean
// every package list, so a caller that needs one real handle must test the result for null as
// well, as import does.
EFI_STATUS HiiHandleForDevice(EFI_HANDLE Device, EFI_HII_HANDLE *HiiHandle,
                              EFI_HII_DATABASE_PROTOCOL *HiiDb) {
  if (HiiDb == nullptr || HiiHandle == nullptr) return EFI_INVALID_PARAMETER;
  *HiiHandle = nullptr;
  if (Device == nullptr) return EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path),
                                  gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  return HiiHandleForDevicePath(Path, HiiHandle, HiiDb);
}

namespace {

EFI_HII_DATABASE_PROTOCOL *LocateHiiDatabase() {
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db)))) {
    return nullptr;
  }
  if (Db == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROTOCOL_NF, mDriver1HiiHandle, u"drvcfg",
                    u"EfiHiiDatabaseProtocol", &gEfiHiiDatabaseProtocolGuid);
  }
  return Db;
}

// Reads and checks the whole file, then updates the HII database. With a driver handle the data
// goes to that device; without one, each list is matched by the device path it carries.
SHELL_STATUS ImportFromFile(CONST CHAR16 *FileName, EFI_HANDLE Driver) {
  SHELL_FILE_HANDLE File = nullptr;
  if (EFI_ERROR(OpenByPathName(FileName, &File, EFI_FILE_MODE_READ, 0))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_OPEN_FAIL, mDriver1HiiHandle, u"drvcfg", FileName);
    return SHELL_DEVICE_ERROR;
  }
  // Closes the file on every return below, so the error paths need no close of their own.
  zorn::ScopeExit CloseFile([&File] { CloseOpenFile(&File); });
  EFI_HII_DATABASE_PROTOCOL *Db = LocateHiiDatabase();
  if (Db == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROTOCOL_NF, mDriver1HiiHandle, u"drvcfg",
                    u"EfiHiiDatabaseProtocol", &gEfiHiiDatabaseProtocolGuid);
    return SHELL_NOT_FOUND;
  }
  UINT64 FileSize = 0;
  zorn::PoolPtr<UINT8[]> Buffer;
  UINTN Size = 0;
  EFI_STATUS Status = FileSizeOf(File, &FileSize);
  // An empty file holds no list to import, and the upper bound keeps the later conversion to UINTN
  // exact on 32-bit platforms too.
  if (!EFI_ERROR(Status) && (FileSize == 0 || FileSize > MAX_UINT32)) Status = EFI_BAD_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) {
    Size = static_cast<UINTN>(FileSize);
    Buffer.reset(static_cast<UINT8 *>(PoolAllocZeroed(Size)));
    Status = !Buffer ? EFI_OUT_OF_RESOURCES : ReadOpenFile(File, &Size, Buffer.get());
    // A short read would leave zeros at the end of the buffer, so it counts as a device error.
    if (!EFI_ERROR(Status) && Size != FileSize) Status = EFI_DEVICE_ERROR;
  }
  // The whole file is checked before anything of it reaches the database: every list
  // and every package must lie inside the file and inside its list.
  HiiPackageCursor Cursor;
  HiiPackageWalkStart(&Cursor, Buffer.get(), Size);
  EFI_STATUS Walk = EFI_SUCCESS;
  // The body is empty because only the final status matters. Status is tested first, so the cursor
  // is not advanced when the read failed and there may be no buffer.
  while (!EFI_ERROR(Status) && (Walk = HiiPackageWalkNext(&Cursor)) == EFI_SUCCESS) {
  }
  // Only EFI_END_OF_FILE proves that the walk passed cleanly over every package; any other ending
  // means a malformed file.
  if (EFI_ERROR(Status) || Walk != EFI_END_OF_FILE) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_READ_FAIL, mDriver1HiiHandle, u"drvcfg", FileName);
    return SHELL_DEVICE_ERROR;
  }
  if (Driver != nullptr) {
    EFI_HII_HANDLE HiiHandle = nullptr;
    // Both tests are needed, because the lookup can succeed with a null handle.
    if (EFI_ERROR(HiiHandleForDevice(Driver, &HiiHandle, Db)) || HiiHandle == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_HANDLE_NOT, mDriver1HiiHandle, u"drvcfg",
                      IndexOfHandle(Driver), u"Device");
      return SHELL_DEVICE_ERROR;
    }
    Status =
        Db->UpdatePackageList(Db, HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Buffer.get()));
  }
  // Without a driver handle each list goes to the device its path names; a file none of
  // whose lists names a device imports nothing, which is a failure, not success.
  BOOLEAN Matched = Driver != nullptr;
  // The checking walk used up the cursor, so it is started again from the beginning of the buffer.
  HiiPackageWalkStart(&Cursor, Buffer.get(), Size);
  // The first failed update ends the loop; lists applied before it stay in the database.
  while (Driver == nullptr && !EFI_ERROR(Status) && HiiPackageWalkNext(&Cursor) == EFI_SUCCESS) {
    if (Cursor.Path == nullptr) continue;
    EFI_HII_HANDLE HiiHandle = nullptr;
    // A list for a device that is not present is reported and skipped, so the other lists in the
    // file still get their turn.
    if (EFI_ERROR(HiiHandleForDevicePath(Cursor.Path, &HiiHandle, Db))) {
      zorn::PoolString Text(DevicePathAsText(Cursor.Path, TRUE, TRUE));
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_IN_FILE_NF, mDriver1HiiHandle, Text.get());
      continue;
    }
    Status = Db->UpdatePackageList(Db, HiiHandle, Cursor.List);
    Matched = TRUE;
    // LocateDevicePath moves the pointer it is given past the part it matched, so it works on a
    // copy and Cursor.Path stays as it was.
    EFI_DEVICE_PATH_PROTOCOL *Rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Cursor.Path);
    EFI_HANDLE Device = nullptr;
    // This lookup only finds the handle number for the message; when it fails, the update still
    // counts.
    if (!EFI_ERROR(Status) &&
        !EFI_ERROR(gBS->LocateDevicePath(&gEfiHiiConfigAccessProtocolGuid, &Rest, &Device))) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_DONE_HII, mDriver1HiiHandle, IndexOfHandle(Device));
    }
  }
  // Tested before Matched, because a failed update also sets Matched and must not be reported as
  // done.
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_UEFI_FUNC_WARN, mDriver1HiiHandle, u"drvcfg",
                    u"HiiDatabase->UpdatePackageList", Status);
    return SHELL_DEVICE_ERROR;
  }
  if (!Matched) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NONE_MATCHED, mDriver1HiiHandle);
    return SHELL_NOT_FOUND;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_COMP, mDriver1HiiHandle);
  return SHELL_SUCCESS;
}

// Writes the package lists of one device, or of the whole database when Driver is null, to the
// file. CheckArguments has already refused a name that exists, so opening with the create flag
// makes a new file.
SHELL_STATUS ExportToFile(CONST CHAR16 *FileName, EFI_HANDLE Driver) {
  SHELL_FILE_HANDLE File = nullptr;
  if (EFI_ERROR(OpenByPathName(FileName, &File,
                               EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_OPEN_FAIL, mDriver1HiiHandle, u"drvcfg", FileName);
    return SHELL_DEVICE_ERROR;
  }
  EFI_HII_DATABASE_PROTOCOL *Db = LocateHiiDatabase();
  if (Db == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROTOCOL_NF, mDriver1HiiHandle, u"drvcfg",
                    u"EfiHiiDatabaseProtocol", &gEfiHiiDatabaseProtocolGuid);
    CloseOpenFile(&File);
    return SHELL_NOT_FOUND;
  }
  // Stays null when no driver is given, and ExportPackageLists takes a null handle as a request
  // for all lists.
  EFI_HII_HANDLE HiiHandle = nullptr;
  if (EFI_ERROR(HiiHandleForDevice(Driver, &HiiHandle, Db))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_HANDLE_NOT, mDriver1HiiHandle, u"drvcfg", IndexOfHandle(Driver),
                    u"Device");
    CloseOpenFile(&File);
    return SHELL_DEVICE_ERROR;
  }
  UINTN Size = 0;
  UINT8 *Buffer = nullptr;
  // The first call only learns the size. Its "too small" answer is the normal path into the
  // allocation, not an error.
  EFI_STATUS Status = Db->ExportPackageLists(Db, HiiHandle, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Size));
    Status = Buffer == nullptr
                 ? EFI_OUT_OF_RESOURCES
                 : Db->ExportPackageLists(Db, HiiHandle, &Size,
                                          reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Buffer));
  }
  // Allocation and export failures skip the write and end in the same message as a failed write,
  // after the file is closed and the buffer freed.
  if (!EFI_ERROR(Status)) Status = WriteOpenFile(File, &Size, Buffer);
  CloseOpenFile(&File);
  if (Buffer != nullptr) PoolFree(Buffer);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_WRITE_FAIL, mDriver1HiiHandle, u"drvcfg", FileName);
    return SHELL_DEVICE_ERROR;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_COMP, mDriver1HiiHandle);
  return SHELL_SUCCESS;
}

// The checked command line. It must start zeroed, because CheckArguments fills in only what was
// typed and a null handle means "not given". Handles holds the driver, controller and child in
// that order.
struct Arguments {
  BOOLEAN Hii;
  CHAR8 *Language;
  UINT32 DefaultType;
  EFI_HANDLE Handles[3];
};

// Checks the command line in the documented order; SHELL_SUCCESS or the status after
// the message.
SHELL_STATUS CheckArguments(ListLink *List, Arguments *A) {
  // The command name counts as one word, so 4 allows for the three handles.
  if (CountPositionalArguments(List) > 4) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"drvcfg");
    return SHELL_INVALID_PARAMETER;
  }
  if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drvcfg", u"-l");
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *In = OptionValueText(List, u"-i");
  CONST CHAR16 *Out = OptionValueText(List, u"-o");
  // The input file must exist and the output file must not, so an export never overwrites a file
  // already there.
  if (In != nullptr && EFI_ERROR(PathExistsCheck(In))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_NF, mDriver1HiiHandle, u"drvcfg", In);
    return SHELL_INVALID_PARAMETER;
  }
  if (Out != nullptr && !EFI_ERROR(PathExistsCheck(Out))) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_FILE_EXIST, mDriver1HiiHandle, u"drvcfg", Out);
    return SHELL_INVALID_PARAMETER;
  }
  if (OptionIsPresent(List, u"-f")) {
    CONST CHAR16 *Type = OptionValueText(List, u"-f");
    UINT64 Value = 0;
    if (Type == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drvcfg", u"-f");
      return SHELL_INVALID_PARAMETER;
    }
    // The value is parsed as 64 bits and then checked against the 32-bit field: 4294967295 is
    // accepted, while 4294967296 is refused instead of being cut to 0.
    if (EFI_ERROR(ParseNumberText(Type, &Value, FALSE, FALSE)) || Value > MAX_UINT32) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PROBLEM_VAL, mDriver1HiiHandle, u"drvcfg", Type, u"-f");
      return SHELL_INVALID_PARAMETER;
    }
    A->DefaultType = static_cast<UINT32>(Value);
  }
  // A word that names no handle is refused: taken as "not given" it would configure
  // every driver.
  for (UINTN I = 0; I < 3; I++) {
    CONST CHAR16 *Word = PositionalArgument(List, I + 1);
    if (Word != nullptr && EFI_ERROR(HandleFromWord(Word, &A->Handles[I]))) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"drvcfg", Word);
      return SHELL_INVALID_PARAMETER;
    }
  }
  if ((OptionIsPresent(List, u"-i") && In == nullptr) || (OptionIsPresent(List, u"-o") && Out == nullptr)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"drvcfg",
                    OptionIsPresent(List, u"-i") ? u"-i" : u"-o");
    return SHELL_INVALID_PARAMETER;
  }
  static CONST CHAR16 *const kConflicts[][2] = {
      {u"-v", u"-f"}, {u"-v", u"-s"}, {u"-s", u"-f"}, {u"-i", u"-o"}};
  // The first pair found is the one reported: with "-v", "-s" and "-f" all typed, the message
  // names "-v" and "-f".
  for (auto &Pair : kConflicts) {
    if (OptionIsPresent(List, Pair[0]) && OptionIsPresent(List, Pair[1])) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_CON, mDriver1HiiHandle, u"drvcfg", Pair[0], Pair[1]);
      return SHELL_INVALID_PARAMETER;
    }
  }
  // The only allocation made here and the last step, so a refused command line leaves no language
  // string behind.
  A->Language = Driver1AsciiLanguage(OptionValueText(List, u"-l"));
  return SHELL_SUCCESS;
}

// Passes the options on as walk flags. An option that the chosen table does not know is simply
// absent from the list and gives FALSE.
SHELL_STATUS Walk(ListLink *List, CONST Arguments &A) {
  SHELL_STATUS Result = DriverConfigurationWalk(
      A.Language, OptionIsPresent(List, u"-f"), A.DefaultType, OptionIsPresent(List, u"-c"),
      OptionIsPresent(List, u"-v"), OptionIsPresent(List, u"-s"), A.Handles[0], A.Handles[1], A.Handles[2]);
  if (Result == SHELL_UNSUPPORTED) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NOT_SUPPORT, mDriver1HiiHandle, IndexOfHandle(A.Handles[0]));
  }
  return Result;
}

// Picks the work to do from the mode, the handle and the options. Outside HII mode everything goes
// to the configuration walk. In HII mode the file options need a device with the HII configuration
// access protocol, if a handle is given at all.
SHELL_STATUS Dispatch(ListLink *List, CONST Arguments &A) {
  if (!A.Hii) return Walk(List, A);
  EFI_HANDLE Driver = A.Handles[0];
  BOOLEAN Files = OptionIsPresent(List, u"-i") || OptionIsPresent(List, u"-o");
  if (Driver != nullptr && !Driver1HandleHas(Driver, &gEfiHiiConfigAccessProtocolGuid)) {
    if (Files) {
      PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NOT_SUPPORT, mDriver1HiiHandle, IndexOfHandle(Driver));
      return SHELL_UNSUPPORTED;
    }
    // A handle without HII access may still be a driver with a configuration protocol, so the walk
    // gets to try it.
    return Walk(List, A);
  }
  if (OptionIsPresent(List, u"-s") || OptionIsPresent(List, u"-f"))
    return Files ? SHELL_SUCCESS : Walk(List, A);
  if (OptionIsPresent(List, u"-i")) return ImportFromFile(OptionValueText(List, u"-i"), Driver);
  if (OptionIsPresent(List, u"-o")) return ExportToFile(OptionValueText(List, u"-o"), Driver);
  // With a handle and no option there is nothing to change, so the command only confirms that the
  // device is configurable through HII.
  if (Driver != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_HII_HANDLE, mDriver1HiiHandle, IndexOfHandle(Driver));
    return SHELL_SUCCESS;
  }
  // From here on nothing was asked for by name, so both kinds are listed: first the HII devices,
  // then the drivers with a configuration protocol.
  BOOLEAN Listed = FALSE;
  EFI_HANDLE *Handles = HandlesWithProtocol(&gEfiHiiConfigAccessProtocolGuid);
  for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_HII_HANDLE, mDriver1HiiHandle, IndexOfHandle(Handles[I]));
    Listed = TRUE;
  }
  if (Handles != nullptr) PoolFree(Handles);
  // All flags are off and no handles are given, which makes this walk a plain listing of every
  // driver.
  SHELL_STATUS Result =
      DriverConfigurationWalk(A.Language, FALSE, 0, FALSE, FALSE, FALSE, nullptr, nullptr, nullptr);
  // The message appears only when both listings came up short. Finding nothing is not an error for
  // a listing, so the command still succeeds.
  if (!Listed && Result != SHELL_SUCCESS)
    PrintHiiMessage(-1, -1, nullptr, STR_DRVCFG_NONE_FOUND, mDriver1HiiHandle);
  return SHELL_SUCCESS;
}

}  // namespace

// Chooses the option table, then checks and dispatches. The argument list and the language are
// released here after both steps, whatever their result, so the functions below this one must not
// free them.
extern "C" SHELL_STATUS EFIAPI RunCommandDrvcfg(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  // The HII table first; more than one handle word, or a configuration flag, means the
  // configuration table.
  Arguments A{};
  ListLink *List = nullptr;
  CHAR16 *Problem = nullptr;
  // The limit of 2 is the command name and one handle. "drvcfg 1A" stays in HII mode, while
  // "drvcfg 1A 2B" names a controller and is parsed again with the other table.
  if (!EFI_ERROR(ParseCommandOptions(kHiiOptions, &List, &Problem, FALSE)) &&
      CountPositionalArguments(List) <= 2) {
    A.Hii = TRUE;
  } else {
    // The first parse may have succeeded and been turned down only for its word count, so its list
    // is released before List is used again.
    if (List != nullptr) ReleaseArgumentList(List);
    List = nullptr;
    Result = Driver1ParseOptions(kConfigurationOptions, u"drvcfg", &List);
  }
  // Belongs to the first parse, whose unknown word is not reported because the second table may
  // accept it; the second parse reports its own.
  if (Problem != nullptr) PoolFree(Problem);
  if (Result != SHELL_SUCCESS) return Result;
  Result = CheckArguments(List, &A);
  if (Result == SHELL_SUCCESS) Result = Dispatch(List, A);
  // Null when "-l" was not given or the checks failed.
  if (A.Language != nullptr) PoolFree(A.Language);
  ReleaseArgumentList(List);
  return Result;
}
