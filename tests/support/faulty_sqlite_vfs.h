#pragma once

#include <memory>

// A SQLite VFS over the default one that fails chosen file operations, for
// crash tests of durable stores. While an instance lives it is the default
// VFS, so every connection opened meanwhile goes through it; the previous
// default comes back when it is destroyed. Tests are single-threaded, so the
// counters are plain integers.
class FaultySqliteVfs {
public:
    FaultySqliteVfs();
    ~FaultySqliteVfs();
    FaultySqliteVfs(const FaultySqliteVfs &) = delete;
    FaultySqliteVfs &operator=(const FaultySqliteVfs &) = delete;

    // Writes and syncs counted since the last reset, on every file.
    int writesAndSyncs() const;
    void resetCount();
    // The n-th write or sync from now (1 is the next one) fails with
    // SQLITE_IOERR_WRITE or SQLITE_IOERR_FSYNC without touching the file;
    // the ones after it succeed again. 0 disarms.
    void failNthWriteOrSync(int n);
    // True once the armed failure was delivered.
    bool failureFired() const;

    // The next n attempts to take the write lock of a database in WAL mode
    // report SQLITE_BUSY, as when another connection writes. Waits of
    // SQLite's busy handler cost no time under this VFS.
    void reportBusyForNextWriteLocks(int n);
    int busyReported() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
