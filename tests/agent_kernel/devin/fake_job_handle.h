#pragma once

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A job handle that records every step it is asked for. It answers process
// counts from a script (the last entry repeats), fails one named step with a
// given text, or forwards every step to a real handle.
class FakeJobHandle final : public NativeWindowsJobHandle {
public:
    // Outlives the handle, so that a test can look after the handle is gone.
    struct Log {
        std::vector<std::string> calls;
        std::vector<std::chrono::microseconds> countTimes;
        std::vector<std::uint32_t> exitCodes;
        bool closed = false;
    };

    FakeJobHandle(std::shared_ptr<Log> log, const Clock &clock)
        : m_log(std::move(log))
        , m_clock(&clock)
    {
    }
    FakeJobHandle(std::shared_ptr<Log> log, const Clock &clock, std::unique_ptr<NativeWindowsJobHandle> real)
        : FakeJobHandle(std::move(log), clock)
    {
        m_real = std::move(real);
    }

    std::vector<std::uint32_t> counts{0};
    std::string failingStep;
    std::string failure;
    // Runs at every count read: a way in while a close is under way.
    std::function<void()> onCount;

    void enableKillOnClose() override
    {
        step("enableKillOnClose");
        if (m_real)
            m_real->enableKillOnClose();
    }
    void assignProcess(std::int64_t processId) override
    {
        step("assignProcess");
        if (m_real)
            m_real->assignProcess(processId);
    }
    std::uint32_t activeProcessCount() override
    {
        m_log->countTimes.push_back(m_clock->monotonic());
        step("activeProcessCount");
        if (onCount)
            onCount();
        if (m_real)
            return m_real->activeProcessCount();
        const std::size_t index = std::min(m_log->countTimes.size(), counts.size()) - 1;
        return counts[index];
    }
    void terminate(std::uint32_t exitCode) override
    {
        m_log->exitCodes.push_back(exitCode);
        step("terminate");
        if (m_real)
            m_real->terminate(exitCode);
    }

    void recordMembers() override
    {
        if (m_real)
            m_real->recordMembers();
    }

protected:
    void closeHandle() override
    {
        step("close");
        if (m_real)
            m_real->close();
        m_log->closed = true;
    }

private:
    void step(const std::string &name)
    {
        m_log->calls.push_back(name);
        if (name == failingStep)
            throw std::runtime_error(failure);
    }

    std::shared_ptr<Log> m_log;
    const Clock *m_clock;
    std::unique_ptr<NativeWindowsJobHandle> m_real;
};
