#include "core/store/frame_writes.h"

#include <sqlite3.h>

#include <cstddef>
#include <new>
#include <vector>

namespace nolt_store::sqlite {
namespace {

constexpr const char* kVfsName = "nolt-frame-writes";
constexpr int kFrameHeaderBytes = 24;
// A frame's header gives, in bytes 4 to 7, the database's size in pages
// after a commit: zero in every frame of a commit but its last.
constexpr int kCommitSizeOffset = 4;
// The largest page size: a longer write is no frame's page.
constexpr int kMaxPageBytes = 65536;
// The most the default layer writes in one call (it masks the length to 17
// bits): frames that would pass it go out before the next one is held.
constexpr std::size_t kMaxWriteBytes = 0x1ffff;

struct File {
  sqlite3_file base;  // first: SQLite sees a File as its sqlite3_file
  sqlite3_file* real = nullptr;
  bool log = false;
  // The frames written since the last write that went out, back to back
  // from held_offset; the last of them may be a header whose page is due.
  sqlite3_int64 held_offset = 0;
  std::vector<unsigned char> held;
  bool page_due = false;
  bool commit_due = false;  // the header whose page is due ends a commit
};

constexpr std::size_t kRealOffset =
    (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

bool ends_commit(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header) + kCommitSizeOffset;
  return (b[0] | b[1] | b[2] | b[3]) != 0;
}

// Writes the held frames; every call but the next frame's own comes through
// here first.
int flush(File* f) {
  if (f->held.empty()) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->held.data(), static_cast<int>(f->held.size()), f->held_offset);
  f->held.clear();
  f->page_due = false;
  return rc;
}

// No exception may cross back into SQLite: a failed allocation is its "out of memory".
int hold(File* f, const void* data, int amount, sqlite3_int64 offset) {
  if (f->held.empty()) f->held_offset = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  try {
    f->held.insert(f->held.end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    // The commit these frames belong to fails with this write: none of it goes out.
    f->held.clear();
    f->page_due = false;
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* file) {
  File* f = file_of(file);
  const int flushed = flush(f);
  const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~File();
  return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = file_of(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

// SQLite writes each frame of a commit as its header and then its page, all
// frames back to back before it touches anything else: they are held until
// the page of the commit's last frame arrives and then go out as one write.
int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = file_of(file);
  if (!f->log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const bool follows = !f->held.empty() && offset == f->held_offset + static_cast<sqlite3_int64>(f->held.size());
  if (f->page_due && follows && amount > kFrameHeaderBytes && amount <= kMaxPageBytes) {
    if (int rc = hold(f, data, amount, offset); rc != SQLITE_OK) return rc;
    f->page_due = false;
    if (f->commit_due) return flush(f);
    return SQLITE_OK;
  }
  // Anything else ends the run, but the header of the frame that follows it
  // while a whole frame more still fits one write.
  const bool next_header = amount == kFrameHeaderBytes && follows && !f->page_due &&
                           f->held.size() + kFrameHeaderBytes + kMaxPageBytes <= kMaxWriteBytes;
  if (!next_header) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (amount == kFrameHeaderBytes) {
    if (int rc = hold(f, data, amount, offset); rc != SQLITE_OK) return rc;
    f->page_due = true;
    f->commit_due = ends_commit(data);
    return SQLITE_OK;
  }
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

// The other methods write the held frames, then pass the call on.
#define NOLT_PASS(call)                              \
  File* f = file_of(file);                           \
  if (int rc = flush(f); rc != SQLITE_OK) return rc; \
  return f->real->pMethods->call

int x_truncate(sqlite3_file* file, sqlite3_int64 size) { NOLT_PASS(xTruncate(f->real, size)); }
int x_sync(sqlite3_file* file, int flags) { NOLT_PASS(xSync(f->real, flags)); }
int x_file_size(sqlite3_file* file, sqlite3_int64* size) { NOLT_PASS(xFileSize(f->real, size)); }
int x_lock(sqlite3_file* file, int level) { NOLT_PASS(xLock(f->real, level)); }
int x_unlock(sqlite3_file* file, int level) { NOLT_PASS(xUnlock(f->real, level)); }
int x_check_reserved_lock(sqlite3_file* file, int* out) { NOLT_PASS(xCheckReservedLock(f->real, out)); }
int x_file_control(sqlite3_file* file, int op, void* arg) { NOLT_PASS(xFileControl(f->real, op, arg)); }
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  NOLT_PASS(xShmMap(f->real, page, size, extend, out));
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) { NOLT_PASS(xShmLock(f->real, offset, n, flags)); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) { NOLT_PASS(xShmUnmap(f->real, delete_flag)); }
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  NOLT_PASS(xFetch(f->real, offset, amount, out));
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) { NOLT_PASS(xUnfetch(f->real, offset, page)); }

#undef NOLT_PASS

int x_sector_size(sqlite3_file* file) {
  File* f = file_of(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int x_device_characteristics(sqlite3_file* file) {
  File* f = file_of(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}
void x_shm_barrier(sqlite3_file* file) {
  File* f = file_of(file);
  (void)flush(f);
  f->real->pMethods->xShmBarrier(f->real);
}

// One table per version of the real file's methods, so that SQLite asks
// nothing of this layer that the real file lacks.
sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = new (file) File{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  const int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    // SQLite closes a file whose methods are set even when its opening failed.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~File();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int version = f->real->pMethods->iVersion;
  file->pMethods = &kMethods[version >= 3 ? 2 : version < 1 ? 0 : version - 1];
  return SQLITE_OK;
}

// The rest of the layer is the default one's.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync) { return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync); }
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) { return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out); }
int x_sleep(sqlite3_vfs* vfs, int microseconds) { return real_vfs(vfs)->xSleep(real_vfs(vfs), microseconds); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xGetLastError ? real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

const char* register_layer() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr) return nullptr;
  static sqlite3_vfs layer{};
  layer.iVersion = 2;
  layer.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  layer.mxPathname = real->mxPathname;
  layer.zName = kVfsName;
  layer.pAppData = real;
  layer.xOpen = x_open;
  layer.xDelete = x_delete;
  layer.xAccess = x_access;
  layer.xFullPathname = x_full_pathname;
  layer.xDlOpen = x_dl_open;
  layer.xDlError = x_dl_error;
  layer.xDlSym = x_dl_sym;
  layer.xDlClose = x_dl_close;
  layer.xRandomness = x_randomness;
  layer.xSleep = x_sleep;
  layer.xCurrentTime = x_current_time;
  layer.xGetLastError = x_get_last_error;
  layer.xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
  return kVfsName;
}

}  // namespace

const char* frame_writes_vfs() {
  static const char* const name = register_layer();
  return name;
}

}  // namespace nolt_store::sqlite
