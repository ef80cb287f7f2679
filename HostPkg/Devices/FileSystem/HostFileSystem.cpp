// The file protocol over a host directory. Every operation walks from the volume's
// root descriptor one component at a time without following links (directories on the
// way are kept open, each step checked against the name's current status), so a path
// can never leave the directory, and names are looked up without regard to case in
// listings that leave symbolic links out. Listings are kept per directory until the host
// directory changes (watched for changes where the host allows), so that opening a name
// costs the same in a large directory as in a small one, and small reads of a file are
// served from a buffer.
#include <HostDevices/HostFileSystem.h>

#include "EntryXattr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace host_devices {

namespace {
constexpr uint64_t kFileSignature = 0x454C4946534F4848ull;  // "HHOSFILE"
constexpr uint64_t kPhysicalBlock = 4096;
constexpr size_t kMaxNameLength = 255;
// Reads smaller than this go through the handle's buffer; larger ones go to the host.
constexpr size_t kReadBufferSize = 64 * 1024;
// Runs of small writes through one handle are joined up to this size before they go to
// the host; their room on the host is reserved when each write is taken.
constexpr size_t kWriteBufferSize = 1024 * 1024;
// Host directory times advance in ticks of the kernel's coarse clock: a listing taken
// within this margin of the directory's last change could miss a change made in the same
// tick, so it is not trusted for the next lookup.
constexpr int64_t kTimestampMarginNs = 50 * 1000 * 1000;

// A host descriptor, closed with its owner unless it is only borrowed (the volume's root,
// which lives as long as every handle).
struct Fd {
  int Value = -1;
  bool Owned = true;
  Fd() = default;
  explicit Fd(int V) : Value(V) {}
  static Fd Borrowed(int V) {
    Fd B(V);
    B.Owned = false;
    return B;
  }
  Fd(Fd &&O) noexcept : Value(O.Value), Owned(O.Owned) { O.Value = -1; }
  Fd &operator=(Fd &&O) noexcept {
    if (Value >= 0 && Owned) close(Value);
    Value = O.Value;
    Owned = O.Owned;
    O.Value = -1;
    return *this;
  }
  ~Fd() {
    if (Value >= 0 && Owned) close(Value);
  }
  bool Ok() const { return Value >= 0; }
};

// An open host directory, shared by the walks that pass through it.
using DirRef = std::shared_ptr<const Fd>;

// A directory kept open for later walks, with the status it had when it was checked.
struct CachedDir {
  DirRef Dir;
  dev_t Device = 0;
  ino_t Inode = 0;
  mode_t Mode = 0;
};
// Directories kept open per volume; when more are wanted, all are let go.
constexpr size_t kMaxCachedDirs = 64;
}  // namespace

struct FileHandle;

// What the volume keeps of an entry beyond the host's own status.
struct StoredInfo {
  std::optional<uint64_t> Attributes;  // hidden, system, archive
  std::optional<EFI_TIME> CreateTime;
};

// One entry of a host directory: its host name, its UCS-2 name and the upper-case form
// that names are compared by.
struct DirEntry {
  std::string Host;
  std::u16string Name;
  std::u16string Folded;
};

// The regular files and directories of a host directory, sorted by folded name (then by
// host name, so that names differing only in case keep a fixed order).
using DirListing = std::vector<DirEntry>;

// A change the volume made itself in a watched directory, whose event is still to come.
struct ExpectedEvent {
  uint32_t Mask;  // IN_CREATE or IN_DELETE, with IN_ISDIR for a directory
  std::string Name;
};

// A listing with what identifies the state of the host directory it was taken from.
struct CachedListing {
  dev_t Device = 0;
  ino_t Inode = 0;
  timespec Modified{};
  timespec Changed{};
  bool Trusted = false;  // taken well after the directory's last change
  std::shared_ptr<const DirListing> Entries;
  // A watched listing (Watch not negative) was taken after a change watch was put on
  // the directory: it is exact until an event arrives that the volume's own changes do
  // not explain, whatever the directory's timestamps say. The volume's own creations and
  // removals are applied to it, and their events expected.
  int Watch = -1;
  std::deque<ExpectedEvent> Expected;
};

// The events a directory watch reports: the entries' coming and going, and the
// directory's own removal or move.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Watched listings per volume (one host watch each); when more are wanted, all go.
constexpr size_t kMaxWatchedListings = 64;
// A watched listing larger than this is dropped at a change instead of being edited.
constexpr size_t kMaxEditedListing = 4096;

struct HostFileSystem::Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};  // first: the interface images hold
  EFI_BOOT_SERVICES *Bs;
  VolumeOptions Options;
  Fd Root;
  EFI_HANDLE Handle = nullptr;
  uint64_t FreeSpace = 0;
  std::set<FileHandle *> Open;
  // FAT attributes that a host file cannot carry (hidden, system, archive), by path.
  std::map<std::string, uint64_t> ExtraAttributes;
  // Creation times set through SetInfo or taken at creation, by path (a host file keeps
  // no creation time of its own that can be set).
  std::map<std::string, EFI_TIME> CreateTimes;
  // Listings by host path from the root ("" for the root, "a/b" below it).
  std::map<std::string, CachedListing> Listings;
  // Open directories by the same host paths. An entry is used only while the name in
  // its parent still is that directory (checked by one status call per step), so a walk
  // costs no opening and closing of every directory on the way.
  std::map<std::string, CachedDir> Dirs;
  DirRef RootDir;  // the root descriptor, borrowed
  // The change watches of listed directories (made at the first listing; not negative
  // while the host gives them), and the listing key of each watch.
  Fd Notify;
  bool NotifyTried = false;
  std::map<int, std::string> WatchKeys;
  // Advanced by every change made through the volume; read buffers of an older
  // generation are refilled.
  uint64_t Generation = 0;
  // The handle whose writes are held in WriteBuffer (at most one per volume), and
  // whether the host can reserve room for held writes (without it, none are held).
  FileHandle *Pending = nullptr;
  std::vector<uint8_t> WriteBuffer;
  bool CanReserve = true;
  HostFileSystem::Counters Count;
};
using Volume = HostFileSystem::Volume;

struct FileHandle {
  EFI_FILE_PROTOCOL Proto;  // first: images hold a pointer to it
  uint64_t Signature = kFileSignature;
  Volume *Vol;
  std::vector<std::string> Path;  // host names from the root
  bool IsDir = false;
  bool Writable = false;
  Fd File;  // regular files only
  uint64_t Position = 0;
  // Directories: the listing being read (taken at the first read), and the index of the
  // next record; "." and ".." come first below the root.
  std::shared_ptr<const DirListing> Listing;
  DirRef ListingDir;  // the directory the listing was taken from, while it is read
  size_t ListIndex = 0;
  // Regular files: bytes [BufferStart, BufferStart + Buffer.size()) of the file, and the
  // file size, as of volume generation BufferGeneration.
  std::vector<uint8_t> Buffer;
  uint64_t BufferStart = 0;
  uint64_t BufferFileSize = 0;
  uint64_t BufferGeneration = 0;
  bool BufferValid = false;
  // The host file's identity (regular files), for the handles a write makes out of date.
  dev_t Device = 0;
  ino_t Inode = 0;
  // GetInfo's last answer: the host status and the stored extras as of volume generation
  // InfoGeneration. A write to the same host file through any handle drops the status;
  // SetInfo and every change of names advance the generation.
  bool StatKnown = false;
  bool StoredKnown = false;
  struct stat InfoStat {};
  StoredInfo InfoStored;
  uint64_t InfoGeneration = 0;
  // The host file's size as this handle's own writes left it, for the free-space
  // reckoning of the next write: dropped by a write through another handle and by every
  // change of the volume's generation.
  bool SizeKnown = false;
  uint64_t KnownSize = 0;
  uint64_t SizeGeneration = 0;
  // Held writes (while Vol->Pending is this handle): bytes of the volume's WriteBuffer
  // that belong at PendingStart. Room on the host is reserved up to ReservedEnd. A
  // device error met when they finally go out is reported by the next call that can
  // report one (Write, Flush, SetInfo).
  uint64_t PendingStart = 0;
  uint64_t ReservedEnd = 0;
  uint64_t WrittenEnd = 0;  // where the handle's last write ended
  EFI_STATUS LateError = EFI_SUCCESS;
  int LateErrno = 0;  // the host's reason for LateError
};

namespace {

FileHandle *Self(EFI_FILE_PROTOCOL *This) {
  auto *F = reinterpret_cast<FileHandle *>(This);
  if (F == nullptr || F->Signature != kFileSignature) return nullptr;
  return F;
}

std::string Key(const std::vector<std::string> &Path) {
  std::string K;
  for (auto &C : Path) {
    // Names are keyed in their UCS-2 form; ASCII names are that already.
    bool Ascii = std::all_of(C.begin(), C.end(), [](unsigned char Ch) { return Ch < 0x80; });
    K += "/" + (Ascii ? C : Utf16ToUtf8(Utf8ToUtf16(C)));
  }
  std::transform(K.begin(), K.end(), K.begin(), [](unsigned char C) { return std::tolower(C); });
  return K;
}

int FdOf(const DirRef &Dir) {
  return Dir ? Dir->Value : -1;
}

// The host path key of the first Count components of Path ("" for the root, "a/b").
std::string PathKey(const std::vector<std::string> &Path, size_t Count) {
  std::string K;
  for (size_t I = 0; I < Count; I++) {
    if (I) K += '/';
    K += Path[I];
  }
  return K;
}

// The directory Name of Parent (whose path key is ChildKey), without following links:
// the kept descriptor when the name still is that directory, else a new one. Known,
// when given, is the entry's status just taken. Null when Name is no directory.
DirRef Descend(Volume *V, int Parent, const std::string &ChildKey, const char *Name,
               const struct stat *Known = nullptr) {
  struct stat St;
  if (Known != nullptr) {
    St = *Known;
  } else if (fstatat(Parent, Name, &St, AT_SYMLINK_NOFOLLOW) != 0) {
    return nullptr;
  }
  if (!S_ISDIR(St.st_mode)) return nullptr;
  auto It = V->Dirs.find(ChildKey);
  if (It != V->Dirs.end()) {
    const CachedDir &C = It->second;
    if (C.Device == St.st_dev && C.Inode == St.st_ino && C.Mode == St.st_mode) return C.Dir;
  }
  auto Dir =
      std::make_shared<const Fd>(openat(Parent, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!Dir->Ok()) return nullptr;
  // The status of what was opened (the entry could have been replaced since Known).
  struct stat Opened;
  if (fstat(Dir->Value, &Opened) != 0) return Dir;
  if (V->Dirs.size() >= kMaxCachedDirs) V->Dirs.clear();
  V->Dirs[ChildKey] = {Dir, Opened.st_dev, Opened.st_ino, Opened.st_mode};
  return Dir;
}

// The directory at the first Count components of Path (the root for none), walked
// without following links; null when a step is missing or no directory.
DirRef OpenDir(Volume *V, const std::vector<std::string> &Path, size_t Count) {
  DirRef Dir = V->RootDir;
  std::string K;
  for (size_t I = 0; I < Count && Dir; I++) {
    if (I) K += '/';
    K += Path[I];
    Dir = Descend(V, Dir->Value, K, Path[I].c_str());
  }
  return Dir;
}

std::u16string Folded(std::u16string_view Name) {
  std::u16string Out(Name);
  for (char16_t &C : Out) C = UpperChar(C);
  return Out;
}

bool SameTime(const timespec &A, const timespec &B) {
  return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

int64_t Nanoseconds(const timespec &T) {
  return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// Reads the entries of a directory, without links or special files.
std::shared_ptr<const DirListing> ScanDir(Volume *V, int DirFd) {
  auto Names = std::make_shared<DirListing>();
  V->Count.DirectoryScans++;
  int Copy = openat(DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Copy < 0) return Names;
  DIR *D = fdopendir(Copy);
  if (D == nullptr) {
    close(Copy);
    return Names;
  }
  while (dirent *E = readdir(D)) {
    std::string N = E->d_name;
    if (N == "." || N == "..") continue;
    if (E->d_type != DT_REG && E->d_type != DT_DIR) {
      if (E->d_type != DT_UNKNOWN) continue;
      struct stat St;
      if (fstatat(DirFd, N.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)) continue;
    }
    std::u16string Name = Utf8ToUtf16(N);
    std::u16string Key = Folded(Name);
    Names->push_back({std::move(N), std::move(Name), std::move(Key)});
  }
  closedir(D);
  std::sort(Names->begin(), Names->end(), [](const DirEntry &A, const DirEntry &B) {
    return A.Folded != B.Folded ? A.Folded < B.Folded : A.Host < B.Host;
  });
  return Names;
}

// The listing of the directory open as DirFd at host path Path, from the cache when the
// host directory has not changed since it was taken.
std::string ListingKey(const std::vector<std::string> &Path) {
  std::string CacheKey;
  for (size_t I = 0; I < Path.size(); I++) CacheKey += (I ? "/" : "") + Path[I];
  return CacheKey;
}

// Whether a listing taken now, of a directory in state Before, can be kept for later
// lookups: only when the directory's last change is older than the timestamp margin.
bool TrustedNow(const struct stat &Before) {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return Nanoseconds(Now) - Nanoseconds(Before.st_mtim) > kTimestampMarginNs &&
         Nanoseconds(Now) - Nanoseconds(Before.st_ctim) > kTimestampMarginNs;
}

void TakeEvents(Volume *V);
int WatchDirectory(Volume *V, const std::string &CacheKey, int DirFd);

// The cached listing under CacheKey when it still describes the directory in state Before.
std::shared_ptr<const DirListing> CurrentListing(Volume *V, const std::string &CacheKey,
                                                 const struct stat &Before) {
  auto It = V->Listings.find(CacheKey);
  if (It == V->Listings.end()) return nullptr;
  if (It->second.Watch >= 0) {
    TakeEvents(V);
    It = V->Listings.find(CacheKey);
    if (It == V->Listings.end()) return nullptr;
  }
  const CachedListing &C = It->second;
  if (C.Device != Before.st_dev || C.Inode != Before.st_ino) return nullptr;
  if (C.Watch >= 0) return C.Entries;
  if (C.Trusted && SameTime(C.Modified, Before.st_mtim) && SameTime(C.Changed, Before.st_ctim)) {
    return C.Entries;
  }
  return nullptr;
}

std::shared_ptr<const DirListing> ListDir(Volume *V, const std::string &CacheKey, int DirFd,
                                          const struct stat &Before) {
  if (auto Cached = CurrentListing(V, CacheKey, Before)) return Cached;
  auto Old = V->Listings.find(CacheKey);
  if (Old != V->Listings.end()) {
    if (Old->second.Watch >= 0) {
      inotify_rm_watch(V->Notify.Value, Old->second.Watch);
      V->WatchKeys.erase(Old->second.Watch);
    }
    V->Listings.erase(Old);
  }
  bool Trusted = TrustedNow(Before);
  CachedListing C;
  // The watch comes first: a change made while the directory is read is reported.
  C.Watch = WatchDirectory(V, CacheKey, DirFd);
  C.Entries = ScanDir(V, DirFd);
  C.Device = Before.st_dev;
  C.Inode = Before.st_ino;
  C.Modified = Before.st_mtim;
  C.Changed = Before.st_ctim;
  C.Trusted = Trusted;
  std::shared_ptr<const DirListing> Entries = C.Entries;
  V->Listings[CacheKey] = std::move(C);
  return Entries;
}

// Whether the volume can watch directories for changes (asked before the first watch).
bool CanWatch(Volume *V) {
  return !V->NotifyTried || V->Notify.Ok();
}

std::shared_ptr<const DirListing> ListDir(Volume *V, const std::vector<std::string> &Path, int DirFd) {
  struct stat Before;
  if (fstat(DirFd, &Before) != 0) return std::make_shared<DirListing>();
  return ListDir(V, ListingKey(Path), DirFd, Before);
}

// Whether host name N, a regular file or directory of DirFd, has the folded form Key.
bool FoldsTo(const char *N, const std::u16string &Key) {
  size_t I = 0;
  for (; N[I] != 0; I++) {
    unsigned char C = static_cast<unsigned char>(N[I]);
    if (C >= 0x80) return Folded(Utf8ToUtf16(N)) == Key;  // not ASCII: compared in UCS-2
    if (I >= Key.size() || UpperChar(C) != Key[I]) return false;
  }
  return I == Key.size();
}

// The name lookup of FindEntry by one pass over the host directory, for a directory
// whose listing could not be kept (it changed too recently): no listing is built.
std::optional<std::string> SearchDir(Volume *V, int DirFd, const std::u16string &Name,
                                     const std::u16string &Key) {
  V->Count.DirectoryScans++;
  int Copy = openat(DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Copy < 0) return std::nullopt;
  DIR *D = fdopendir(Copy);
  if (D == nullptr) {
    close(Copy);
    return std::nullopt;
  }
  // As in a listing: an exact match wins, then the least host name of those that fold
  // alike.
  std::optional<std::string> Found;
  while (dirent *E = readdir(D)) {
    const char *N = E->d_name;
    if (std::strcmp(N, ".") == 0 || std::strcmp(N, "..") == 0 || !FoldsTo(N, Key)) continue;
    if (E->d_type != DT_REG && E->d_type != DT_DIR) {
      if (E->d_type != DT_UNKNOWN) continue;
      struct stat St;
      if (fstatat(DirFd, N, &St, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)) continue;
    }
    if (Utf8ToUtf16(N) == Name) {
      Found = N;
      break;
    }
    if (!Found || N < *Found) Found = N;
  }
  closedir(D);
  return Found;
}

// Something was added, removed or renamed through the volume: listings and read buffers
// may be out of date.
void Changed(Volume *V) {
  for (auto &[Key, Listing] : V->Listings) {
    if (Listing.Watch >= 0) inotify_rm_watch(V->Notify.Value, Listing.Watch);
  }
  V->WatchKeys.clear();
  V->Listings.clear();
  V->Generation++;
}

// The entry of directory listing Entries with host name Host, in the listing's order.
DirListing::const_iterator PlaceOf(const DirListing &Entries, const std::u16string &FoldedName,
                                   const std::string &Host) {
  return std::lower_bound(
      Entries.begin(), Entries.end(), std::tie(FoldedName, Host),
      [](const DirEntry &E, const std::tuple<const std::u16string &, const std::string &> &K) {
        return E.Folded != std::get<0>(K) ? E.Folded < std::get<0>(K) : E.Host < std::get<1>(K);
      });
}

// The volume created (Added) or removed the entry Host, a directory when IsDir, in the
// directory whose listing key is DirKey: its watched listing is edited to match and the
// event expected; any other listing of it is dropped.
void EntryChanged(Volume *V, const std::string &DirKey, const std::string &Host, bool IsDir, bool Added) {
  V->Generation++;
  auto It = V->Listings.find(DirKey);
  if (It == V->Listings.end()) return;
  CachedListing &C = It->second;
  if (C.Watch < 0 || C.Entries->size() >= kMaxEditedListing || C.Expected.size() >= kMaxEditedListing) {
    if (C.Watch >= 0) {
      inotify_rm_watch(V->Notify.Value, C.Watch);
      V->WatchKeys.erase(C.Watch);
    }
    V->Listings.erase(It);
    return;
  }
  // A handle reading the listing keeps the one it took.
  auto Edited = std::make_shared<DirListing>(*C.Entries);
  std::u16string Name = Utf8ToUtf16(Host);
  std::u16string Key = Folded(Name);
  auto At = Edited->begin() + (PlaceOf(*Edited, Key, Host) - Edited->cbegin());
  if (Added) {
    if (At == Edited->end() || At->Host != Host) Edited->insert(At, {Host, std::move(Name), std::move(Key)});
  } else if (At != Edited->end() && At->Host == Host) {
    Edited->erase(At);
  }
  C.Entries = std::move(Edited);
  C.Expected.push_back(
      {(Added ? uint32_t{IN_CREATE} : uint32_t{IN_DELETE}) | (IsDir ? uint32_t{IN_ISDIR} : 0u), Host});
}

// Reads the events of the volume's watches: an event that the volume's own changes do
// not explain drops its directory's listing.
void TakeEvents(Volume *V) {
  if (!V->Notify.Ok() || V->WatchKeys.empty()) return;
  constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  alignas(inotify_event) char Buffer[16 * kLargestEvent];
  for (;;) {
    ssize_t Got = read(V->Notify.Value, Buffer, sizeof(Buffer));
    if (Got <= 0) return;  // none waiting
    for (size_t At = 0; At + sizeof(inotify_event) <= static_cast<size_t>(Got);) {
      auto *E = reinterpret_cast<const inotify_event *>(Buffer + At);
      At += sizeof(inotify_event) + E->len;
      if (E->mask & IN_Q_OVERFLOW) {  // events were lost
        Changed(V);
        continue;
      }
      auto W = V->WatchKeys.find(E->wd);
      if (W == V->WatchKeys.end()) continue;  // a watch already let go
      auto L = V->Listings.find(W->second);
      bool Active = L != V->Listings.end() && L->second.Watch == E->wd;
      if (Active && !(E->mask & IN_IGNORED)) {
        std::string_view Name = E->len != 0 ? std::string_view(E->name) : std::string_view();
        auto &Expected = L->second.Expected;
        uint32_t Kind = E->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ISDIR);
        if (!Expected.empty() && Expected.front().Mask == Kind && Expected.front().Name == Name) {
          Expected.pop_front();
          continue;
        }
      }
      // The directory changed from outside, went away, or its watch ended.
      if (Active) V->Listings.erase(L);
      if (!(E->mask & IN_IGNORED)) inotify_rm_watch(V->Notify.Value, E->wd);
      V->WatchKeys.erase(W);
    }
    // A read that left room for another event took every event waiting.
    if (static_cast<size_t>(Got) + kLargestEvent <= sizeof(Buffer)) return;
  }
}

// Puts a change watch on the directory open as DirFd for a listing under CacheKey: the
// watch, or -1 when the host gives none (then listings are kept by timestamps alone).
int WatchDirectory(Volume *V, const std::string &CacheKey, int DirFd) {
  if (!V->NotifyTried) {
    V->NotifyTried = true;
    V->Notify = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
  if (!V->Notify.Ok()) return -1;
  if (V->WatchKeys.size() >= kMaxWatchedListings) Changed(V);
  std::string Path = "/proc/self/fd/" + std::to_string(DirFd);
  int Watch = inotify_add_watch(V->Notify.Value, Path.c_str(), kWatchMask);
  if (Watch < 0) return -1;
  auto Old = V->WatchKeys.find(Watch);
  if (Old != V->WatchKeys.end() && Old->second != CacheKey) V->Listings.erase(Old->second);
  V->WatchKeys[Watch] = CacheKey;
  return Watch;
}

// The host name of Name in the directory at Path, compared without regard to case (an
// exact match wins). The exact name is tried on the host first, which needs no listing.
// ExactStat, when given, receives the entry's status when the exact name was found (and
// is left alone otherwise).
std::optional<std::string> FindEntry(Volume *V, const std::vector<std::string> &Path, int DirFd,
                                     const std::u16string &Name, struct stat *ExactStat = nullptr) {
  std::string Exact = Utf16ToUtf8(Name);
  struct stat St;
  if (Exact.find('/') == std::string::npos && fstatat(DirFd, Exact.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(St.st_mode) || S_ISDIR(St.st_mode)) && Utf8ToUtf16(Exact) == Name) {
    if (ExactStat != nullptr) *ExactStat = St;
    return Exact;
  }
  struct stat Before;
  if (fstat(DirFd, &Before) != 0) return std::nullopt;
  std::u16string Key = Folded(Name);
  std::string CacheKey = ListingKey(Path);
  std::shared_ptr<const DirListing> Entries = CurrentListing(V, CacheKey, Before);
  // A directory changed too recently for a listing kept by its timestamps is searched
  // in one pass, unless its listing can be watched.
  if (!Entries && !CanWatch(V) && !TrustedNow(Before)) return SearchDir(V, DirFd, Name, Key);
  if (!Entries) Entries = ListDir(V, CacheKey, DirFd, Before);
  auto First = std::lower_bound(Entries->begin(), Entries->end(), Key,
                                [](const DirEntry &E, const std::u16string &K) { return E.Folded < K; });
  std::optional<std::string> Found;
  for (auto It = First; It != Entries->end() && It->Folded == Key; ++It) {
    if (It->Name == Name) return It->Host;
    if (!Found) Found = It->Host;
  }
  return Found;
}

bool ValidName(const std::u16string &Name) {
  if (Name.empty() || Name.size() > kMaxNameLength) return false;
  for (char16_t C : Name) {
    if (C < 0x20 || std::u16string_view(u"\"*/:<>?|").find(C) != std::u16string_view::npos) return false;
  }
  return true;
}

// FAT ignores trailing dots and blanks of a name.
std::u16string TrimName(std::u16string Name) {
  if (Name == u"." || Name == u"..") return Name;
  while (!Name.empty() && (Name.back() == u'.' || Name.back() == u' ')) Name.pop_back();
  return Name;
}

// Splits a file name into components relative to Base; ".." at the root stays there.
std::vector<std::u16string> Components(std::u16string_view Name, const std::vector<std::string> &Base,
                                       std::vector<std::string> &Start) {
  Start = Base;
  if (!Name.empty() && Name[0] == u'\\') Start.clear();
  std::vector<std::u16string> Out;
  size_t I = 0;
  while (I <= Name.size()) {
    size_t J = Name.find(u'\\', I);
    if (J == std::u16string_view::npos) J = Name.size();
    std::u16string Part = TrimName(std::u16string(Name.substr(I, J - I)));
    if (!Part.empty() && Part != u".") Out.push_back(Part);
    I = J + 1;
  }
  return Out;
}

void ToEfiTime(const timespec &T, EFI_TIME &Out) {
  std::memset(&Out, 0, sizeof(Out));
  struct tm Tm;
  time_t Seconds = T.tv_sec;
  if (gmtime_r(&Seconds, &Tm) == nullptr) return;
  Out.Year = static_cast<UINT16>(Tm.tm_year + 1900);
  Out.Month = static_cast<UINT8>(Tm.tm_mon + 1);
  Out.Day = static_cast<UINT8>(Tm.tm_mday);
  Out.Hour = static_cast<UINT8>(Tm.tm_hour);
  Out.Minute = static_cast<UINT8>(Tm.tm_min);
  Out.Second = static_cast<UINT8>(Tm.tm_sec);
  Out.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
}

bool FromEfiTime(const EFI_TIME &T, timespec &Out) {
  if (T.Year < 1970 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > 31 || T.Hour > 23 ||
      T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) {
    return false;
  }
  struct tm Tm {};
  Tm.tm_year = T.Year - 1900;
  Tm.tm_mon = T.Month - 1;
  Tm.tm_mday = T.Day;
  Tm.tm_hour = T.Hour;
  Tm.tm_min = T.Minute;
  Tm.tm_sec = T.Second;
  Out.tv_sec = timegm(&Tm);
  Out.tv_nsec = 0;
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && T.TimeZone >= -1440 && T.TimeZone <= 1440) {
    Out.tv_sec += T.TimeZone * 60;
  }
  return true;
}

bool TimeIsZero(const EFI_TIME &T) {
  static const EFI_TIME Zero{};
  return std::memcmp(&T, &Zero, sizeof(T)) == 0;
}

// The attributes and the creation time that a host file cannot carry are also kept in
// one extended attribute of the host file, so that they last across runs where the host
// file system stores them (failures to store are ignored: the volume's maps still hold
// them for this run). Files written by older builds carry them in two attributes, one
// each, which are read when the newer one is absent.
constexpr char kStoredInfoXattr[] = "user.zorn.info";
constexpr char kOldAttributesXattr[] = "user.zorn.attributes";   // one byte
constexpr char kOldCreateTimeXattr[] = "user.zorn.create-time";  // an EFI_TIME
constexpr uint64_t kStoredAttributes = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE;
constexpr uint8_t kHasAttributes = 1, kHasCreateTime = 2;

#pragma pack(push, 1)
struct StoredInfoBytes {
  uint8_t Present;  // kHasAttributes, kHasCreateTime
  uint8_t Attributes;
  EFI_TIME CreateTime;
};
#pragma pack(pop)

// Where the stored extras of the entry at Path are read and written: its own open
// descriptor (File, when not negative), else its name in its parent directory, opened
// through the volume's kept directories (Parent receives it, and holds it open).
EntryXattr XattrTarget(Volume *V, const std::vector<std::string> &Path, int File, DirRef &Parent) {
  EntryXattr E;
  if (File >= 0) {
    E.File = File;
    return E;
  }
  Parent = OpenDir(V, Path, Path.size() - 1);
  E.Dir = FdOf(Parent);
  E.Name = Path.back().c_str();
  return E;
}

// Which of the volume's attribute names the host file carries, from one listing of its
// names (most files carry none, and then this is the only host call).
struct XattrNames {
  bool Info = false, OldAttributes = false, OldCreateTime = false;
};

XattrNames ParseStoredNames(std::string_view All) {
  XattrNames Names;
  while (!All.empty()) {
    std::string_view Name = All.substr(0, All.find('\0'));
    Names.Info |= Name == kStoredInfoXattr;
    Names.OldAttributes |= Name == kOldAttributesXattr;
    Names.OldCreateTime |= Name == kOldCreateTimeXattr;
    All.remove_prefix(std::min(All.size(), Name.size() + 1));
  }
  return Names;
}

XattrNames ListStoredNames(Volume *V, const EntryXattr &E) {
  char List[1024];
  V->Count.AttributeReads++;
  ssize_t Size = ListEntryXattrs(E, List, sizeof(List));
  if (Size >= 0) return ParseStoredNames(std::string_view(List, static_cast<size_t>(Size)));
  if (errno != ERANGE) return {};
  // Many other attributes: asked again with room for all of them.
  ssize_t Needed = ListEntryXattrs(E, nullptr, 0);
  if (Needed <= 0) return {};
  std::vector<char> All(static_cast<size_t>(Needed));
  Size = ListEntryXattrs(E, All.data(), All.size());
  return Size > 0 ? ParseStoredNames(std::string_view(All.data(), static_cast<size_t>(Size))) : XattrNames{};
}

// The volume's maps first; what they do not hold comes from the host file's attributes.
// ParentFd, when open, is the directory holding the entry; File, when open, the entry
// itself: the attributes are asked through it.
StoredInfo ReadStoredInfo(Volume *V, const std::vector<std::string> &Path, int ParentFd = -1, int File = -1) {
  StoredInfo Info;
  if (!V->ExtraAttributes.empty() || !V->CreateTimes.empty()) {
    std::string K = Key(Path);
    auto A = V->ExtraAttributes.find(K);
    if (A != V->ExtraAttributes.end()) Info.Attributes = A->second;
    auto C = V->CreateTimes.find(K);
    if (C != V->CreateTimes.end()) Info.CreateTime = C->second;
  }
  if (Path.empty() || (Info.Attributes && Info.CreateTime)) return Info;
  DirRef Parent;
  EntryXattr E;
  if (File < 0 && ParentFd >= 0) {
    E.Dir = ParentFd;
    E.Name = Path.back().c_str();
  } else {
    E = XattrTarget(V, Path, File, Parent);
  }
  if (E.File < 0 && E.Dir < 0) return Info;
  // An entry whose extras this volume stored carries the one-attribute form (StoreInfo
  // writes it): that is read directly. Others list their names first.
  XattrNames Names;
  if (Info.Attributes || Info.CreateTime) {
    Names.Info = true;
  } else {
    Names = ListStoredNames(V, E);
  }
  if (Names.Info) {
    StoredInfoBytes Bytes{};
    V->Count.AttributeReads++;
    if (GetEntryXattr(E, kStoredInfoXattr, &Bytes, sizeof(Bytes)) != sizeof(Bytes)) return Info;
    if (!Info.Attributes && (Bytes.Present & kHasAttributes))
      Info.Attributes = Bytes.Attributes & kStoredAttributes;
    if (!Info.CreateTime && (Bytes.Present & kHasCreateTime)) {
      EFI_TIME Time;  // the packed field is copied out, not referred to where it lies
      std::memcpy(&Time, &Bytes.CreateTime, sizeof(Time));
      Info.CreateTime = Time;
    }
    return Info;
  }
  if (Names.OldAttributes && !Info.Attributes) {
    uint8_t Byte = 0;
    V->Count.AttributeReads++;
    if (GetEntryXattr(E, kOldAttributesXattr, &Byte, 1) == 1) Info.Attributes = Byte & kStoredAttributes;
  }
  if (Names.OldCreateTime && !Info.CreateTime) {
    EFI_TIME Time{};
    V->Count.AttributeReads++;
    if (GetEntryXattr(E, kOldCreateTimeXattr, &Time, sizeof(Time)) == sizeof(Time)) Info.CreateTime = Time;
  }
  return Info;
}

// Records what is given of the entry's attributes and creation time, keeping the other.
// Fresh: the entry was just made, so it has nothing stored yet. File, when open, is the
// entry itself.
void StoreInfo(Volume *V, const std::vector<std::string> &Path, std::optional<uint64_t> Attributes,
               std::optional<EFI_TIME> CreateTime, bool Fresh = false, int File = -1) {
  StoredInfo Info = Fresh ? StoredInfo{} : ReadStoredInfo(V, Path, -1, File);
  std::string K = Key(Path);
  if (Attributes) {
    Info.Attributes = *Attributes & kStoredAttributes;
    V->ExtraAttributes[K] = *Info.Attributes;
  }
  if (CreateTime) {
    Info.CreateTime = *CreateTime;
    V->CreateTimes[K] = *CreateTime;
  }
  if (Path.empty()) return;
  StoredInfoBytes Bytes{};
  if (Info.Attributes) {
    Bytes.Present |= kHasAttributes;
    Bytes.Attributes = static_cast<uint8_t>(*Info.Attributes);
  }
  if (Info.CreateTime) {
    Bytes.Present |= kHasCreateTime;
    std::memcpy(&Bytes.CreateTime, &*Info.CreateTime, sizeof(EFI_TIME));
  }
  DirRef Parent;
  EntryXattr E = XattrTarget(V, Path, File, Parent);
  if (E.File >= 0 || E.Dir >= 0) SetEntryXattr(E, kStoredInfoXattr, &Bytes, sizeof(Bytes));
}

uint64_t AttributesOf(const StoredInfo &Stored, const struct stat &St) {
  uint64_t A = S_ISDIR(St.st_mode) ? EFI_FILE_DIRECTORY : 0;
  if ((St.st_mode & S_IWUSR) == 0) A |= EFI_FILE_READ_ONLY;
  if (Stored.Attributes) {
    A |= *Stored.Attributes;
  } else if (!S_ISDIR(St.st_mode)) {
    A |= EFI_FILE_ARCHIVE;
  }
  return A;
}

// Status of the entry at Path (the root for an empty one).
bool StatPath(Volume *V, const std::vector<std::string> &Path, struct stat &St) {
  if (Path.empty()) return fstat(V->Root.Value, &St) == 0;
  DirRef Dir = OpenDir(V, Path, Path.size() - 1);
  return Dir && fstatat(Dir->Value, Path.back().c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<uint8_t> FileInfoRecord(const StoredInfo &Stored, const std::u16string &Name,
                                    const struct stat &St) {
  size_t Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  std::vector<uint8_t> Out(Size, 0);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Out.data());
  Info->Size = Size;
  bool Dir = S_ISDIR(St.st_mode);
  Info->FileSize = Dir ? 0 : static_cast<uint64_t>(St.st_size);
  Info->PhysicalSize = (Info->FileSize + kPhysicalBlock - 1) / kPhysicalBlock * kPhysicalBlock;
  if (Stored.CreateTime) {
    Info->CreateTime = *Stored.CreateTime;
  } else {
    ToEfiTime(St.st_mtim, Info->CreateTime);
  }
  ToEfiTime(St.st_atim, Info->LastAccessTime);
  ToEfiTime(St.st_mtim, Info->ModificationTime);
  Info->Attribute = AttributesOf(Stored, St);
  std::memcpy(Out.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  return Out;
}

EFI_STATUS CopyOut(const std::vector<uint8_t> &Record, UINTN *BufferSize, VOID *Buffer) {
  if (*BufferSize < Record.size()) {
    *BufferSize = Record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Record.data(), Record.size());
  *BufferSize = Record.size();
  return EFI_SUCCESS;
}

// Writes the bytes held for the volume's pending writer to its host file. Their room was
// reserved on the host when each write was taken, so no shortage of space is met here;
// room reserved past the file's end and not used is given back.
void FlushPending(Volume *V) {
  FileHandle *F = V->Pending;
  if (F == nullptr) return;
  V->Pending = nullptr;
  size_t Done = 0, Size = V->WriteBuffer.size();
  while (Done < Size) {
    V->Count.HostWrites++;
    ssize_t N = pwrite(F->File.Value, V->WriteBuffer.data() + Done, Size - Done,
                       static_cast<off_t>(F->PendingStart + Done));
    if (N <= 0) {
      F->LateError = EFI_DEVICE_ERROR;
      F->LateErrno = N < 0 ? errno : EIO;
      break;
    }
    Done += static_cast<size_t>(N);
  }
  V->WriteBuffer.clear();
  struct stat St;
  if (F->ReservedEnd > F->PendingStart + Done && fstat(F->File.Value, &St) == 0 &&
      F->ReservedEnd > static_cast<uint64_t>(St.st_size)) {
    ftruncate(F->File.Value, St.st_size);  // drops blocks kept past the end
  }
  F->ReservedEnd = 0;
}

// The handle of an entry point other than a write: held writes go out first, so that
// whatever this call reads or changes sees them.
FileHandle *Settled(EFI_FILE_PROTOCOL *This) {
  FileHandle *F = Self(This);
  if (F != nullptr) FlushPending(F->Vol);
  return F;
}

// Starts a directory's records over; the listing is taken at the next read.
void Rewind(FileHandle *F) {
  F->Listing.reset();
  F->ListingDir.reset();
  F->ListIndex = 0;
}

// The directory stays open while its records are read: each entry's status and stored
// information are asked through it, not by walking from the root again.
void TakeListing(FileHandle *F) {
  F->ListingDir = OpenDir(F->Vol, F->Path, F->Path.size());
  F->Listing =
      F->ListingDir ? ListDir(F->Vol, F->Path, F->ListingDir->Value) : std::make_shared<DirListing>();
}

EFI_FILE_PROTOCOL MakeProtocol();

// St, when given, is the entry's status just taken: GetInfo starts from it.
FileHandle *NewHandle(Volume *V, std::vector<std::string> Path, bool IsDir, bool Writable, Fd File,
                      const struct stat *St = nullptr) {
  auto *F = new FileHandle;
  F->Proto = MakeProtocol();
  F->Vol = V;
  F->Path = std::move(Path);
  F->IsDir = IsDir;
  F->Writable = Writable;
  F->File = std::move(File);
  if (St != nullptr) {
    F->Device = St->st_dev;
    F->Inode = St->st_ino;
    F->InfoStat = *St;
    F->StatKnown = true;
    F->InfoGeneration = V->Generation;
  }
  V->Open.insert(F);
  return F;
}

// The host file of Writer changed through it: read buffers and status of every handle on
// that file are out of date (its attributes and creation time are not).
void ContentChanged(FileHandle *Writer) {
  for (FileHandle *H : Writer->Vol->Open) {
    if (H == Writer || (!H->IsDir && H->Device == Writer->Device && H->Inode == Writer->Inode)) {
      H->BufferValid = false;
      H->StatKnown = false;
      if (H != Writer) H->SizeKnown = false;
    }
  }
}

// The answer of GetInfo for a file record, from the handle's last answer when nothing
// changed since.
bool HandleInfo(FileHandle *F, struct stat &St, StoredInfo &Stored) {
  Volume *V = F->Vol;
  if (F->InfoGeneration != V->Generation) {
    F->StatKnown = F->StoredKnown = false;
    F->InfoGeneration = V->Generation;
  }
  if (!F->StatKnown) {
    V->Count.InfoStatus++;
    // An open file is asked directly, without walking its path from the root.
    bool Known = !F->IsDir && F->File.Ok() ? fstat(F->File.Value, &F->InfoStat) == 0
                                           : StatPath(V, F->Path, F->InfoStat);
    if (!Known) return false;
    F->StatKnown = true;
    if (!F->IsDir) {
      F->Device = F->InfoStat.st_dev;
      F->Inode = F->InfoStat.st_ino;
    }
  }
  if (!F->StoredKnown) {
    F->InfoStored = ReadStoredInfo(V, F->Path, -1, !F->IsDir && F->File.Ok() ? F->File.Value : -1);
    F->StoredKnown = true;
  }
  St = F->InfoStat;
  Stored = F->InfoStored;
  return true;
}

// Closes a handle; its held writes go out first. Close answers success whatever happens
// (the interface has no other answer), so a device error that no call of the handle
// reported (met now, or earlier by a call that could not report it) is not dropped in
// silence: it is told on the host's standard error and counted. Not for a handle whose
// file was deleted.
void DestroyHandle(FileHandle *F, bool Deleted = false) {
  if (F->Vol->Pending == F) FlushPending(F->Vol);
  if (EFI_ERROR(F->LateError) && !Deleted) {
    F->Vol->Count.WritesLost++;
    std::string Path;
    for (const std::string &C : F->Path) Path += "/" + C;
    std::fprintf(stderr, "zorn-host: volume %s: writes to %s were lost when it was closed: %s\n",
                 F->Vol->Options.HostDirectory.c_str(), Path.c_str(), std::strerror(F->LateErrno));
  }
  F->Vol->Open.erase(F);
  F->Signature = 0;
  delete F;
}

// Reserves Growth bytes of the configured free space.
bool Reserve(Volume *V, uint64_t Growth) {
  if (!V->Options.FreeSpace) return true;
  if (Growth > V->FreeSpace) return false;
  V->FreeSpace -= Growth;
  return true;
}

void Release(Volume *V, uint64_t Bytes) {
  if (V->Options.FreeSpace) V->FreeSpace += Bytes;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  FileHandle *F = Settled(This);
  if (F == nullptr || NewHandleOut == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  Volume *V = F->Vol;
  const UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE,
               Create = ReadWrite | EFI_FILE_MODE_CREATE;
  if (OpenMode != Read && OpenMode != ReadWrite && OpenMode != Create) return EFI_INVALID_PARAMETER;
  bool Creating = OpenMode == Create;
  if (Creating && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  if (V->Options.ReadOnly && (OpenMode & EFI_FILE_MODE_WRITE) != 0) return EFI_WRITE_PROTECTED;

  std::vector<std::string> Base = F->Path;
  if (!F->IsDir && !Base.empty()) Base.pop_back();
  std::vector<std::string> Path;
  auto Parts = Components(Utf16(FileName), Base, Path);
  // The walk descends from one directory to the next (each opened without following
  // links) instead of from the root for every step; Dir is the directory at Path, or
  // after a found last component, at its parent.
  DirRef Dir;
  bool DirOpen = false;
  bool DirIsParent = false;
  struct stat St;
  bool Known = false;  // St holds the last component's status, from its lookup
  // All but the last component: existing directories.
  for (size_t I = 0; I < Parts.size(); I++) {
    const std::u16string &Part = Parts[I];
    if (Part == u"..") {
      if (!Path.empty()) Path.pop_back();
      DirOpen = false;
      continue;
    }
    bool Last = I + 1 == Parts.size();
    if (!ValidName(Part)) return Creating && Last ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
    if (!DirOpen) {
      Dir = OpenDir(V, Path, Path.size());
      DirOpen = true;
    }
    if (!Dir) return EFI_NOT_FOUND;
    St.st_mode = 0;
    auto Found = FindEntry(V, Path, Dir->Value, Part, &St);
    if (Found) {
      Path.push_back(*Found);
      if (Last) {
        DirIsParent = true;
        Known = St.st_mode != 0;
      } else {
        Dir = Descend(V, Dir->Value, PathKey(Path, Path.size()), Found->c_str(),
                      St.st_mode != 0 ? &St : nullptr);
        if (!Dir) return EFI_NOT_FOUND;
      }
      continue;
    }
    if (!Last || !Creating) return EFI_NOT_FOUND;
    // Create the last component.
    std::string HostName = Utf16ToUtf8(Part);
    mode_t Mode = (Attributes & EFI_FILE_READ_ONLY) ? 0444 : 0644;
    // A new file's handle keeps the descriptor that created it.
    Fd New;
    if (Attributes & EFI_FILE_DIRECTORY) {
      if (mkdirat(Dir->Value, HostName.c_str(), Mode | 0111) != 0) {
        return errno == ENOSPC ? EFI_VOLUME_FULL : EFI_ACCESS_DENIED;
      }
    } else {
      New =
          Fd(openat(Dir->Value, HostName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!New.Ok()) return errno == ENOSPC ? EFI_VOLUME_FULL : EFI_ACCESS_DENIED;
      if (Attributes & EFI_FILE_READ_ONLY) fchmod(New.Value, Mode);
    }
    EntryChanged(V, PathKey(Path, Path.size()), HostName, (Attributes & EFI_FILE_DIRECTORY) != 0,
                 /*Added=*/true);
    Path.push_back(HostName);
    uint64_t Extra = Attributes & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE);
    if (!(Attributes & EFI_FILE_DIRECTORY)) Extra |= EFI_FILE_ARCHIVE;
    std::optional<EFI_TIME> Created;
    struct stat Made;
    bool MadeKnown = New.Ok() ? fstat(New.Value, &Made) == 0
                              : fstatat(Dir->Value, HostName.c_str(), &Made, AT_SYMLINK_NOFOLLOW) == 0;
    if (MadeKnown) {
      Created.emplace();
      ToEfiTime(Made.st_mtim, *Created);
    }
    StoreInfo(V, Path, Extra, Created, /*Fresh=*/true, New.Value);
    if (Attributes & EFI_FILE_DIRECTORY) {
      *NewHandleOut = &NewHandle(V, Path, true, true, Fd())->Proto;
    } else {
      *NewHandleOut = &NewHandle(V, Path, false, true, std::move(New), MadeKnown ? &Made : nullptr)->Proto;
    }
    return EFI_SUCCESS;
  }

  if (!Known) {
    Known = DirIsParent ? fstatat(Dir->Value, Path.back().c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0
                        : StatPath(V, Path, St);
  }
  if (!Known) return EFI_NOT_FOUND;
  bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  // Read-only is the host mode's (AttributesOf without the stored extras).
  if (Write && (St.st_mode & S_IWUSR) == 0 && !Path.empty()) return EFI_ACCESS_DENIED;
  if (S_ISDIR(St.st_mode)) {
    *NewHandleOut = &NewHandle(V, Path, true, Write, Fd(), &St)->Proto;
    return EFI_SUCCESS;
  }
  if (!DirIsParent) Dir = OpenDir(V, Path, Path.size() - 1);
  Fd File(Dir ? openat(Dir->Value, Path.back().c_str(), (Write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC)
              : -1);
  if (!File.Ok()) return errno == EACCES ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
  // The status of the file now open (the path's entry could have been replaced since).
  struct stat Opened;
  Known = fstat(File.Value, &Opened) == 0;
  *NewHandleOut = &NewHandle(V, Path, false, Write, std::move(File), Known ? &Opened : nullptr)->Proto;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FileHandle *F = Self(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  DestroyHandle(F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FileHandle *F = Settled(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  Volume *V = F->Vol;
  bool Deleted = false;
  if (!F->Path.empty() && F->Writable && !V->Options.ReadOnly) {
    DirRef Dir = OpenDir(V, F->Path, F->Path.size() - 1);
    struct stat St;
    uint64_t Size = 0;
    if (Dir && fstatat(Dir->Value, F->Path.back().c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) {
      Size = S_ISDIR(St.st_mode) ? 0 : static_cast<uint64_t>(St.st_size);
    }
    Deleted = Dir && unlinkat(Dir->Value, F->Path.back().c_str(), F->IsDir ? AT_REMOVEDIR : 0) == 0;
    if (Deleted) {
      // A directory's own listing and those below it go too.
      if (F->IsDir) {
        Changed(V);
      } else {
        EntryChanged(V, PathKey(F->Path, F->Path.size() - 1), F->Path.back(), false, /*Added=*/false);
      }
      Release(V, Size);
      V->ExtraAttributes.erase(Key(F->Path));
      V->CreateTimes.erase(Key(F->Path));
    }
  }
  DestroyHandle(F, Deleted);
  return Deleted ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileHandle *F = Settled(This);
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->IsDir) {
    if (!F->Listing) TakeListing(F);
    const size_t Dots = F->Path.empty() ? 0 : 2;
    while (F->ListIndex < Dots + F->Listing->size()) {
      std::vector<std::string> Path = F->Path;
      std::u16string Name;
      bool Listed = F->ListIndex >= Dots && F->ListingDir;
      if (F->ListIndex == 0 && Dots) {
        Name = u".";
      } else if (F->ListIndex == 1 && Dots) {
        Name = u"..";
        Path.pop_back();
      } else {
        const DirEntry &E = (*F->Listing)[F->ListIndex - Dots];
        Name = E.Name;
        Path.push_back(E.Host);
      }
      struct stat St;
      bool Known = Listed ? fstatat(F->ListingDir->Value, Path.back().c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0
                          : StatPath(F->Vol, Path, St);
      if (!Known) {
        F->ListIndex++;  // gone since the listing was taken
        continue;
      }
      StoredInfo Stored = ReadStoredInfo(F->Vol, Path, Listed ? F->ListingDir->Value : -1);
      EFI_STATUS Status = CopyOut(FileInfoRecord(Stored, Name, St), BufferSize, Buffer);
      if (!EFI_ERROR(Status)) F->ListIndex++;
      return Status;
    }
    F->ListingDir.reset();  // read to the end: no descriptor is held for it
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  Volume *V = F->Vol;
  if (!F->BufferValid || F->BufferGeneration != V->Generation || *BufferSize >= kReadBufferSize) {
    struct stat St;
    if (fstat(F->File.Value, &St) != 0) return EFI_DEVICE_ERROR;
    F->Device = St.st_dev;  // the buffer is dropped by writes to this host file
    F->Inode = St.st_ino;
    F->Buffer.clear();
    F->BufferFileSize = static_cast<uint64_t>(St.st_size);
    F->BufferGeneration = V->Generation;
    F->BufferValid = true;
  }
  if (F->Position > F->BufferFileSize) return EFI_DEVICE_ERROR;
  if (*BufferSize >= kReadBufferSize) {
    size_t Done = 0;
    while (Done < *BufferSize) {
      V->Count.HostReads++;
      ssize_t N = pread(F->File.Value, static_cast<uint8_t *>(Buffer) + Done, *BufferSize - Done,
                        static_cast<off_t>(F->Position + Done));
      if (N < 0) return EFI_DEVICE_ERROR;
      if (N == 0) break;
      Done += static_cast<size_t>(N);
    }
    F->Position += Done;
    *BufferSize = Done;
    return EFI_SUCCESS;
  }
  uint64_t Wanted = std::min<uint64_t>(*BufferSize, F->BufferFileSize - F->Position);
  bool Held = F->Position >= F->BufferStart && F->Position + Wanted <= F->BufferStart + F->Buffer.size();
  if (!Held) {
    F->Buffer.resize(kReadBufferSize);
    size_t Got = 0;
    while (Got < kReadBufferSize) {
      V->Count.HostReads++;
      ssize_t N = pread(F->File.Value, F->Buffer.data() + Got, kReadBufferSize - Got,
                        static_cast<off_t>(F->Position + Got));
      if (N < 0) {
        F->Buffer.clear();
        return EFI_DEVICE_ERROR;
      }
      if (N == 0) break;
      Got += static_cast<size_t>(N);
    }
    F->Buffer.resize(Got);
    F->BufferStart = F->Position;
    Wanted = std::min<uint64_t>(Wanted, Got);
  }
  if (Wanted != 0) std::memcpy(Buffer, F->Buffer.data() + (F->Position - F->BufferStart), Wanted);
  F->Position += Wanted;
  *BufferSize = static_cast<UINTN>(Wanted);
  return EFI_SUCCESS;
}

// A device error met when held writes went out, reported once.
EFI_STATUS TakeLateError(FileHandle *F) {
  EFI_STATUS Late = F->LateError;
  F->LateError = EFI_SUCCESS;
  return Late;
}

// Reserves room on the host for the bytes [Start, End) of F's file, so that a held
// write cannot fail for want of space once it is taken. False when the host has no
// room or cannot reserve (then writes go to the host at once).
bool ReserveOnHost(FileHandle *F, uint64_t Start, uint64_t End) {
  Volume *V = F->Vol;
  if (!V->CanReserve) return false;
  if (fallocate(F->File.Value, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(Start),
                static_cast<off_t>(End - Start)) == 0)
    return true;
  if (errno != ENOSPC && errno != EDQUOT && errno != EFBIG && errno != EINTR) V->CanReserve = false;
  return false;
}

// Takes a write of Size bytes at F's position into the volume's write buffer when it
// joins F's run of held writes (or starts one) and its room is reserved on the host.
bool HoldWrite(FileHandle *F, const uint8_t *Data, size_t Size) {
  Volume *V = F->Vol;
  if (Size == 0 || Size >= kWriteBufferSize || !V->CanReserve) return false;
  if (V->Pending != nullptr && V->Pending != F) FlushPending(V);
  if (V->Pending == F && (F->Position != F->PendingStart + V->WriteBuffer.size() ||
                          V->WriteBuffer.size() + Size > kWriteBufferSize)) {
    FlushPending(V);
  }
  uint64_t End = F->Position + Size;
  if (V->Pending != F) {
    // Only a write that continues the handle's last one starts a run: a file written
    // in one piece goes out at once, as before.
    if (F->Position != F->WrittenEnd || F->WrittenEnd == 0) return false;
    F->PendingStart = F->Position;
    F->ReservedEnd = F->Position;
  }
  if (End > F->ReservedEnd) {
    // Room is reserved ahead, twice what the run holds (within one buffer), so a long
    // run asks the host a few times only; what a shorter run leaves is given back.
    uint64_t Held = End - F->PendingStart;
    uint64_t Ahead =
        F->PendingStart + std::min<uint64_t>(kWriteBufferSize, std::max<uint64_t>(2 * Held, 64 * 1024));
    // The process's file-size limit does not bound a reservation (the size stays), so
    // a write past it is not held: it goes to the host at once and fails there.
    rlimit Limit{};
    if (getrlimit(RLIMIT_FSIZE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) {
      if (End > Limit.rlim_cur) {
        FlushPending(V);
        return false;
      }
      Ahead = std::min<uint64_t>(Ahead, Limit.rlim_cur);
    }
    uint64_t Reached = ReserveOnHost(F, F->ReservedEnd, Ahead) ? Ahead
                       : ReserveOnHost(F, F->ReservedEnd, End) ? End
                                                               : 0;
    if (Reached == 0) {
      FlushPending(V);
      return false;
    }
    F->ReservedEnd = Reached;
  }
  if (V->Pending != F) {
    V->Pending = F;
    if (V->WriteBuffer.capacity() < kWriteBufferSize) V->WriteBuffer.reserve(kWriteBufferSize);
  }
  V->WriteBuffer.insert(V->WriteBuffer.end(), Data, Data + Size);
  return true;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileHandle *F = Self(This);
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->IsDir) return EFI_UNSUPPORTED;
  if (F->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  Volume *V = F->Vol;
  if (V->Pending != nullptr && V->Pending != F) FlushPending(V);
  if (EFI_STATUS Late = TakeLateError(F); EFI_ERROR(Late)) {
    *BufferSize = 0;
    return Late;
  }
  // A run of writes through one handle asks the host for the size once (held writes
  // are counted in it).
  if (!F->SizeKnown || F->SizeGeneration != V->Generation || F->Inode == 0) {
    FlushPending(V);
    struct stat St;
    if (fstat(F->File.Value, &St) != 0) return EFI_DEVICE_ERROR;
    F->Device = St.st_dev;
    F->Inode = St.st_ino;
    F->KnownSize = static_cast<uint64_t>(St.st_size);
    F->SizeKnown = true;
    F->SizeGeneration = V->Generation;
  }
  uint64_t End = F->Position + *BufferSize;
  uint64_t Size = F->KnownSize;
  if (End < F->Position) return EFI_INVALID_PARAMETER;
  if (End > Size && !Reserve(V, End - Size)) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  ContentChanged(F);  // read buffers and status of this file are out of date
  if (HoldWrite(F, static_cast<const uint8_t *>(Buffer), *BufferSize)) {
    F->Position = F->WrittenEnd = End;
    F->KnownSize = std::max(Size, End);
    return EFI_SUCCESS;
  }
  FlushPending(V);
  if (EFI_STATUS Late = TakeLateError(F); EFI_ERROR(Late)) {
    *BufferSize = 0;
    return Late;
  }
  size_t Done = 0;
  while (Done < *BufferSize) {
    V->Count.HostWrites++;
    ssize_t N = pwrite(F->File.Value, static_cast<const uint8_t *>(Buffer) + Done, *BufferSize - Done,
                       static_cast<off_t>(F->Position + Done));
    if (N <= 0) {
      int Error = errno;
      *BufferSize = Done;
      F->Position += Done;
      F->KnownSize = std::max(Size, F->Position);
      return Error == ENOSPC ? EFI_VOLUME_FULL : EFI_DEVICE_ERROR;
    }
    Done += static_cast<size_t>(N);
  }
  F->Position += Done;
  F->WrittenEnd = F->Position;
  F->KnownSize = std::max(Size, F->Position);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileHandle *F = Self(This);
  if (F == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (F->IsDir) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileHandle *F = Settled(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (F->IsDir) {
    if (Position != 0) return EFI_UNSUPPORTED;
    Rewind(F);
    return EFI_SUCCESS;
  }
  if (Position == ~0ull) {
    struct stat St;
    if (fstat(F->File.Value, &St) != 0) return EFI_DEVICE_ERROR;
    Position = static_cast<uint64_t>(St.st_size);
  }
  F->Position = Position;
  return EFI_SUCCESS;
}

std::vector<uint8_t> SystemInfoRecord(Volume *V) {
  const std::u16string &Label = V->Options.Label;
  size_t Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16);
  std::vector<uint8_t> Out(Size, 0);
  auto *Info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Out.data());
  Info->Size = Size;
  Info->ReadOnly = V->Options.ReadOnly ? TRUE : FALSE;
  struct statvfs S {};
  fstatvfs(V->Root.Value, &S);
  Info->VolumeSize = static_cast<uint64_t>(S.f_blocks) * S.f_frsize;
  Info->FreeSpace = V->Options.FreeSpace ? V->FreeSpace : static_cast<uint64_t>(S.f_bavail) * S.f_frsize;
  if (Info->VolumeSize < Info->FreeSpace) Info->VolumeSize = Info->FreeSpace;
  Info->BlockSize = static_cast<UINT32>(kPhysicalBlock);
  std::memcpy(Out.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.c_str(), (Label.size() + 1) * sizeof(CHAR16));
  return Out;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FileHandle *F = Settled(This);
  if (F == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0) {
    struct stat St;
    StoredInfo Stored;
    if (!HandleInfo(F, St, Stored)) return EFI_DEVICE_ERROR;
    std::u16string Name = F->Path.empty() ? u"" : Utf8ToUtf16(F->Path.back());
    return CopyOut(FileInfoRecord(Stored, Name, St), BufferSize, Buffer);
  }
  if (std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) == 0) {
    return CopyOut(SystemInfoRecord(F->Vol), BufferSize, Buffer);
  }
  if (std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID)) == 0) {
    const std::u16string &Label = F->Vol->Options.Label;
    std::vector<uint8_t> Out((Label.size() + 1) * sizeof(CHAR16));
    std::memcpy(Out.data(), Label.c_str(), Out.size());
    return CopyOut(Out, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

// A name in a buffer of Size bytes: NUL-terminated within it.
std::optional<std::u16string> BoundedName(const uint8_t *P, size_t Size) {
  std::u16string Out;
  for (size_t I = 0; I + 1 < Size; I += 2) {
    char16_t C = static_cast<char16_t>(P[I] | (P[I + 1] << 8));
    if (C == 0) return Out;
    Out += C;
  }
  return std::nullopt;
}

EFI_STATUS Rename(FileHandle *F, const std::u16string &NewName) {
  Volume *V = F->Vol;
  std::vector<std::string> Parent(F->Path.begin(), F->Path.end() - 1), Target;
  auto Parts = Components(NewName, Parent, Target);
  if (Parts.empty()) return EFI_ACCESS_DENIED;
  for (size_t I = 0; I + 1 < Parts.size(); I++) {
    if (Parts[I] == u"..") {
      if (!Target.empty()) Target.pop_back();
      continue;
    }
    DirRef Dir = OpenDir(V, Target, Target.size());
    auto Found = Dir ? FindEntry(V, Target, Dir->Value, Parts[I]) : std::nullopt;
    if (!Found) return EFI_NOT_FOUND;
    Target.push_back(*Found);
  }
  const std::u16string &Leaf = Parts.back();
  if (Leaf == u".." || !ValidName(Leaf)) return EFI_INVALID_PARAMETER;
  DirRef From = OpenDir(V, F->Path, F->Path.size() - 1);
  DirRef To = OpenDir(V, Target, Target.size());
  if (!From || !To) return EFI_NOT_FOUND;
  auto Existing = FindEntry(V, Target, To->Value, Leaf);
  bool SameEntry = Target == Parent && Existing && *Existing == F->Path.back();
  if (Existing && !SameEntry) return EFI_ACCESS_DENIED;
  std::string HostName = Utf16ToUtf8(Leaf);
  if (renameat(From->Value, F->Path.back().c_str(), To->Value, HostName.c_str()) != 0)
    return EFI_ACCESS_DENIED;
  Changed(V);
  auto It = V->ExtraAttributes.find(Key(F->Path));
  std::vector<std::string> NewPath = Target;
  NewPath.push_back(HostName);
  if (It != V->ExtraAttributes.end()) {
    uint64_t A = It->second;
    V->ExtraAttributes.erase(It);
    V->ExtraAttributes[Key(NewPath)] = A;
  }
  auto Created = V->CreateTimes.find(Key(F->Path));
  if (Created != V->CreateTimes.end()) {
    EFI_TIME T = Created->second;
    V->CreateTimes.erase(Created);
    V->CreateTimes[Key(NewPath)] = T;
  }
  F->Path = NewPath;
  return EFI_SUCCESS;
}

EFI_STATUS SetFileInfo(FileHandle *F, UINTN BufferSize, const uint8_t *Buffer) {
  Volume *V = F->Vol;
  if (EFI_STATUS Late = TakeLateError(F); EFI_ERROR(Late)) return Late;
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  EFI_FILE_INFO Info;
  std::memcpy(&Info, Buffer, SIZE_OF_EFI_FILE_INFO);
  if (Info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || Info.Size > BufferSize)
    return EFI_BAD_BUFFER_SIZE;
  auto Name = BoundedName(Buffer + SIZE_OF_EFI_FILE_INFO, Info.Size - SIZE_OF_EFI_FILE_INFO);
  if (!Name) return EFI_BAD_BUFFER_SIZE;
  if ((Info.Attribute & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  if (V->Options.ReadOnly) return EFI_WRITE_PROTECTED;

  struct stat St;
  // The directory holding the entry is walked to once, for its status and its changes.
  DirRef Parent = F->Path.empty() ? nullptr : OpenDir(V, F->Path, F->Path.size() - 1);
  bool Known = F->Path.empty()
                   ? fstat(V->Root.Value, &St) == 0
                   : Parent && fstatat(Parent->Value, F->Path.back().c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
  if (!Known) return EFI_DEVICE_ERROR;
  int FileFd = !F->IsDir && F->File.Ok() ? F->File.Value : -1;
  uint64_t Current = AttributesOf(ReadStoredInfo(V, F->Path, FdOf(Parent), FileFd), St);
  if (F->Path.empty()) return EFI_ACCESS_DENIED;  // the root's record cannot change
  if ((Info.Attribute ^ Current) & EFI_FILE_DIRECTORY) return EFI_ACCESS_DENIED;

  std::u16string OldName = Utf8ToUtf16(F->Path.back());
  bool NameChange = *Name != OldName;
  bool SizeChange = !F->IsDir && Info.FileSize != static_cast<uint64_t>(St.st_size);
  if (F->IsDir && Info.FileSize != 0 && Info.FileSize != static_cast<uint64_t>(St.st_size)) {
    return EFI_ACCESS_DENIED;
  }
  timespec NewTime{}, NewAccess{};
  bool TimeChange = false, AccessChange = false, CreateChange = false;
  if (!TimeIsZero(Info.ModificationTime)) {
    if (!FromEfiTime(Info.ModificationTime, NewTime)) return EFI_INVALID_PARAMETER;
    TimeChange = NewTime.tv_sec != St.st_mtim.tv_sec;
  }
  if (!TimeIsZero(Info.LastAccessTime)) {
    if (!FromEfiTime(Info.LastAccessTime, NewAccess)) return EFI_INVALID_PARAMETER;
    AccessChange = NewAccess.tv_sec != St.st_atim.tv_sec;
  }
  if (!TimeIsZero(Info.CreateTime)) {
    timespec Checked{};
    if (!FromEfiTime(Info.CreateTime, Checked)) return EFI_INVALID_PARAMETER;
    EFI_TIME Current{};
    if (auto Stored = ReadStoredInfo(V, F->Path).CreateTime) {
      Current = *Stored;
    } else {
      ToEfiTime(St.st_mtim, Current);
    }
    CreateChange = std::memcmp(&Current, &Info.CreateTime, sizeof(EFI_TIME)) != 0;
  }
  // A handle opened for reading, or a read-only file, may change only its attributes.
  bool ReadOnlyFile = (Current & EFI_FILE_READ_ONLY) != 0 && (Info.Attribute & EFI_FILE_READ_ONLY) != 0;
  if ((NameChange || SizeChange || TimeChange || AccessChange || CreateChange) &&
      (!F->Writable || ReadOnlyFile))
    return EFI_ACCESS_DENIED;

  if (NameChange) {
    EFI_STATUS Status = Rename(F, *Name);
    if (EFI_ERROR(Status)) return Status;
  }
  if (SizeChange) {
    uint64_t Old = static_cast<uint64_t>(St.st_size);
    if (Info.FileSize > Old && !Reserve(V, Info.FileSize - Old)) return EFI_VOLUME_FULL;
    V->Generation++;
    if (ftruncate(F->File.Value, static_cast<off_t>(Info.FileSize)) != 0) return EFI_DEVICE_ERROR;
    if (Info.FileSize < Old) Release(V, Old - Info.FileSize);
  }
  DirRef Dir = NameChange ? OpenDir(V, F->Path, F->Path.size() - 1) : Parent;
  if (!Dir) return EFI_DEVICE_ERROR;
  if (TimeChange || AccessChange) {
    timespec Times[2] = {AccessChange ? NewAccess : timespec{0, UTIME_OMIT},
                         TimeChange ? NewTime : timespec{0, UTIME_OMIT}};
    utimensat(Dir->Value, F->Path.back().c_str(), Times, AT_SYMLINK_NOFOLLOW);
  }

  mode_t Mode = St.st_mode & 07777;
  mode_t Wanted = (Info.Attribute & EFI_FILE_READ_ONLY) ? (Mode & ~0222) : (Mode | S_IWUSR);
  if (Wanted != Mode) fchmodat(Dir->Value, F->Path.back().c_str(), Wanted, 0);
  StoreInfo(V, F->Path, Info.Attribute,
            CreateChange ? std::optional<EFI_TIME>(Info.CreateTime) : std::nullopt,
            /*Fresh=*/false, !F->IsDir && F->File.Ok() ? F->File.Value : -1);
  V->Generation++;  // every handle's last answer of GetInfo may be out of date
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  FileHandle *F = Settled(This);
  if (F == nullptr || Type == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const auto *B = static_cast<const uint8_t *>(Buffer);
  if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0) return SetFileInfo(F, BufferSize, B);
  bool SystemInfo = std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) == 0;
  bool LabelInfo = std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID)) == 0;
  if (!SystemInfo && !LabelInfo) return EFI_UNSUPPORTED;
  size_t Offset = SystemInfo ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0;
  if (BufferSize < Offset + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  auto Label = BoundedName(B + Offset, BufferSize - Offset);
  if (!Label) return EFI_BAD_BUFFER_SIZE;
  if (F->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Label->size() > 32) return EFI_INVALID_PARAMETER;
  F->Vol->Options.Label = *Label;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  FileHandle *F = Settled(This);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (F->IsDir) return EFI_SUCCESS;
  if (F->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (EFI_STATUS Late = TakeLateError(F); EFI_ERROR(Late)) return Late;
  return fsync(F->File.Value) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The asynchronous members complete at once and signal the token's event.
EFI_STATUS Complete(FileHandle *F, EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  SignalIfSet(F->Vol->Bs, Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  FileHandle *F = Self(This);
  if (F == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(F, Token, FileOpen(This, NewHandleOut, FileName, OpenMode, Attributes));
}

EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  FileHandle *F = Self(This);
  if (F == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(F, Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}

EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  FileHandle *F = Self(This);
  if (F == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(F, Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}

EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  FileHandle *F = Self(This);
  if (F == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(F, Token, FileFlush(This));
}

EFI_FILE_PROTOCOL MakeProtocol() {
  return {EFI_FILE_PROTOCOL_REVISION2,
          FileOpen,
          FileClose,
          FileDelete,
          FileRead,
          FileWrite,
          FileGetPosition,
          FileSetPosition,
          FileGetInfo,
          FileSetInfo,
          FileFlush,
          FileOpenEx,
          FileReadEx,
          FileWriteEx,
          FileFlushEx};
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *V = reinterpret_cast<Volume *>(This);
  if (!V->Root.Ok()) return EFI_NO_MEDIA;
  *Root = &NewHandle(V, {}, true, !V->Options.ReadOnly, Fd())->Proto;
  return EFI_SUCCESS;
}

}  // namespace

HostFileSystem::HostFileSystem(EFI_BOOT_SERVICES *Bs, VolumeOptions Options) : Volume_(new Volume) {
  Volume_->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  Volume_->Bs = Bs;
  Volume_->Options = std::move(Options);
  Volume_->FreeSpace = Volume_->Options.FreeSpace.value_or(0);
}

HostFileSystem::~HostFileSystem() {
  Volume *V = Volume_.get();
  if (V->Handle != nullptr) {
    if (V->Options.DevicePath.empty()) {
      V->Bs->UninstallMultipleProtocolInterfaces(V->Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                 nullptr);
    } else {
      V->Bs->UninstallMultipleProtocolInterfaces(V->Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                 &gEfiDevicePathProtocolGuid, V->Options.DevicePath.data(),
                                                 nullptr);
    }
  }
  while (!V->Open.empty()) DestroyHandle(*V->Open.begin());
}

EFI_STATUS HostFileSystem::Install(EFI_HANDLE *Handle) {
  Volume *V = Volume_.get();
  V->Root = Fd(open(V->Options.HostDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!V->Root.Ok()) return EFI_NOT_FOUND;
  V->RootDir = std::make_shared<const Fd>(Fd::Borrowed(V->Root.Value));
  EFI_STATUS Status;
  if (V->Options.DevicePath.empty()) {
    Status = V->Bs->InstallMultipleProtocolInterfaces(Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                      nullptr);
  } else {
    Status = V->Bs->InstallMultipleProtocolInterfaces(Handle, &gEfiSimpleFileSystemProtocolGuid, &V->Protocol,
                                                      &gEfiDevicePathProtocolGuid,
                                                      V->Options.DevicePath.data(), nullptr);
  }
  if (!EFI_ERROR(Status)) V->Handle = *Handle;
  return Status;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *HostFileSystem::Protocol() {
  return &Volume_->Protocol;
}
EFI_HANDLE HostFileSystem::Handle() const {
  return Volume_->Handle;
}
HostFileSystem::Counters HostFileSystem::Count() const {
  Counters Now = Volume_->Count;
  Now.OpenHandles = Volume_->Open.size();
  return Now;
}

}  // namespace host_devices
