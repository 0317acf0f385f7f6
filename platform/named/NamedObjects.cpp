/*
 * Builds mutexes, events and memory blocks shared between processes on POSIX shared memory, and
 * reports results as Win32 wait codes and last-error values. MapSegment turns a name into a
 * mapping and tells whether this call created it; MapObject adds a header check for mutexes and
 * events. The creator fills the object in and stores head.ready last, while openers poll that word
 * before they use the rest. Mutex waits use a robust pthread mutex inside the segment, event waits
 * a futex on the signalled word. Opening or creating first closes what the object held before.
 */
#include "platform/named/NamedObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/win32/Win32Api.h"

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288u
#endif

namespace {

constexpr uint32_t kMagic = 0x4D4E4C51;  // "QLNM"
// The kind values are stored in shared memory, so processes that share a namespace must agree on
// them.
constexpr uint32_t kKindMutex = 1;
constexpr uint32_t kKindEvent = 2;
// How long an opener waits for a creator that is still setting the object up.
constexpr int kSetupWaitMs = 2000;

// Common start of mutex and event segments. A new segment is zero-filled, so ready reads 0 until
// the creator has stored everything else.
struct TObjectHead {
  uint32_t magic;
  uint32_t kind;
  std::atomic<uint32_t> ready;
  uint32_t reserved;
};

// Monotonic time, so a change of the wall clock neither stretches nor cuts a deadline.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void SleepBriefly() {
  timespec ts{0, 200000};
  nanosleep(&ts, nullptr);
}

// Must run before any other call that can change errno, which is why the error paths below call it
// ahead of close and shm_unlink.
void SetErrnoError() { SetLastError(Win32ErrorFromErrno(errno)); }

// Opens (and, with create, creates) a segment and maps it. For a new segment of at least
// minSize bytes *pCreated is true and the caller initialises it. An existing segment is
// mapped at its own size, after waiting for its creator to have sized it.
uint8_t* MapSegment(std::u16string_view name, size_t minSize, size_t minExisting, bool create, bool* pCreated,
                    size_t* pSize) {
  std::string shm = NamedObjectShmName(name);
  *pCreated = false;
  // The segment can vanish between the exclusive create and the plain open, so the pair is
  // retried, up to eight times, before giving up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = -1;
    bool created = false;
    if (create) {
      // O_EXCL makes exactly one process the creator; all others get EEXIST and fall through to
      // the plain open.
      fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        created = true;
      } else if (errno != EEXIST) {
        SetErrnoError();
        return nullptr;
      }
    }
    if (fd < 0) {
      fd = shm_open(shm.c_str(), O_RDWR, 0600);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed between the two opens
        SetErrnoError();
        return nullptr;
      }
    }
    size_t size = minSize;
    if (created) {
      if (ftruncate(fd, off_t(minSize)) != 0) {
        SetErrnoError();
        close(fd);
        shm_unlink(shm.c_str());
        return nullptr;
      }
    } else {
      // A new segment has size 0 until its creator calls ftruncate. Mapping it earlier would fail,
      // so the opener polls every 0.2 ms until the size is positive or two seconds have passed.
      uint64_t deadline = NowNs() + uint64_t(kSetupWaitMs) * 1000000ull;
      struct stat st;
      for (;;) {
        if (fstat(fd, &st) != 0) {
          SetErrnoError();
          close(fd);
          return nullptr;
        }
        if (st.st_size > 0) break;
        if (NowNs() > deadline) {
          SetLastError(ERROR_INVALID_HANDLE);
          close(fd);
          return nullptr;
        }
        SleepBriefly();
      }
      size = size_t(st.st_size);
      if (size < minExisting) {
        SetLastError(ERROR_INVALID_HANDLE);
        close(fd);
        return nullptr;
      }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the segment alive by itself, so the descriptor is not needed after this.
    close(fd);
    if (p == MAP_FAILED) {
      SetErrnoError();
      if (created) shm_unlink(shm.c_str());
      return nullptr;
    }
    *pCreated = created;
    *pSize = size;
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return static_cast<uint8_t*>(p);
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Maps a mutex or event segment; an existing one must be of the same kind and set up.
template <typename TShared>
TShared* MapObject(std::u16string_view name, uint32_t kind, bool create, bool* pCreated) {
  size_t size = 0;
  uint8_t* p = MapSegment(name, sizeof(TShared), sizeof(TShared), create, pCreated, &size);
  if (p == nullptr) return nullptr;
  auto* head = reinterpret_cast<TObjectHead*>(p);
  // The creator skips the ready check, since it is the one who must set ready; waiting here would
  // only run into the timeout.
  if (*pCreated) return reinterpret_cast<TShared*>(p);
  uint64_t deadline = NowNs() + uint64_t(kSetupWaitMs) * 1000000ull;
  while (head->ready.load(std::memory_order_acquire) == 0) {
    if (NowNs() > deadline) break;
    SleepBriefly();
  }
  // The acquire load pairs with the creator's release store: once ready reads 1, magic, kind and
  // the object's own fields are visible too. The kind test stops an event name from being opened
  // as a mutex.
  if (head->ready.load(std::memory_order_acquire) == 0 || head->magic != kMagic || head->kind != kind) {
    munmap(p, size);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return reinterpret_cast<TShared*>(p);
}

// Both callers ignore the result. An early return from a wait, by a signal or a changed word, is
// handled by the loop in TNamedEvent::Wait, which looks at the state again.
bool Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0) == 0;
}

}  // namespace

// The variable is read at each call, and an empty value counts as unset. Changing it affects later
// names only; objects already open keep their segment.
std::string NamedObjectNamespace() {
  const char* ns = std::getenv("QEL_NAMED_NAMESPACE");
  if (ns != nullptr && *ns != 0) return ns;
  return "qelu" + std::to_string(getuid());
}

std::string NamedObjectShmName(std::u16string_view name) {
  std::string s = "/" + NamedObjectNamespace() + " " + Utf16ToUtf8(name);
  // Starts at 1 to keep the leading slash that shm_open expects. With namespace "t1", the name
  // "a/b" becomes "/t1 a\b".
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '/') s[i] = '\\';
  }
  return s;
}

// Only the name goes away. A later Create under it makes a new segment, separate from the one that
// earlier holders still share.
bool NamedObjectUnlink(std::u16string_view name) {
  return shm_unlink(NamedObjectShmName(name).c_str()) == 0;
}

size_t NamedObjectUnlinkNamespace(const std::string& ns) {
  // The trailing space ends the namespace, so "qelu10" does not match segments of "qelu1000".
  std::string prefix = ns + " ";
  size_t count = 0;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) == 0 && shm_unlink(("/" + n).c_str()) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// ---- mutex

struct TNamedMutex::TShared {
  // Must stay the first member: MapObject reads the head at the start of the segment before it
  // knows the kind.
  TObjectHead head;
  pthread_mutex_t mutex;
};

bool TNamedMutex::Open(std::u16string_view name) {
  Close();
  bool created = false;
  pShared = MapObject<TShared>(name, kKindMutex, false, &created);
  return pShared != nullptr;
}

bool TNamedMutex::Create(std::u16string_view name, bool* pCreated) {
  Close();
  bool created = false;
  TShared* s = MapObject<TShared>(name, kKindMutex, true, &created);
  if (s == nullptr) return false;
  if (created) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust makes the lock call return EOWNERDEAD after an owner's death instead of blocking
    // forever; Wait turns that into WAIT_ABANDONED.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    s->head.magic = kMagic;
    s->head.kind = kKindMutex;
    // Must come last, after the mutex is initialised, because openers may lock it as soon as they
    // see 1.
    s->head.ready.store(1, std::memory_order_release);
    SetLastError(ERROR_SUCCESS);
  }
  if (pCreated) *pCreated = created;
  pShared = s;
  return true;
}

DWORD TNamedMutex::Wait(DWORD ms) {
  if (pShared == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  int rc;
  if (ms == INFINITE) {
    rc = pthread_mutex_lock(&pShared->mutex);
  } else if (ms == 0) {
    rc = pthread_mutex_trylock(&pShared->mutex);
    if (rc == EBUSY) return WAIT_TIMEOUT;
  } else {
    // The timed lock takes an absolute time. With 2500 ms and a clock at 10 s + 700000000 ns, the
    // sum is 12 s + 1200000000 ns, which the carry turns into 13 s + 200000000 ns; a nanosecond
    // part of a full second or more would be rejected.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += time_t(ms / 1000);
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(&pShared->mutex, CLOCK_MONOTONIC, &ts);
  }
  if (rc == 0) {
    // Recursive acquisitions count one by one, so two successful waits need two releases before
    // Close may unmap.
    nHeld.fetch_add(1, std::memory_order_relaxed);
    return WAIT_OBJECT_0;
  }
  if (rc == ETIMEDOUT || rc == EBUSY) return WAIT_TIMEOUT;
  if (rc == EOWNERDEAD) {
    // The owner died holding it: we own it now; make it usable for everyone after us.
    pthread_mutex_consistent(&pShared->mutex);
    nHeld.fetch_add(1, std::memory_order_relaxed);
    return WAIT_ABANDONED;
  }
  // The pthread calls return their error code and do not set errno, so rc is translated directly.
  SetLastError(Win32ErrorFromErrno(rc));
  return WAIT_FAILED;
}

bool TNamedMutex::Release() {
  if (pShared == nullptr) return false;
  // A thread that does not own the mutex gets an error here, and nHeld is left alone because
  // nothing was released.
  int rc = pthread_mutex_unlock(&pShared->mutex);
  if (rc != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  nHeld.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void TNamedMutex::Close() {
  if (pShared != nullptr) {
    // A held mutex stays mapped: the kernel must still find it to mark it abandoned when
    // its owner dies, so unmapping would leave every other waiter blocked for good.
    if (nHeld.exchange(0) == 0) munmap(pShared, sizeof(TShared));
    pShared = nullptr;
  }
}

// ---- event

struct TNamedEvent::TShared {
  TObjectHead head;
  // Written once by the creator before ready is set, so waiters can read it without atomics.
  uint32_t manualReset;
  std::atomic<uint32_t> signalled;
  // Threads inside the futex wait (of any process); lets Set skip the wake-up call when none.
  std::atomic<uint32_t> waiters;
};
// The word is shared between processes and passed to the kernel as a plain uint32_t, so it cannot
// depend on a lock kept in one process's memory.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool TNamedEvent::Open(std::u16string_view name) {
  Close();
  bool created = false;
  pShared = MapObject<TShared>(name, kKindEvent, false, &created);
  return pShared != nullptr;
}

bool TNamedEvent::Create(std::u16string_view name, bool bManualReset, bool bInitialState, bool* pCreated) {
  Close();
  bool created = false;
  TShared* s = MapObject<TShared>(name, kKindEvent, true, &created);
  if (s == nullptr) return false;
  if (created) {
    s->manualReset = bManualReset ? 1 : 0;
    // Relaxed order is enough for these stores, as the release store to ready publishes them
    // together.
    s->signalled.store(bInitialState ? 1 : 0, std::memory_order_relaxed);
    s->waiters.store(0, std::memory_order_relaxed);
    s->head.magic = kMagic;
    s->head.kind = kKindEvent;
    s->head.ready.store(1, std::memory_order_release);
    SetLastError(ERROR_SUCCESS);
  }
  if (pCreated) *pCreated = created;
  pShared = s;
  return true;
}

DWORD TNamedEvent::Wait(DWORD ms) {
  if (pShared == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // The cast comes before the multiplication, so even the longest finite wait fits in 64 bits. For
  // INFINITE the zero is a placeholder that is not compared.
  uint64_t deadline = ms == INFINITE ? 0 : NowNs() + uint64_t(ms) * 1000000ull;
  for (;;) {
    uint32_t v = pShared->signalled.load(std::memory_order_acquire);
    if (v != 0) {
      if (pShared->manualReset) return WAIT_OBJECT_0;
      // Of several waiters that see an auto-reset signal, the exchange lets one take it; the
      // others loop and wait for the rest of their time.
      if (pShared->signalled.compare_exchange_strong(v, 0, std::memory_order_acq_rel)) return WAIT_OBJECT_0;
      continue;
    }
    timespec ts;
    const timespec* pts = nullptr;
    if (ms != INFINITE) {
      uint64_t now = NowNs();
      // Tested after the signal, so a wait of 0 ms still succeeds on an event that is already set.
      if (now >= deadline) return WAIT_TIMEOUT;
      uint64_t left = deadline - now;
      // FUTEX_WAIT takes a relative time, worked out anew on each pass so that early wake-ups
      // don't lengthen the wait. With 1500000000 ns left it is 1 s + 500000000 ns.
      ts.tv_sec = time_t(left / 1000000000ull);
      ts.tv_nsec = long(left % 1000000000ull);
      pts = &ts;
    }
    // Shared (not private) futex: the word lives in memory other processes map. The count
    // goes up before the word is checked again, so a Set either sees a waiter or the futex
    // sees the word already set.
    pShared->waiters.fetch_add(1, std::memory_order_seq_cst);
    if (pShared->signalled.load(std::memory_order_seq_cst) == 0) Futex(&pShared->signalled, FUTEX_WAIT, 0, pts);
    pShared->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool TNamedEvent::Set() {
  if (pShared == nullptr) return false;
  pShared->signalled.store(1, std::memory_order_seq_cst);
  // Wakes all sleepers, also for auto-reset: one wins the exchange in Wait and the rest go back to
  // sleep.
  if (pShared->waiters.load(std::memory_order_seq_cst) != 0) Futex(&pShared->signalled, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool TNamedEvent::Reset() {
  if (pShared == nullptr) return false;
  pShared->signalled.store(0, std::memory_order_release);
  return true;
}

// Unlike a mutex, an event has no owner for the kernel to track, so it can be unmapped at once. No
// other thread may be inside Wait on this object, since the wait reads the mapping.
void TNamedEvent::Close() {
  if (pShared != nullptr) {
    munmap(pShared, sizeof(TShared));
    pShared = nullptr;
  }
}

// ---- mapping

bool TNamedMapping::Open(std::u16string_view name) {
  Close();
  bool created = false;
  pData = MapSegment(name, 1, 1, false, &created, &nSize);
  if (pData == nullptr) nSize = 0;
  return pData != nullptr;
}

bool TNamedMapping::Create(std::u16string_view name, size_t size, bool* pCreated) {
  Close();
  bool created = false;
  // A zero-sized segment would look to openers like one whose creator has not sized it yet, and
  // they would wait until their timeout.
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // An existing block of one byte or more is accepted, even one smaller than size, so callers must
  // go by Size(). There is no ready word either: an opener may see the block before its creator
  // has written to it.
  pData = MapSegment(name, size, 1, true, &created, &nSize);
  if (pData == nullptr) {
    nSize = 0;
    return false;
  }
  if (pCreated) *pCreated = created;
  return true;
}

void TNamedMapping::Close() {
  if (pData != nullptr) {
    munmap(pData, nSize);
    pData = nullptr;
    nSize = 0;
  }
}

void TNamedMapping::CloseKeepingAddressReadable() {
  if (pData != nullptr) {
    // Replacing the pages in place leaves no moment in which the range is unmapped.
    void* p = mmap(pData, nSize, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) munmap(pData, nSize);
    pData = nullptr;
    nSize = 0;
  }
}
