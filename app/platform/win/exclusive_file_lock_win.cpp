/*
 * Holds a file open with an exclusive lock on one byte, and lets the holder rewrite the file's
 * content. Acquiring ends as held, held elsewhere or failed, and the handle stays open only when
 * held. Ownership of the handle moves with the object, -1 marks an object that owns none, and
 * closing the handle gives the lock up.
 */
#include "platform/exclusive_file_lock.h"

#include <windows.h>

#include <algorithm>

namespace {

std::error_code lockLastError()
{
    return std::error_code(int(::GetLastError()), std::system_category());
}

// The locked byte lies far past any content, so that others can still read
// what the holder wrote (a lock makes its own bytes unreadable to others).
constexpr DWORD kLockOffsetHigh = 1;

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
    // A link or other reparse point, or a folder, is turned down before opening. A missing file
    // has no attributes to test and goes on, since OPEN_ALWAYS creates it.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES
        && ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || (attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return {State::failed, std::make_error_code(std::errc::permission_denied), path, -1};
    // Sharing is fully allowed, so a second process can open the file too; the byte lock decides
    // who holds it, not the open.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {State::failed, lockLastError(), path, -1};
    OVERLAPPED at{};
    // The high half set to 1 puts the byte at offset 2^32, 4 GiB into the file. Windows allows a
    // lock beyond the end of a file.
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        // Read before CloseHandle, which may overwrite the last error.
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        // Another holder is an expected outcome, so it gets its own state and no error code.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return {State::heldElsewhere, {}, path, -1};
        return {State::failed, std::error_code(int(error), std::system_category()), path, -1};
    }
    return {State::held, {}, path, reinterpret_cast<std::intptr_t>(handle)};
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock &&other) noexcept
    : m_state(other.m_state)
    , m_error(other.m_error)
    , m_path(std::move(other.m_path))
    , m_handle(other.m_handle)
{
    // The source gives up the handle, so its destructor closes nothing and the lock stays with
    // this object.
    other.m_handle = -1;
    other.m_state = State::failed;
}

ExclusiveFileLock &ExclusiveFileLock::operator=(ExclusiveFileLock &&other) noexcept
{
    if (this != &other) {
        // A lock held so far is given up first, or its handle would leak. The self-check above
        // keeps an object assigned to itself from dropping its own lock.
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
    if (m_handle == -1)
        return;
    // The lock goes with the handle; the file stays for the next holder.
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    // Makes a second call, such as the destructor's, do nothing.
    m_handle = -1;
}

std::error_code ExclusiveFileLock::replaceContent(std::string_view content)
{
    if (m_handle == -1)
        return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER start{};
    // Cutting the file to zero length first keeps a shorter text from leaving a tail of the old
    // one. If a later write fails, the file holds only what was written until then.
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        return lockLastError();
    std::size_t written = 0;
    while (written < content.size()) {
        DWORD n = 0;
        // At most 1 MiB goes out per write, which also keeps the count within a DWORD: 2.5 MiB
        // takes pieces of 1, 1 and 0.5 MiB.
        const DWORD piece = DWORD(std::min<std::size_t>(content.size() - written, 1 << 20));
        if (!::WriteFile(handle, content.data() + written, piece, &n, nullptr) || n == 0)
            return lockLastError();
        written += n;
    }
    return {};
}
