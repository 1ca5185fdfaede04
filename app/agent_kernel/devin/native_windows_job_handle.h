#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt.
#include <cstdint>
#include <memory>

class QProcess;

// The native job object that holds an agent program and every process it
// starts. Steps are synchronous and fail with a std::exception whose message
// is the text shown to the user; WindowsProcessJob turns them into state
// errors.
//
// On Windows this is a job object with the kill-on-close limit. Elsewhere the
// agent runs as the leader of its own process group, born into a control
// group of its own where the system lets the application make one; the
// control group holds every descendant, whatever it does. Without one, the
// handle tracks the process group plus the descendants that left it, also
// those whose parent exited: the agent adopts them as a child subreaper,
// and the application adopts them once the agent is gone.
class NativeWindowsJobHandle {
public:
    NativeWindowsJobHandle() = default;
    NativeWindowsJobHandle(const NativeWindowsJobHandle &) = delete;
    NativeWindowsJobHandle &operator=(const NativeWindowsJobHandle &) = delete;
    // An implementation whose handle is still open closes it here, ignoring
    // failures, so that an abandoned job still ends its tree.
    virtual ~NativeWindowsJobHandle() = default;

    // A new, empty job.
    static std::unique_ptr<NativeWindowsJobHandle> create();
    // Must run before the process starts and after its environment is set:
    // prepares the child so that it can be assigned to a job (elsewhere than
    // on Windows it makes the child's control group, which the child enters
    // before its program runs, and adds the variable by which a job without
    // one recognises the agent's orphaned descendants).
    static void prepareChild(QProcess &process);

    // Makes closing the last handle end every process of the job.
    virtual void enableKillOnClose() = 0;
    virtual void assignProcess(std::int64_t processId) = 0;
    virtual std::uint32_t activeProcessCount() = 0;
    virtual void terminate(std::uint32_t exitCode) = 0;
    // Called now and then while the job is open: notes the processes of the
    // tree while their links to the agent can still be seen, so that one
    // that later drops every link stays a member. Nothing to do where the
    // system holds the tree itself (a job object, a control group).
    virtual void recordMembers() {}

    // Closes the handle exactly once; later calls do nothing. A failed close
    // leaves the handle open.
    void close()
    {
        if (m_closed)
            return;
        closeHandle();
        m_closed = true;
    }
    bool isClosed() const { return m_closed; }

protected:
    virtual void closeHandle() = 0;

private:
    bool m_closed = false;
};
