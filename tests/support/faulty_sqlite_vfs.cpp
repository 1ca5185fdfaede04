/*
 * Wraps SQLite's default VFS so that a test can fail a chosen write or sync, or have attempts to
 * take the WAL write lock report busy. The constructor registers a VFS whose app data points to
 * one State; faultyOpen puts a wrapper in front of each real file and gives it a method table.
 * SQLite's calls then arrive at the functions here, which consult the State where a fault is
 * possible and otherwise forward. Syncs and sleeps are not forwarded. Connections must be closed
 * before the object is destroyed, because their files point to its State.
 */
#include "support/faulty_sqlite_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

// Shared by all files opened through the VFS, so writes to the database and to its journal or WAL
// form a single sequence.
struct FaultySqliteVfs::State {
    sqlite3_vfs vfs{};
    sqlite3_vfs *real = nullptr;
    int counted = 0;
    // A position in the running count, not a distance from now; 0 means that no failure is armed.
    int failAt = 0;
    bool fired = false;
    int busyLeft = 0;
    int busyReported = 0;

    // True when this counted operation is the one to fail.
    bool countAndCheck()
    {
        // Counting continues after a hit, so the equality holds just once: with failAt 3, the
        // third operation fails and the fourth goes through.
        ++counted;
        if (failAt > 0 && counted == failAt) {
            fired = true;
            return true;
        }
        return false;
    }
};

namespace {

// The wrapped file: ours first, the real VFS's file right behind it.
struct FaultyFile {
    // Must remain the first member: SQLite passes around a sqlite3_file pointer, and the casts in
    // realOf and stateOf need it to be the address of the whole struct.
    sqlite3_file base;
    FaultySqliteVfs::State *state;
    sqlite3_file *real;
};

sqlite3_file *realOf(sqlite3_file *file)
{
    return reinterpret_cast<FaultyFile *>(file)->real;
}

FaultySqliteVfs::State *stateOf(sqlite3_file *file)
{
    return reinterpret_cast<FaultyFile *>(file)->state;
}

int faultyClose(sqlite3_file *file)
{
    sqlite3_file *real = realOf(file);
    // A real file without methods was not opened, so there is nothing to close.
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

// Reads, like truncations and file locks, are passed on without being counted; only xWrite and
// xSync advance the count.
int faultyRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
}

int faultyWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    // The failure is returned before the real file is touched, so none of the bytes are written.
    if (stateOf(file)->countAndCheck())
        return SQLITE_IOERR_WRITE;
    sqlite3_file *real = realOf(file);
    return real->pMethods->xWrite(real, buffer, amount, offset);
}

int faultyTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xTruncate(real, size);
}

// A sync that succeeds is not passed on to the disk. These tests make an
// operation fail, they do not cut the power: every later open reads the same
// page cache whether or not it was flushed, and a real flush per sync made
// the crash tests wait seconds on the disk for nothing they check.
int faultySync(sqlite3_file *file, int)
{
    // Uses the same count as the writes: after two writes, a sync is operation three.
    if (stateOf(file)->countAndCheck())
        return SQLITE_IOERR_FSYNC;
    return SQLITE_OK;
}

int faultyFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xFileSize(real, size);
}

int faultyLock(sqlite3_file *file, int level)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xLock(real, level);
}

int faultyUnlock(sqlite3_file *file, int level)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xUnlock(real, level);
}

int faultyCheckReservedLock(sqlite3_file *file, int *result)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xCheckReservedLock(real, result);
}

int faultyFileControl(sqlite3_file *file, int op, void *argument)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xFileControl(real, op, argument);
}

int faultySectorSize(sqlite3_file *file)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xSectorSize(real);
}

int faultyDeviceCharacteristics(sqlite3_file *file)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xDeviceCharacteristics(real);
}

int faultyShmMap(sqlite3_file *file, int page, int pageSize, int extend, void volatile **memory)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xShmMap(real, page, pageSize, extend, memory);
}

int faultyShmLock(sqlite3_file *file, int offset, int count, int flags)
{
    FaultySqliteVfs::State *state = stateOf(file);
    // In WAL mode the write lock is the exclusive lock of the first slot of
    // the WAL index; the other slots belong to checkpoints and readers.
    constexpr int kWalWriteLock = 0;
    // Releasing the lock, shared locks and ranges of more than one slot do not match and go
    // straight to the real file.
    const bool takesWriteLock = offset == kWalWriteLock && count == 1 && (flags & SQLITE_SHM_LOCK)
        && (flags & SQLITE_SHM_EXCLUSIVE);
    if (takesWriteLock && state->busyLeft > 0) {
        // Each report uses up one: with busyLeft 2, two attempts get SQLITE_BUSY and the third
        // asks the real lock.
        --state->busyLeft;
        ++state->busyReported;
        return SQLITE_BUSY;
    }
    sqlite3_file *real = realOf(file);
    return real->pMethods->xShmLock(real, offset, count, flags);
}

void faultyShmBarrier(sqlite3_file *file)
{
    sqlite3_file *real = realOf(file);
    real->pMethods->xShmBarrier(real);
}

int faultyShmUnmap(sqlite3_file *file, int deleteFlag)
{
    sqlite3_file *real = realOf(file);
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

int faultyFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **pointer)
{
    sqlite3_file *real = realOf(file);
    // The fetch methods exist from version 3 on. A null pointer with SQLITE_OK tells SQLite that
    // there is no mapping, and it falls back to xRead.
    if (real->pMethods->iVersion < 3) {
        *pointer = nullptr;
        return SQLITE_OK;
    }
    return real->pMethods->xFetch(real, offset, amount, pointer);
}

int faultyUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *pointer)
{
    sqlite3_file *real = realOf(file);
    // Below version 3 faultyFetch gave out no pointer, so there is nothing to release.
    if (real->pMethods->iVersion < 3)
        return SQLITE_OK;
    return real->pMethods->xUnfetch(real, offset, pointer);
}

// Filled by position, so the entries must follow the field order of sqlite3_io_methods. The table
// claims version 3 whatever the real file supports, which is why the two fetch functions check the
// real version themselves.
const sqlite3_io_methods kFaultyMethods = {
    3,
    faultyClose,
    faultyRead,
    faultyWrite,
    faultyTruncate,
    faultySync,
    faultyFileSize,
    faultyLock,
    faultyUnlock,
    faultyCheckReservedLock,
    faultyFileControl,
    faultySectorSize,
    faultyDeviceCharacteristics,
    faultyShmMap,
    faultyShmLock,
    faultyShmBarrier,
    faultyShmUnmap,
    faultyFetch,
    faultyUnfetch,
};

FaultySqliteVfs::State *stateOfVfs(sqlite3_vfs *vfs)
{
    return static_cast<FaultySqliteVfs::State *>(vfs->pAppData);
}

int faultyOpen(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    FaultySqliteVfs::State *state = stateOfVfs(vfs);
    auto *wrapped = reinterpret_cast<FaultyFile *>(file);
    wrapped->state = state;
    // The real file begins right behind the wrapper, in room that szOsFile reserved. If the
    // wrapper takes 24 bytes and the real file 100, SQLite allocates 124 and the real file starts
    // at byte 24.
    wrapped->real = reinterpret_cast<sqlite3_file *>(wrapped + 1);
    // Clears pMethods in particular, so that the check after xOpen reads null if the real VFS
    // returns without setting it.
    std::memset(wrapped->real, 0, std::size_t(state->real->szOsFile));
    const int result = state->real->xOpen(state->real, name, wrapped->real, flags, outFlags);
    // SQLite calls xClose only when pMethods is set, so a failed open must
    // leave it unset, as the real VFS left its own.
    wrapped->base.pMethods = wrapped->real->pMethods ? &kFaultyMethods : nullptr;
    return result;
}

int faultyDelete(sqlite3_vfs *vfs, const char *name, int syncDir)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xDelete(real, name, syncDir);
}

int faultyAccess(sqlite3_vfs *vfs, const char *name, int flags, int *result)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xAccess(real, name, flags, result);
}

int faultyFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xFullPathname(real, name, size, out);
}

void *faultyDlOpen(sqlite3_vfs *vfs, const char *name)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xDlOpen(real, name);
}

void faultyDlError(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    real->xDlError(real, size, out);
}

void (*faultyDlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xDlSym(real, handle, symbol);
}

void faultyDlClose(sqlite3_vfs *vfs, void *handle)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    real->xDlClose(real, handle);
}

int faultyRandomness(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xRandomness(real, size, out);
}

// The busy handler sleeps between its attempts; here the wait is free.
int faultySleep(sqlite3_vfs *, int microseconds)
{
    // Reports the full time as slept, since xSleep returns how long it waited.
    return microseconds;
}

int faultyCurrentTime(sqlite3_vfs *vfs, double *now)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xCurrentTime(real, now);
}

int faultyGetLastError(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    // A real VFS that leaves this method out gives 0.
    return real->xGetLastError ? real->xGetLastError(real, size, out) : 0;
}

// Belongs to version 2 of the VFS interface, which is why the constructor rejects an older
// default.
int faultyCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *now)
{
    sqlite3_vfs *real = stateOfVfs(vfs)->real;
    return real->xCurrentTimeInt64(real, now);
}

} // namespace

FaultySqliteVfs::FaultySqliteVfs()
    : m_state(std::make_unique<State>())
{
    // Sets up the built-in VFSes, so the lookup with a null name can return the default one.
    sqlite3_initialize();
    sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 2)
        throw std::runtime_error("no default SQLite VFS to wrap");
    m_state->real = real;
    sqlite3_vfs &vfs = m_state->vfs;
    // Version 2 includes xCurrentTimeInt64 but not the system call methods of version 3, which
    // stay null.
    vfs.iVersion = 2;
    vfs.szOsFile = int(sizeof(FaultyFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    // SQLite keeps this pointer, so the name has to live as long as the registration; a string
    // literal does.
    vfs.zName = "tovira-faulty";
    vfs.pAppData = m_state.get();
    vfs.xOpen = faultyOpen;
    vfs.xDelete = faultyDelete;
    vfs.xAccess = faultyAccess;
    vfs.xFullPathname = faultyFullPathname;
    vfs.xDlOpen = faultyDlOpen;
    vfs.xDlError = faultyDlError;
    vfs.xDlSym = faultyDlSym;
    vfs.xDlClose = faultyDlClose;
    vfs.xRandomness = faultyRandomness;
    vfs.xSleep = faultySleep;
    vfs.xCurrentTime = faultyCurrentTime;
    vfs.xGetLastError = faultyGetLastError;
    vfs.xCurrentTimeInt64 = faultyCurrentTimeInt64;
    // The 1 makes this the default, so connections that name no VFS use it too. SQLite links the
    // struct itself into its list, so it must not move; State is on the heap for as long as this
    // object lives.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK)
        throw std::runtime_error("cannot register the faulty SQLite VFS");
}

FaultySqliteVfs::~FaultySqliteVfs()
{
    sqlite3_vfs_unregister(&m_state->vfs);
    // Unregistering the default makes SQLite pick any other; the one that
    // was the default before is put back explicitly.
    sqlite3_vfs_register(m_state->real, 1);
}

// The count of a run without faults shows how many positions failNthWriteOrSync can hit in the
// same run.
int FaultySqliteVfs::writesAndSyncs() const
{
    return m_state->counted;
}

// Disarms a waiting failure as well, because failAt is a position in the old count and would name
// another operation after the restart. The busy counters are left alone.
void FaultySqliteVfs::resetCount()
{
    m_state->counted = 0;
    m_state->failAt = 0;
    m_state->fired = false;
}

void FaultySqliteVfs::failNthWriteOrSync(int n)
{
    // Counts from now on: after 5 operations, n = 2 sets failAt to 7. Zero or a negative n disarms
    // the failure.
    m_state->failAt = n > 0 ? m_state->counted + n : 0;
    m_state->fired = false;
}

bool FaultySqliteVfs::failureFired() const
{
    return m_state->fired;
}

void FaultySqliteVfs::reportBusyForNextWriteLocks(int n)
{
    // Replaces any remaining number rather than adding to it, so 0 ends the busy reports.
    // busyReported is not reset and keeps the total for the life of the object.
    m_state->busyLeft = n;
}

int FaultySqliteVfs::busyReported() const
{
    return m_state->busyReported;
}
