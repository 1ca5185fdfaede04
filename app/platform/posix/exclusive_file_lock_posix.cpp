/*
 * Holds a lock between processes through flock on a named file, which exists while the lock is
 * held and is removed on release. acquire() returns an object that either owns the locked
 * descriptor or carries the reason it does not, with -1 as its handle. Moving passes the
 * descriptor on, and the last owner's destructor releases it.
 */
#include "platform/exclusive_file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code lockLastError()
{
    return std::error_code(errno, std::generic_category());
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

ExclusiveFileLock::ExclusiveFileLock(State state, std::error_code error, std::filesystem::path path,
                                     std::intptr_t handle)
    : m_state(state)
    , m_error(error)
    , m_path(std::move(path))
    , m_handle(handle)
{
}

ExclusiveFileLock ExclusiveFileLock::acquire(const std::filesystem::path &path)
{
    // A holder that releases removes the file while it still holds the
    // lock; one that opened the file just before then locks a file that is
    // no longer there, sees that, and tries again with the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_CLOEXEC matters for the lock itself: flock belongs to the open file, so a started
        // program inheriting the descriptor would keep it locked. O_NOFOLLOW makes a symbolic link
        // under the name fail.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return {State::failed, lockLastError(), path, -1};
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            // Read before close, which may change errno.
            const std::error_code error = lockLastError();
            ::close(fd);
            return {State::failed, error, path, -1};
        }
        // Someone else's file under the name is theirs to hold, not ours.
        if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            return {State::failed, std::make_error_code(std::errc::permission_denied), path, -1};
        }
        // Does not wait: a lock held by another comes back at once as EWOULDBLOCK and is reported
        // as heldElsewhere, not as a failure.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return {State::heldElsewhere, {}, path, -1};
            return {State::failed, std::error_code(error, std::generic_category()), path, -1};
        }
        struct stat named {};
        // The lock counts only if the name still leads to the file that was locked.
        if (::lstat(path.c_str(), &named) == 0 && sameFile(named, opened))
            return {State::held, {}, path, fd};
        ::close(fd);
    }
    return {State::failed, std::make_error_code(std::errc::resource_unavailable_try_again), path, -1};
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock &&other) noexcept
    : m_state(other.m_state)
    , m_error(other.m_error)
    , m_path(std::move(other.m_path))
    , m_handle(other.m_handle)
{
    // Without this the source's destructor would remove the file and close the descriptor that now
    // belong here.
    other.m_handle = -1;
    other.m_state = State::failed;
}

ExclusiveFileLock &ExclusiveFileLock::operator=(ExclusiveFileLock &&other) noexcept
{
    if (this != &other) {
        // The lock held so far must be given up before its path and descriptor are overwritten.
        release();
        m_state = other.m_state;
        m_error = other.m_error;
        m_path = std::move(other.m_path);
        m_handle = other.m_handle;
        other.m_handle = -1;
        other.m_state = State::failed;
    }
    return *this;
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    release();
}

void ExclusiveFileLock::release() noexcept
{
    if (m_handle < 0)
        return;
    // Removed while still locked, so that nobody locks the file it leaves.
    ::unlink(m_path.c_str());
    ::close(int(m_handle));
    m_handle = -1;
}

// Works only while the lock is held. The file is emptied first, so a failure midway leaves it with
// just the part written so far.
std::error_code ExclusiveFileLock::replaceContent(std::string_view content)
{
    if (m_handle < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    const int fd = int(m_handle);
    if (::ftruncate(fd, 0) != 0)
        return lockLastError();
    std::size_t written = 0;
    while (written < content.size()) {
        // A write may take less than asked: if 4 of 10 bytes go out, the next round writes the
        // remaining 6 at offset 4.
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written, off_t(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return lockLastError();
        written += std::size_t(n);
    }
    return {};
}
