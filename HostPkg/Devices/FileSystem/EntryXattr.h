// Extended attributes of a host directory entry, reached in the cheapest way open: the
// entry's own descriptor, or its name in an open directory (the *at calls where the
// kernel has them, else the path through the directory's descriptor in /proc). Links
// are never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace host_devices {

struct EntryXattr {
  int File = -1;               // the entry itself, when it is open
  int Dir = -1;                // else the directory holding it ...
  const char *Name = nullptr;  // ... and its name there
};

// As llistxattr, lgetxattr and lsetxattr (flags 0) of the entry.
ssize_t ListEntryXattrs(const EntryXattr &E, char *List, size_t Size);
ssize_t GetEntryXattr(const EntryXattr &E, const char *Attribute, void *Value, size_t Size);
int SetEntryXattr(const EntryXattr &E, const char *Attribute, const void *Value, size_t Size);

}  // namespace host_devices
