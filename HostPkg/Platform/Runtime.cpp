// Runtime services: variables (optionally kept in a file), time, reset.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Core.h"

namespace host {

namespace {

// Implements the UEFI runtime services over a Core reached through gCore, whose Variables vector
// is the variable store. Guest calls enter through the static service functions that
// InitRuntimeServices puts in the table, while host code uses the Platform methods. Both find
// entries with Core::FindVariable, which keeps a hash index beside the vector and hands out
// pointers into it, so such a pointer must not be used after an entry is added or removed.
// LoadVariables fills the store from the file, and SaveVariables writes the non-volatile entries
// back. Time is a base clock plus an offset that SetTimeService stores.
constexpr UINT64 kStorageSize = 1u << 20;
// Bounds the data of a single variable, both when the guest sets it and when a record is read from
// the file. An append is measured by the resulting total.
constexpr UINT64 kMaxVariableSize = 64u << 10;
// Eight bytes without a terminating NUL, so sizeof gives exactly the length to write, to compare
// and to skip before the first record.
constexpr char kFileMagic[8] = {'Z', 'V', 'A', 'R', 'S', '0', '1', '\n'};

// A result equal to Limit means no terminator was found within it; callers test for that before
// they treat Name as a string.
size_t NameUnits(const CHAR16 *Name, size_t Limit) {
  size_t Units = 0;
  while (Units < Limit && Name[Units] != 0) Units++;
  return Units;
}

UINT64 StorageUsed() {
  return gCore->VariableStorage();
}

// The cost charged against kStorageSize: data, name with its terminator, and a flat 32 bytes. A
// 4-unit name with 8 bytes of data costs 8 + 10 + 32 = 50. SetVariableService repeats this sum for
// a new entry, so the two must change together.
uint64_t StorageOf(const Variable &Var) {
  return Var.Data.size() + (Var.Name.size() + 1) * 2 + 32;
}

// Builds the index key: the name, a NUL, then the GUID's 16 bytes as 8 units, so a 4-unit name
// gives 13 units. The name is read up to its first NUL, so the separator cannot be mistaken for
// part of it.
std::u16string VariableKey(const char16_t *Name, const EFI_GUID &Guid) {
  std::u16string Key(Name);
  Key.push_back(u'\0');
  Key.append(reinterpret_cast<const char16_t *>(&Guid), sizeof(Guid) / sizeof(char16_t));
  return Key;
}

EFI_STATUS EFIAPI GetVariableService(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                     VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  Variable *Var = gCore->FindVariable(reinterpret_cast<char16_t *>(Name), *Guid);
  if (Var == nullptr) return EFI_NOT_FOUND;
  // Filled in before the size test, so a caller that only probes for the size also learns the
  // attributes.
  if (Attributes != nullptr) *Attributes = Var->Attributes;
  // Tested before Data is looked at: a size of 0 with a null Data is the usual way to ask how much
  // room is needed, and must get EFI_BUFFER_TOO_SMALL rather than EFI_INVALID_PARAMETER.
  if (*DataSize < Var->Data.size()) {
    *DataSize = Var->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !Var->Data.empty()) return EFI_INVALID_PARAMETER;
  *DataSize = Var->Data.size();
  if (!Var->Data.empty()) memcpy(Data, Var->Data.data(), Var->Data.size());
  return EFI_SUCCESS;
}

// Walks the store in vector order without keeping state between calls: the name and GUID passed in
// are looked up, and the entry after them is returned. An empty name starts at entry 0. If the
// named variable has been removed meanwhile, the walk cannot continue and EFI_INVALID_PARAMETER is
// returned.
EFI_STATUS EFIAPI GetNextVariableNameService(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  Core &C = *gCore;
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr || *NameSize < 2)
    return EFI_INVALID_PARAMETER;
  // NameSize is in bytes and is halved to units, rounding down: 7 bytes hold 3 units.
  size_t Units = NameUnits(Name, *NameSize / 2);
  if (Units == *NameSize / 2) return EFI_INVALID_PARAMETER;  // no terminator in the buffer
  size_t Next = 0;
  if (Units != 0) {
    std::u16string Current(reinterpret_cast<char16_t *>(Name), Units);
    const Variable *Found = C.FindVariable(Current.c_str(), *Guid);
    if (Found == nullptr) return EFI_INVALID_PARAMETER;
    // FindVariable returns a pointer into Variables, so subtracting the start of the vector gives
    // the entry's position.
    Next = static_cast<size_t>(Found - C.Variables.data()) + 1;
  }
  if (Next >= C.Variables.size()) return EFI_NOT_FOUND;
  const Variable &Var = C.Variables[Next];
  UINTN Needed = (Var.Name.size() + 1) * 2;
  // Name and Guid are left untouched here, so the caller can repeat the call with a larger buffer
  // and the same starting point.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Name, Var.Name.data(), Var.Name.size() * 2);
  Name[Var.Name.size()] = 0;
  *Guid = Var.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// Checks the arguments, asks the registered write checks, then deletes, appends or replaces, and
// finally saves if a non-volatile variable is concerned. Nothing in the store is changed before
// the argument and capacity checks have passed.
EFI_STATUS EFIAPI SetVariableService(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                     VOID *Data) {
  Core &C = *gCore;
  if (Name == nullptr || Guid == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT32 Known = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                           EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                           EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                           EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if ((Attributes & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if (Attributes &
      (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return EFI_UNSUPPORTED;
  }
  // Append is a way of writing, not a property of the variable, so it is stripped before
  // attributes are compared or stored.
  UINT32 Kind = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Zero attributes are let through because they ask for a deletion; other combinations must
  // include boot service access.
  if (Kind != 0 && (Kind & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if ((Kind & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Kind & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // At most 1023 units are accepted, as the terminator must be among the first 1024. Bounding
  // DataSize here also keeps the size sums further down from overflowing.
  size_t Units = NameUnits(Name, 1024);
  if (Units == 1024 || DataSize > kMaxVariableSize) return EFI_INVALID_PARAMETER;
  if (!C.VariableWriteChecks.empty()) {
    std::u16string Text(reinterpret_cast<char16_t *>(Name), Units);
    // The checks run in the order they were added, and the first status other than EFI_SUCCESS is
    // returned as it is. They see deletions and appends too, with the caller's unstripped
    // attributes.
    for (const Platform::VariableWriteCheck &Check : C.VariableWriteChecks) {
      EFI_STATUS Refused = Check(Text, *Guid, Attributes, DataSize);
      if (Refused != EFI_SUCCESS) return Refused;
    }
  }
  // Looked up after the checks have run, so the pointer is fresh when it is used below.
  Variable *Var = C.FindVariable(reinterpret_cast<char16_t *>(Name), *Guid);
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool Delete = !Append && (DataSize == 0 || Kind == 0);
  // An existing variable keeps its attributes: changing them takes a deletion first. Kind 0 is
  // exempt so that a deletion need not name them.
  if (Var != nullptr && Kind != 0 && Var->Attributes != Kind) return EFI_INVALID_PARAMETER;
  // Worked out before the removal, which invalidates Var. The old attributes count as well:
  // deleting a non-volatile variable with attributes 0 must still reach the file.
  bool Persist =
      (Var != nullptr && (Var->Attributes & EFI_VARIABLE_NON_VOLATILE)) || (Kind & EFI_VARIABLE_NON_VOLATILE);
  if (Delete) {
    if (Var == nullptr) return EFI_NOT_FOUND;
    C.RemoveVariable(Var);
  } else if (Append && DataSize == 0) {
    return EFI_SUCCESS;  // nothing to append
  } else {
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    // For a new variable this matches StorageOf: 8 bytes under a 4-unit name need 8 + 10 + 32 =
    // 50.
    UINT64 Grow = DataSize + (Var == nullptr ? (Units + 1) * 2 + 32 : 0);
    if ((Var != nullptr && Append && Var->Data.size() + DataSize > kMaxVariableSize) ||
        StorageUsed() + Grow > kStorageSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Var == nullptr) {
      // Added without data, so AddVariable charges just the name and the flat part;
      // VariableDataChanged below then charges the data from an old size of 0. Var is taken again
      // from the vector because it was null until now.
      C.AddVariable({std::u16string(reinterpret_cast<char16_t *>(Name), Units), *Guid, Kind, {}});
      Var = &C.Variables.back();
    }
    size_t OldSize = Var->Data.size();
    if (Append) {
      Var->Data.insert(Var->Data.end(), Bytes, Bytes + DataSize);
    } else {
      Var->Data.assign(Bytes, Bytes + DataSize);
    }
    C.VariableDataChanged(OldSize, Var->Data.size());
  }
  // The store in memory has already changed at this point; a failing save is reported but does not
  // undo it.
  if (Persist && !C.Config.VariableFile.empty()) return C.SaveVariables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfoService(UINT32 Attributes, UINT64 *MaxStorage, UINT64 *Remaining,
                                           UINT64 *MaxSize) {
  if (MaxStorage == nullptr || Remaining == nullptr || MaxSize == nullptr || Attributes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A query has to describe variables that could exist, and SetVariableService demands boot
  // service access for any non-zero attributes.
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  *MaxStorage = kStorageSize;
  *Remaining = kStorageSize - StorageUsed();
  *MaxSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

// Century years count just when divisible by 400: 2000 is a leap year, 1900 is not.
bool LeapYear(unsigned Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

// Must pass before ToSeconds is used on guest input, since timegm would silently normalise a date
// such as 31 April into 1 May.
bool ValidTime(const EFI_TIME &Time) {
  static const uint8_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Time.Year < 1900 || Time.Year > 9999 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1) return false;
  // The month is already known to be 1 to 12, so the table index is in range. February 2024 gives
  // 28 + 1 = 29.
  unsigned Limit = Days[Time.Month - 1] + (Time.Month == 2 && LeapYear(Time.Year) ? 1 : 0);
  if (Time.Day > Limit || Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) return false;
  if (Time.Nanosecond > 999999999u) return false;
  // The unspecified value lies outside the range of minutes, so it has to be let through
  // separately.
  if (Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time.TimeZone < -1440 || Time.TimeZone > 1440))
    return false;
  return (Time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

// Reads the fields as if they were UTC. TimeZone, Daylight and Nanosecond do not enter, and
// GetTimeService converts back the same way, so the local fields survive the round trip.
int64_t ToSeconds(const EFI_TIME &Time) {
  tm Parts{};
  Parts.tm_year = Time.Year - 1900;
  Parts.tm_mon = Time.Month - 1;
  Parts.tm_mday = Time.Day;
  Parts.tm_hour = Time.Hour;
  Parts.tm_min = Time.Minute;
  Parts.tm_sec = Time.Second;
  return (int64_t)timegm(&Parts);
}

// The clock before any SetTime: the host's, or the fixed start plus elapsed virtual time.
int64_t BaseSeconds() {
  Core &C = *gCore;
  // NowUnits counts 100 ns units, ten million to the second; the division drops the fraction, so
  // 25000000 units add 2 seconds.
  if (C.Config.FixedTime) return ToSeconds(*C.Config.FixedTime) + (int64_t)(C.NowUnits() / 10000000ull);
  return (int64_t)time(nullptr);
}

EFI_STATUS EFIAPI GetTimeService(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  if (gCore->Config.ClockFails) return EFI_DEVICE_ERROR;
  // The offset is 0-based on BaseSeconds, so both terms must be in whole seconds of the same
  // clock.
  time_t Seconds = (time_t)(BaseSeconds() + gCore->TimeOffsetSeconds);
  tm Parts{};
  gmtime_r(&Seconds, &Parts);
  *Time = {};
  Time->Year = (UINT16)(Parts.tm_year + 1900);
  Time->Month = (UINT8)(Parts.tm_mon + 1);
  Time->Day = (UINT8)Parts.tm_mday;
  Time->Hour = (UINT8)Parts.tm_hour;
  Time->Minute = (UINT8)Parts.tm_min;
  Time->Second = (UINT8)Parts.tm_sec;
  // The zone comes from the fixed start if there is one, and is otherwise unspecified. A zone
  // given to SetTimeService overrides both.
  Time->TimeZone = gCore->Config.FixedTime ? gCore->Config.FixedTime->TimeZone : EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = gCore->Config.FixedTime ? gCore->Config.FixedTime->Daylight : 0;
  if (gCore->ClockZoneSet) {
    Time->TimeZone = gCore->ClockTimeZone;
    Time->Daylight = gCore->ClockDaylight;
  }
  // Resolution of 1 Hz and accuracy of 50 parts per million, which the standard expresses in
  // millionths of that unit.
  if (Capabilities != nullptr) *Capabilities = {1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimeService(EFI_TIME *Time) {
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  if (gCore->Config.ClockFails) return EFI_DEVICE_ERROR;
  // Measured from BaseSeconds, which excludes an earlier offset, so a second call replaces the
  // first instead of adding to it. With a base of 1000, setting 1500 stores 500; when the base
  // reaches 1010, GetTimeService reports 1510.
  gCore->TimeOffsetSeconds = ToSeconds(*Time) - BaseSeconds();
  gCore->ClockZoneSet = true;
  gCore->ClockTimeZone = Time->TimeZone;
  gCore->ClockDaylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTimeService(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetWakeupTimeService(BOOLEAN Enable, EFI_TIME *Time) {
  return EFI_UNSUPPORTED;
}

VOID EFIAPI ResetSystemService(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, VOID *Data) {
  gCore->ResetRun(Type, Status, Size, Data);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCountService(UINT32 *High) {
  if (High == nullptr) return EFI_INVALID_PARAMETER;
  // Raises the upper half by one and clears the lower: 0x100000005 becomes 0x200000000, and 2 is
  // returned.
  gCore->MonotonicCount = ((gCore->MonotonicCount >> 32) + 1) << 32;
  *High = (UINT32)(gCore->MonotonicCount >> 32);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVirtualAddressMapService(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerService(UINTN, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateCapsuleService(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleService(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

// The text takes 36 characters and a NUL, which fits the buffer of 40.
std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
           Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
           Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

}  // namespace

// A store of thousands of variables is looked up on every access: by an index, rebuilt
// when entries moved (a removal) or Variables changed size behind AddVariable's back.
Variable *Core::FindVariable(const char16_t *Name, const EFI_GUID &Guid) {
  // The count comparison catches code that adds to or erases from Variables directly, as
  // Platform::WriteVariable does.
  if (!VariableIndexValid || IndexedVariables != Variables.size()) {
    VariableIndex.clear();
    // The first of equal entries wins, as a search from the front finds it.
    for (size_t I = 0; I < Variables.size(); I++) {
      VariableIndex.emplace(VariableKey(Variables[I].Name.c_str(), Variables[I].Guid), I);
    }
    IndexedVariables = Variables.size();
    VariableIndexValid = true;
  }
  auto It = VariableIndex.find(VariableKey(Name, Guid));
  if (It == VariableIndex.end()) return nullptr;
  Variable &Var = Variables[It->second];
  // The entry is compared again because an index position is just a hint if the vector was altered
  // without its count changing. The pointer returned is good until Variables next grows or
  // shrinks.
  return Var.Guid == Guid && Var.Name == Name ? &Var : nullptr;
}

void Core::AddVariable(Variable Var) {
  // Decided before push_back changes the count. An index already out of step is not patched, since
  // a new key would hide the stale ones; FindVariable rebuilds it.
  bool Indexed = VariableIndexValid && IndexedVariables == Variables.size();
  if (VariableBytesValid) VariableBytes += StorageOf(Var);
  Variables.push_back(std::move(Var));
  if (Indexed) {
    const Variable &Added = Variables.back();
    VariableIndex.emplace(VariableKey(Added.Name.c_str(), Added.Guid), Variables.size() - 1);
    IndexedVariables = Variables.size();
  }
}

// The entries after the removed one move down a place; the shell deletes and sets again
// its most recent variables on every command, so that is usually none or few.
void Core::RemoveVariable(Variable *Var) {
  size_t Position = static_cast<size_t>(Var - Variables.data());
  bool Indexed = VariableIndexValid && IndexedVariables == Variables.size();
  // The cost and the key are both taken from the entry, so these steps have to precede the erase.
  if (VariableBytesValid) VariableBytes -= StorageOf(*Var);
  if (Indexed) VariableIndex.erase(VariableKey(Var->Name.c_str(), Var->Guid));
  Variables.erase(Variables.begin() + Position);
  if (!Indexed) return;
  // With five entries and position 3 removed, the former entry 4 now sits at 3 and its key is
  // pointed there.
  for (size_t I = Position; I < Variables.size(); I++) {
    VariableIndex[VariableKey(Variables[I].Name.c_str(), Variables[I].Guid)] = I;
  }
  IndexedVariables = Variables.size();
}

// Counts the whole store on first use or after an invalidation, and otherwise returns the running
// total.
uint64_t Core::VariableStorage() {
  if (!VariableBytesValid) {
    VariableBytes = 0;
    for (const Variable &Var : Variables) VariableBytes += StorageOf(Var);
    VariableBytesValid = true;
  }
  return VariableBytes;
}

void Core::VariableDataChanged(size_t OldSize, size_t NewSize) {
  // The old size is part of the total, so subtracting it first cannot go below zero. Without a
  // valid total there is nothing to adjust, as the next VariableStorage counts afresh.
  if (VariableBytesValid) VariableBytes = VariableBytes - OldSize + NewSize;
}

void Core::PublishOsIndicationsSupported() {
  EFI_GUID Global = EFI_GLOBAL_VARIABLE;
  const char16_t Name[] = u"OsIndicationsSupported";
  Variable *Old = FindVariable(Name, Global);
  // Removed even when no value is configured, so a copy that came from elsewhere does not remain.
  // The new entry is volatile and is therefore skipped by SaveVariables.
  if (Old != nullptr) RemoveVariable(Old);
  if (!Config.OsIndicationsSupported) return;
  uint64_t Value = *Config.OsIndicationsSupported;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Value);
  AddVariable({Name, Global, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
               std::vector<uint8_t>(Bytes, Bytes + sizeof(Value))});
}

// The file: a magic line, then per variable GUID, attributes, name units, data size,
// name, data (little endian).
EFI_STATUS Core::SaveVariables() const {
  // A file of something else is never replaced by variables, nor one read only in part.
  if (VariableFileReadInPart || !VariableFileUsable(Config.VariableFile)) return EFI_DEVICE_ERROR;
  std::string Out(kFileMagic, sizeof(kFileMagic));
  for (const Variable &Var : Variables) {
    if ((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    // With the 16-byte GUID this makes 28 fixed bytes per record; a 4-unit name and 8 data bytes
    // bring it to 28 + 8 + 8 = 44. ReadVariableRecords relies on the same layout.
    uint32_t Header[3] = {Var.Attributes, (uint32_t)Var.Name.size(), (uint32_t)Var.Data.size()};
    Out.append(reinterpret_cast<const char *>(&Var.Guid), sizeof(EFI_GUID));
    Out.append(reinterpret_cast<const char *>(Header), sizeof(Header));
    Out.append(reinterpret_cast<const char *>(Var.Name.data()), Var.Name.size() * 2);
    Out.append(reinterpret_cast<const char *>(Var.Data.data()), Var.Data.size());
  }
  // Written beside the real file and renamed over it, so a failed write leaves the previous
  // contents in place. The inner block closes the stream, flushing it, before the rename.
  std::string Temporary = Config.VariableFile + ".new";
  {
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    if (!File.write(Out.data(), (std::streamsize)Out.size())) return EFI_DEVICE_ERROR;
  }
  return rename(Temporary.c_str(), Config.VariableFile.c_str()) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

namespace {

// The records of a variable file's contents In (magic line checked by the caller), in
// order; DamagedAt is the offset of the first record that cannot be read whole, or npos
// when every record could.
std::vector<Variable> ReadVariableRecords(const std::string &In, size_t &DamagedAt) {
  std::vector<Variable> Out;
  DamagedAt = std::string::npos;
  size_t Offset = sizeof(kFileMagic);
  while (Offset < In.size()) {
    Variable Var;
    uint32_t Header[3];
    // Offset is below the size here, so the subtraction cannot wrap.
    if (In.size() - Offset < sizeof(EFI_GUID) + sizeof(Header)) {
      DamagedAt = Offset;
      break;
    }
    memcpy(&Var.Guid, In.data() + Offset, sizeof(EFI_GUID));
    memcpy(Header, In.data() + Offset + sizeof(EFI_GUID), sizeof(Header));
    size_t Body = Offset + sizeof(EFI_GUID) + sizeof(Header);
    uint64_t NameBytes = (uint64_t)Header[1] * 2;
    // The limits are tested along with the space left, in 64 bits, so absurd lengths in a damaged
    // header can neither overflow the sum nor cause a huge allocation.
    if (Header[1] == 0 || Header[1] > 1024 || Header[2] > kMaxVariableSize ||
        In.size() - Body < NameBytes + Header[2]) {
      DamagedAt = Offset;
      break;
    }
    Var.Attributes = Header[0];
    Var.Name.resize(Header[1]);
    memcpy(Var.Name.data(), In.data() + Body, NameBytes);
    Body += NameBytes;
    Var.Data.assign(In.begin() + (long)Body, In.begin() + (long)(Body + Header[2]));
    Offset = Body + Header[2];
    Out.push_back(std::move(Var));
  }
  return Out;
}

// False means the file could not be opened; an empty file succeeds with empty contents.
bool ReadWholeFile(const std::string &Path, std::string &In) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return false;
  In.assign((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  return true;
}

bool HasMagic(const std::string &In) {
  return In.size() >= sizeof(kFileMagic) && memcmp(In.data(), kFileMagic, sizeof(kFileMagic)) == 0;
}

}  // namespace

void Core::LoadVariables() {
  if (Config.VariableFile.empty()) return;
  std::string In;
  // A file that cannot be opened is no error here: the store simply starts without saved
  // variables.
  if (!ReadWholeFile(Config.VariableFile, In)) return;
  if (!HasMagic(In)) {
    if (!In.empty()) {
      fprintf(stderr, "zorn-host: %s is not a variable file; it is left as it is\n",
              Config.VariableFile.c_str());
    }
    return;
  }
  size_t DamagedAt = std::string::npos;
  for (Variable &Var : ReadVariableRecords(In, DamagedAt)) {
    // Only what SetVariable could have stored and SaveVariables writes is taken: a
    // non-volatile variable with data and a name without NUL. A later record of the
    // same variable replaces the earlier one, as a later write would.
    if ((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || Var.Data.empty() ||
        Var.Name.find(u'\0') != std::u16string::npos) {
      continue;
    }
    // The key is unchanged by the replacement, so the index stays valid; the data size may differ,
    // so the storage total is dropped and counted again when next needed.
    if (Variable *Old = FindVariable(Var.Name.c_str(), Var.Guid)) {
      *Old = std::move(Var);
      VariableBytesValid = false;
      continue;
    }
    AddVariable(std::move(Var));
  }
  if (DamagedAt != std::string::npos) {
    // The records before the damage are used; the file itself is never rewritten, so
    // the records after it are not lost to the next save.
    VariableFileReadInPart = true;
    fprintf(stderr,
            "zorn-host: %s is damaged at offset %zu; the records before it are used and the file is not "
            "rewritten\n",
            Config.VariableFile.c_str(), DamagedAt);
  }
}

bool VariableFileIntact(const std::string &Path, std::string &Error) {
  std::string In;
  if (!ReadWholeFile(Path, In) || !HasMagic(In))
    return true;  // missing, empty or foreign: not for this check
  size_t DamagedAt = std::string::npos;
  // Run just for DamagedAt; the records themselves are discarded, and no Core is touched.
  ReadVariableRecords(In, DamagedAt);
  if (DamagedAt == std::string::npos) return true;
  Error = "the record at offset " + std::to_string(DamagedAt) + " is damaged";
  return false;
}

// Services that are not supported get a function too, so a guest calling one receives
// EFI_UNSUPPORTED instead of jumping through an empty table entry.
void InitRuntimeServices(EFI_RUNTIME_SERVICES &Rt) {
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Rt.GetTime = GetTimeService;
  Rt.SetTime = SetTimeService;
  Rt.GetWakeupTime = GetWakeupTimeService;
  Rt.SetWakeupTime = SetWakeupTimeService;
  Rt.SetVirtualAddressMap = SetVirtualAddressMapService;
  Rt.ConvertPointer = ConvertPointerService;
  Rt.GetVariable = GetVariableService;
  Rt.GetNextVariableName = GetNextVariableNameService;
  Rt.SetVariable = SetVariableService;
  Rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountService;
  Rt.ResetSystem = ResetSystemService;
  Rt.UpdateCapsule = UpdateCapsuleService;
  Rt.QueryCapsuleCapabilities = QueryCapsuleService;
  Rt.QueryVariableInfo = QueryVariableInfoService;
}

void InitBootServices(EFI_BOOT_SERVICES &Bs) {
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision = EFI_BOOT_SERVICES_REVISION;
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  RegisterMemoryServices(Bs);
  RegisterEventServices(Bs);
  RegisterProtocolServices(Bs);
  RegisterImageServices(Bs);
}

// The checks apply to SetVariableService; Platform::WriteVariable does not consult them.
void Platform::AddVariableWriteCheck(VariableWriteCheck Check) {
  Core_->VariableWriteChecks.push_back(std::move(Check));
}

// The host's own write skips the attribute rules, size limits and write checks of
// SetVariableService, and may change the attributes of an existing variable. Empty data or zero
// attributes delete.
EFI_STATUS Platform::WriteVariable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                                   const std::vector<uint8_t> &Data) {
  Core &C = *Core_;
  Variable *Var = C.FindVariable(Name.c_str(), Guid);
  if (Data.empty() || Attributes == 0) {
    if (Var == nullptr) return EFI_NOT_FOUND;
    C.Variables.erase(C.Variables.begin() + (Var - C.Variables.data()));
  } else if (Var != nullptr) {
    Var->Attributes = Attributes;
    Var->Data = Data;
  } else {
    C.Variables.push_back({Name, Guid, Attributes, Data});
  }
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) && !C.Config.VariableFile.empty()) return C.SaveVariables();
  return EFI_SUCCESS;
}

// Data and Attributes are left as they were when the variable does not exist.
bool Platform::ReadVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> &Data,
                            uint32_t *Attributes) const {
  Variable *Var = Core_->FindVariable(Name.c_str(), Guid);
  if (Var == nullptr) return false;
  Data = Var->Data;
  if (Attributes != nullptr) *Attributes = Var->Attributes;
  return true;
}

// One line per variable in store order: GUID, name, attributes as eight hex digits, then the data
// as two hex digits per byte. Bytes 01 and AB print as 01AB.
std::string Platform::DumpVariables() const {
  std::ostringstream Out;
  for (const Variable &Var : Core_->Variables) {
    char Attr[16];
    snprintf(Attr, sizeof(Attr), "%08X", Var.Attributes);
    Out << GuidText(Var.Guid) << ' ' << Utf8FromUcs2(Var.Name) << ' ' << Attr << ' ';
    for (uint8_t Byte : Var.Data) {
      char Hex[3];
      snprintf(Hex, sizeof(Hex), "%02X", Byte);
      Out << Hex;
    }
    Out << '\n';
  }
  return Out.str();
}

bool VariableFileUsable(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return true;  // made at the first save
  char Head[sizeof(kFileMagic)] = {};
  File.read(Head, sizeof(Head));
  // An empty file may be filled, but one of 1 to 7 bytes is refused as foreign. Just the magic is
  // read, so damage in later records goes unnoticed here; VariableFileReadInPart covers that.
  return File.gcount() == 0 || (File.gcount() == sizeof(Head) && memcmp(Head, kFileMagic, sizeof(Head)) == 0);
}

EFI_STATUS Platform::SaveVariables() const {
  // Having no file configured counts as success, since there is nothing to keep.
  return Core_->Config.VariableFile.empty() ? EFI_SUCCESS : Core_->SaveVariables();
}

}  // namespace host
