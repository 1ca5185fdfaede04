/*
 * Implements the native job handle with a Win32 job object: create() makes the job and wraps it in
 * Win32JobHandle, which sets the kill-on-close limit, adds a process, counts the live ones and
 * terminates them. The structures for the job calls lie in zeroed heap buffers and are reached
 * through small views at fixed offsets, which static_asserts tie to the SDK's layout. Failures
 * surface as std::runtime_error, with the Windows error code appended where a job or process call
 * failed. The limit has to be set before the handle is dropped for the tree to end with it.
 */
#include "agent_kernel/devin/native_windows_job_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr DWORD kKillOnJobClose = 0x2000;                 // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
constexpr DWORD kTerminateAndSetQuota = 0x0001 | 0x0100; // PROCESS_TERMINATE | PROCESS_SET_QUOTA
constexpr int kExtendedLimitInformationClass = 9;        // JobObjectExtendedLimitInformation
constexpr int kBasicAccountingInformationClass = 1;      // JobObjectBasicAccountingInformation

// The code is a parameter so that callers read GetLastError() before the string work here can
// change it. For example, fail("CreateJobObject failed: ", 5) throws "CreateJobObject failed: 5".
[[noreturn]] void fail(const char *text, DWORD code)
{
    throw std::runtime_error(std::string(text) + std::to_string(code));
}

// Win32 functions differ in their failure value: some return null, others INVALID_HANDLE_VALUE.
// Both count as failure here.
bool isValid(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Typed views over the raw buffers handed to the job calls. The buffers are
// plain zeroed heap memory of the 64-bit sizes; the offsets below are checked
// against the SDK's structures.
class JobBasicLimitInformation {
public:
    explicit JobBasicLimitInformation(unsigned char *base)
        : m_base(base)
    {
    }
    // Two 8-byte time limits come before the flags: 2 * 8 = 16.
    static constexpr std::size_t limitFlagsOffset = 16;
    // Copying bytes avoids treating the raw buffer as an object of another type.
    void setLimitFlags(std::uint32_t flags) { std::memcpy(m_base + limitFlagsOffset, &flags, sizeof flags); }

private:
    unsigned char *m_base;
};

class JobExtendedLimitInformation {
public:
    static constexpr std::size_t size = 144;
    explicit JobExtendedLimitInformation(unsigned char *base)
        : m_base(base)
    {
    }
    // The basic limits are the first member.
    JobBasicLimitInformation basicLimitInformation() const { return JobBasicLimitInformation(m_base); }

private:
    unsigned char *m_base;
};

class JobBasicAccountingInformation {
public:
    static constexpr std::size_t size = 48;
    // Four 8-byte times and two 4-byte counters come first: 4 * 8 + 2 * 4 = 40.
    static constexpr std::size_t activeProcessesOffset = 40;
    explicit JobBasicAccountingInformation(const unsigned char *base)
        : m_base(base)
    {
    }
    std::uint32_t activeProcesses() const
    {
        std::uint32_t count = 0;
        std::memcpy(&count, m_base + activeProcessesOffset, sizeof count);
        return count;
    }

private:
    const unsigned char *m_base;
};

// On a 32-bit target the pointer-sized members shrink, and these checks then stop the build
// instead of letting the views use wrong offsets.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == JobExtendedLimitInformation::size);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation) == 0);
static_assert(offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags) == JobBasicLimitInformation::limitFlagsOffset);
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == JobBasicAccountingInformation::size);
static_assert(offsetof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION, ActiveProcesses)
              == JobBasicAccountingInformation::activeProcessesOffset);
static_assert(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE == kKillOnJobClose);

// Zeroed memory on the process heap, freed on every path out.
class HeapBuffer {
public:
    // m_heap is declared before m_data and so is initialised first, which the HeapAlloc call
    // relies on. HeapAlloc called this way returns null when it fails and does not throw, so users
    // must check data().
    explicit HeapBuffer(std::size_t size)
        : m_heap(GetProcessHeap())
        , m_data(static_cast<unsigned char *>(HeapAlloc(m_heap, HEAP_ZERO_MEMORY, size)))
    {
    }
    ~HeapBuffer()
    {
        if (m_data)
            HeapFree(m_heap, 0, m_data);
    }
    // A copy would free the same block a second time.
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;

    unsigned char *data() const { return m_data; }

private:
    HANDLE m_heap;
    unsigned char *m_data;
};

class Win32JobHandle final : public NativeWindowsJobHandle {
public:
    explicit Win32JobHandle(std::intptr_t handle)
        : m_handle(handle)
    {
    }

    ~Win32JobHandle() override
    {
        // Closing the last handle is what makes the kill-on-close limit end
        // the tree of a job that was dropped without an orderly close.
        if (!isClosed())
            CloseHandle(job());
    }

    // LimitFlags names the limits that count, so the zeroed rest of the buffer leaves all other
    // limits off.
    void enableKillOnClose() override
    {
        HeapBuffer buffer(JobExtendedLimitInformation::size);
        if (!buffer.data())
            throw std::runtime_error("Allocate job limits failed");
        JobExtendedLimitInformation(buffer.data()).basicLimitInformation().setLimitFlags(kKillOnJobClose);
        if (!SetInformationJobObject(job(), static_cast<JOBOBJECTINFOCLASS>(kExtendedLimitInformationClass),
                                     buffer.data(), static_cast<DWORD>(JobExtendedLimitInformation::size)))
            fail("SetInformationJobObject failed: ", GetLastError());
    }

    // Processes the child starts after this join the job by inheritance; those it started earlier
    // are not pulled in, so the call should follow the start closely. An id of 0, which QProcess
    // gives when nothing is running, makes OpenProcess fail and ends in the exception.
    void assignProcess(std::int64_t processId) override
    {
        const HANDLE process = OpenProcess(kTerminateAndSetQuota, FALSE, static_cast<DWORD>(processId));
        if (!isValid(process))
            fail("OpenProcess failed for ACP: ", GetLastError());
        const BOOL assigned = AssignProcessToJobObject(job(), process);
        // Read before CloseHandle, which may overwrite it.
        const DWORD error = assigned ? ERROR_SUCCESS : GetLastError();
        // Membership in the job does not depend on this handle, so it is released on success and
        // failure alike.
        CloseHandle(process);
        if (!assigned)
            fail("AssignProcessToJobObject failed for ACP: ", error);
    }

    // Gives a snapshot: the number can change as soon as it is read, and zero means that no
    // process of the job is running.
    std::uint32_t activeProcessCount() override
    {
        HeapBuffer buffer(JobBasicAccountingInformation::size);
        if (!buffer.data())
            throw std::runtime_error("Allocate job accounting failed");
        if (!QueryInformationJobObject(job(), static_cast<JOBOBJECTINFOCLASS>(kBasicAccountingInformationClass),
                                       buffer.data(), static_cast<DWORD>(JobBasicAccountingInformation::size),
                                       nullptr))
            fail("QueryInformationJobObject failed: ", GetLastError());
        return JobBasicAccountingInformation(buffer.data()).activeProcesses();
    }

    // Ends every process in the job with the given exit code. They may still be going down when
    // the call returns, which is why WindowsProcessJob::runClose() polls activeProcessCount()
    // afterwards.
    void terminate(std::uint32_t exitCode) override
    {
        if (!TerminateJobObject(job(), exitCode))
            fail("TerminateJobObject failed: ", GetLastError());
    }

protected:
    void closeHandle() override
    {
        if (!CloseHandle(job()))
            fail("CloseHandle for ACP job failed: ", GetLastError());
    }

private:
    HANDLE job() const { return reinterpret_cast<HANDLE>(m_handle); }

    std::intptr_t m_handle;
};

} // namespace

std::unique_ptr<NativeWindowsJobHandle> NativeWindowsJobHandle::create()
{
    // Null security attributes keep child processes from inheriting the handle. An inherited copy
    // would hold the job open after this process is gone, and the kill-on-close limit would not
    // take effect.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!isValid(job))
        fail("CreateJobObject failed: ", GetLastError());
    return std::make_unique<Win32JobHandle>(reinterpret_cast<std::intptr_t>(job));
}

// Job assignment on Windows needs nothing from the child before it starts.
void NativeWindowsJobHandle::prepareChild(QProcess &)
{
}
