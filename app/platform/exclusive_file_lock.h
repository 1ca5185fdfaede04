#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

// An exclusive lock on a file, taken without waiting and held until it is
// released or the process ends, however it ends: the system drops it with
// the process, so a crashed holder never leaves a lock behind. The file is
// the current user's (mode 0600 on POSIX; a link or another user's file
// there is refused), and others can read what its holder wrote into it.
class ExclusiveFileLock {
public:
    enum class State {
        held,
        // Another process holds it.
        heldElsewhere,
        // The file cannot be made, opened or locked (see error()).
        failed,
    };

    // Creates the file when missing; the folder must exist.
    static ExclusiveFileLock acquire(const std::filesystem::path &path);

    ExclusiveFileLock(ExclusiveFileLock &&other) noexcept;
    ExclusiveFileLock &operator=(ExclusiveFileLock &&other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;
    // Releases a held lock (removing the file where the system allows it to
    // go without another process locking a stale copy).
    ~ExclusiveFileLock();

    State state() const { return m_state; }
    const std::error_code &error() const { return m_error; }

    // While held: the file's whole content becomes `content`.
    std::error_code replaceContent(std::string_view content);

private:
    ExclusiveFileLock(State state, std::error_code error, std::filesystem::path path, std::intptr_t handle);
    void release() noexcept;

    State m_state = State::failed;
    std::error_code m_error;
    std::filesystem::path m_path;
    // A descriptor on POSIX, a HANDLE on Windows; -1 when none.
    std::intptr_t m_handle = -1;
};
