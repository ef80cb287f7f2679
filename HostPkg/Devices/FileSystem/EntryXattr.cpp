#include "EntryXattr.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace host_devices {

namespace {

// The attribute calls relative to a directory descriptor (kernel 6.13 and later); older
// kernels answer ENOSYS, and then the path through /proc is used from there on.
#if defined(__x86_64__)
constexpr long kSetXattrAt = 463, kGetXattrAt = 464, kListXattrAt = 465;
#else
constexpr long kSetXattrAt = -1, kGetXattrAt = -1, kListXattrAt = -1;
#endif
bool AtCallsMissing = kListXattrAt < 0;

struct XattrArgs {  // the kernel's struct xattr_args
  uint64_t Value;
  uint32_t Size;
  uint32_t Flags;
};

// Whether an *at call's result sends the call to the path instead: ENOSYS from a kernel
// without the calls, and EPERM, which a system-call filter that does not know them may
// answer (the path's call then gives the real answer).
bool Missing(long Result) {
  if (Result >= 0) return false;
  if (errno == ENOSYS) AtCallsMissing = true;
  return errno == ENOSYS || errno == EPERM;
}

std::string ProcPath(const EntryXattr &E) {
  return "/proc/self/fd/" + std::to_string(E.Dir) + "/" + E.Name;
}

}  // namespace

ssize_t ListEntryXattrs(const EntryXattr &E, char *List, size_t Size) {
  if (E.File >= 0) return flistxattr(E.File, List, Size);
  if (!AtCallsMissing) {
    long R = syscall(kListXattrAt, E.Dir, E.Name, AT_SYMLINK_NOFOLLOW, List, Size);
    if (!Missing(R)) return R;
  }
  return llistxattr(ProcPath(E).c_str(), List, Size);
}

ssize_t GetEntryXattr(const EntryXattr &E, const char *Attribute, void *Value, size_t Size) {
  if (E.File >= 0) return fgetxattr(E.File, Attribute, Value, Size);
  if (!AtCallsMissing) {
    XattrArgs Args{reinterpret_cast<uintptr_t>(Value), static_cast<uint32_t>(Size), 0};
    long R = syscall(kGetXattrAt, E.Dir, E.Name, AT_SYMLINK_NOFOLLOW, Attribute, &Args, sizeof(Args));
    if (!Missing(R)) return R;
  }
  return lgetxattr(ProcPath(E).c_str(), Attribute, Value, Size);
}

int SetEntryXattr(const EntryXattr &E, const char *Attribute, const void *Value, size_t Size) {
  if (E.File >= 0) return fsetxattr(E.File, Attribute, Value, Size, 0);
  if (!AtCallsMissing) {
    XattrArgs Args{reinterpret_cast<uintptr_t>(Value), static_cast<uint32_t>(Size), 0};
    long R = syscall(kSetXattrAt, E.Dir, E.Name, AT_SYMLINK_NOFOLLOW, Attribute, &Args, sizeof(Args));
    if (!Missing(R)) return static_cast<int>(R);
  }
  return lsetxattr(ProcPath(E).c_str(), Attribute, Value, Size, 0);
}

}  // namespace host_devices
