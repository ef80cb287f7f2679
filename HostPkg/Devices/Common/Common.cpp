/*
 * Small helpers for code that works against a UEFI boot-services table: pool-backed copies, UTF-8
 * and UTF-16 conversion, caseless comparison, and thin wrappers for protocols and events. No state
 * is kept here; the table is passed into the calls that need it. Copies and strings go through one
 * allocator, so a null result means that allocation failed, and a returned buffer is pool memory
 * the caller has to release.
 */
#include <HostDevices/Common.h>

#include <cstring>

namespace host_devices {

void *PoolAllocate(EFI_BOOT_SERVICES *Bs, size_t Size) {
  void *Buffer = nullptr;
  if (Bs == nullptr || Bs->AllocatePool == nullptr) return nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

void *PoolCopy(EFI_BOOT_SERVICES *Bs, const void *Data, size_t Size) {
  void *Buffer = PoolAllocate(Bs, Size);
  // The size test lets Data be null for an empty copy; the caller still gets the buffer the pool
  // returned.
  if (Buffer != nullptr && Size != 0) std::memcpy(Buffer, Data, Size);
  return Buffer;
}

CHAR16 *PoolString(EFI_BOOT_SERVICES *Bs, std::u16string_view Text) {
  // One unit is added for the terminator, so "abc" takes 4 * 2 = 8 bytes.
  auto *Buffer = static_cast<CHAR16 *>(PoolAllocate(Bs, (Text.size() + 1) * sizeof(CHAR16)));
  if (Buffer == nullptr) return nullptr;
  if (!Text.empty()) std::memcpy(Buffer, Text.data(), Text.size() * sizeof(CHAR16));
  Buffer[Text.size()] = 0;
  return Buffer;
}

// The bound is tested before the unit is read, so an unterminated buffer of Max units is never
// read past its end.
size_t Utf16Length(const CHAR16 *Text, size_t Max) {
  size_t Length = 0;
  if (Text == nullptr) return 0;
  while (Length < Max && Text[Length] != 0) Length++;
  return Length;
}

std::u16string Utf16(const CHAR16 *Text) {
  if (Text == nullptr) return {};
  return std::u16string(Text, Utf16Length(Text));
}

std::u16string Utf8ToUtf16(std::string_view Text) {
  std::u16string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    uint32_t Code;
    size_t Extra;
    if (C < 0x80) {
      Code = C;
      Extra = 0;
    } else if ((C & 0xE0) == 0xC0) {
      Code = C & 0x1F;
      Extra = 1;
    } else if ((C & 0xF0) == 0xE0) {
      Code = C & 0x0F;
      Extra = 2;
    } else {
      // A four-byte sequence starts from 0xFFFD and still consumes its three continuation bytes;
      // the shifts push the value above 0xFFFF, so the sequence yields one U+FFFD.
      Code = 0xFFFD;
      Extra = (C & 0xF8) == 0xF0 ? 3 : 0;
    }
    I++;
    for (size_t K = 0; K < Extra && I < Text.size(); K++, I++) {
      // E2 82 AC goes 0x2, 0x82, 0x20AC.
      Code = (Code << 6) | (static_cast<unsigned char>(Text[I]) & 0x3F);
    }
    Out.push_back(Code > 0xFFFF ? u'\xFFFD' : static_cast<char16_t>(Code));
  }
  return Out;
}

std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | (C >> 12)));
      Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

CHAR16 UpperChar(CHAR16 C) {
  if (C >= u'a' && C <= u'z') return static_cast<CHAR16>(C - 0x20);
  // Latin-1 small letters, except the division sign and y with diaeresis.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<CHAR16>(C - 0x20);
  return C;
}

CHAR16 LowerChar(CHAR16 C) {
  if (C >= u'A' && C <= u'Z') return static_cast<CHAR16>(C + 0x20);
  // 0xD7 is the multiplication sign, which has no case.
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return static_cast<CHAR16>(C + 0x20);
  return C;
}

int CompareNoCase(std::u16string_view A, std::u16string_view B) {
  size_t N = A.size() < B.size() ? A.size() : B.size();
  for (size_t I = 0; I < N; I++) {
    int D = static_cast<int>(UpperChar(A[I])) - static_cast<int>(UpperChar(B[I]));
    if (D != 0) return D;
  }
  // With an equal common part the shorter text sorts first.
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

EFI_STATUS InstallProtocol(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle, EFI_GUID *Guid, void *Interface) {
  // The null ends the variadic list of GUID and interface pairs.
  return Bs->InstallMultipleProtocolInterfaces(Handle, Guid, Interface, nullptr);
}

EFI_STATUS UninstallProtocol(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle, EFI_GUID *Guid, void *Interface) {
  return Bs->UninstallMultipleProtocolInterfaces(Handle, Guid, Interface, nullptr);
}

void SignalIfSet(EFI_BOOT_SERVICES *Bs, EFI_EVENT Event) {
  if (Event != nullptr && Bs->SignalEvent != nullptr) Bs->SignalEvent(Event);
}

}  // namespace host_devices
