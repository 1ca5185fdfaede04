// Stands between the program and the C library's calls that change files,
// so that a crash test can stop the program at every step that changes the
// disk. Every write, sync and truncation of a regular file, and every
// deletion, rename and link of a path, counts as one operation, whoever makes
// it: SQLite, the toolkit or our own code. Defined in the executable, these
// functions take the place of the library's for every library the program
// loads; each passes the call on to the next definition of its name.
//
// TOVIRA_CRASH_AT_OPERATION=n: the process kills itself with SIGKILL just
// before its n-th operation, which therefore never happens.
// TOVIRA_DISK_FULL_AFTER_BYTES=n: once n bytes were written to files, writes
// fail with ENOSPC as on a full disk; the write that reaches the limit is cut
// short there, as the kernel does.

#include "file_operation_crash_points.h"

// Only headers that declare none of the functions defined here: their
// declarations differ in attributes from one C library version to the next.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

namespace {

std::atomic<long long> g_operations{0};
std::atomic<long long> g_bytesWritten{0};

long long environmentNumber(const char *name)
{
    const char *text = getenv(name);
    return text && *text ? atoll(text) : -1;
}

long long crashAt()
{
    static const long long value = environmentNumber("TOVIRA_CRASH_AT_OPERATION");
    return value;
}

long long diskFullAfter()
{
    static const long long value = environmentNumber("TOVIRA_DISK_FULL_AFTER_BYTES");
    return value;
}

void countOperation()
{
    const long long n = ++g_operations;
    if (n == crashAt())
        raise(SIGKILL);
}

bool isRegularFile(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// How many of the wanted bytes the disk still takes; 0 sets ENOSPC.
size_t roomFor(size_t wanted)
{
    const long long limit = diskFullAfter();
    if (limit < 0)
        return wanted;
    const long long used = g_bytesWritten.load();
    const long long room = used >= limit ? 0 : limit - used;
    if (room == 0)
        errno = ENOSPC;
    return size_t(room) < wanted ? size_t(room) : wanted;
}

void recordWritten(ssize_t written)
{
    if (written > 0)
        g_bytesWritten += written;
}

template<typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The layout of the C library's struct iovec.
struct WritePart {
    void *base;
    size_t length;
};

} // namespace

long long fileOperationCount()
{
    return g_operations.load();
}

long long fileBytesWritten()
{
    return g_bytesWritten.load();
}

extern "C" {

ssize_t write(int fd, const void *buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (!isRegularFile(fd))
        return real(fd, buffer, size);
    countOperation();
    const size_t room = roomFor(size);
    if (room == 0 && size > 0)
        return -1;
    const ssize_t written = real(fd, buffer, room);
    recordWritten(written);
    return written;
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    if (!isRegularFile(fd))
        return real(fd, buffer, size, offset);
    countOperation();
    const size_t room = roomFor(size);
    if (room == 0 && size > 0)
        return -1;
    const ssize_t written = real(fd, buffer, room, offset);
    recordWritten(written);
    return written;
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    return pwrite64(fd, buffer, size, offset);
}

ssize_t writev(int fd, const WritePart *parts, int count)
{
    static const auto real = next<ssize_t (*)(int, const WritePart *, int)>("writev");
    if (!isRegularFile(fd))
        return real(fd, parts, count);
    countOperation();
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].length;
    if (roomFor(total) < total) {
        // Rare enough here to be refused whole rather than cut short.
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written = real(fd, parts, count);
    recordWritten(written);
    return written;
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    countOperation();
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    countOperation();
    return real(fd);
}

int ftruncate64(int fd, off64_t length)
{
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    countOperation();
    return real(fd, length);
}

int ftruncate(int fd, off_t length)
{
    return ftruncate64(fd, length);
}

int unlink(const char *path)
{
    static const auto real = next<int (*)(const char *)>("unlink");
    countOperation();
    return real(path);
}

int unlinkat(int folder, const char *path, int flags)
{
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    countOperation();
    return real(folder, path, flags);
}

int rename(const char *from, const char *to)
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    countOperation();
    return real(from, to);
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to)
{
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    countOperation();
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    countOperation();
    return real(fromFolder, from, toFolder, to, flags);
}

int link(const char *from, const char *to)
{
    static const auto real = next<int (*)(const char *, const char *)>("link");
    countOperation();
    return real(from, to);
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    countOperation();
    return real(fromFolder, from, toFolder, to, flags);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t size, unsigned int flags)
{
    static const auto real = next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>(
        "copy_file_range");
    countOperation();
    if (diskFullAfter() >= 0) {
        // Copies inside the kernel would pass the disk's limit by; the
        // caller falls back to plain writes.
        errno = EXDEV;
        return -1;
    }
    return real(in, inOffset, out, outOffset, size, flags);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t size)
{
    static const auto real = next<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64");
    countOperation();
    if (diskFullAfter() >= 0) {
        errno = EINVAL;
        return -1;
    }
    return real(out, in, offset, size);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t size)
{
    return sendfile64(out, in, reinterpret_cast<off64_t *>(offset), size);
}

} // extern "C"
