/*
 * Turns updater phases into the texts stored for them and back, and byte counts into a fraction.
 */
#include "services/codex_runtime/codex_runtime_update_snapshot.h"

#include <algorithm>
#include <array>

namespace {

// Indexed by the enum's value, so a phase added or moved there needs the same change here.
constexpr std::array kPhaseNames{"idle", "checking", "downloading", "preparing", "waitingForIdle", "activating",
                                 "retryWait"};

} // namespace

QString codexRuntimeUpdatePhaseName(CodexRuntimeUpdatePhase phase)
{
    return QString::fromLatin1(kPhaseNames[size_t(phase)]);
}

std::optional<CodexRuntimeUpdatePhase> codexRuntimeUpdatePhaseNamed(const QString &name)
{
    for (size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (name == QLatin1String(kPhaseNames[i]))
            return CodexRuntimeUpdatePhase(i);
    }
    return std::nullopt;
}

std::optional<double> CodexRuntimeUpdateSnapshot::progress() const
{
    if (totalBytes < 1)
        return std::nullopt;
    // More received than announced, say 120 of 100 bytes, still gives 1.0.
    return std::clamp(double(receivedBytes) / double(totalBytes), 0.0, 1.0);
}
