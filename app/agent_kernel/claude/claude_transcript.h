#pragma once

#include "core/date_time.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace claude_kernel {

// The end of a turn as Claude Code's transcript tells it: the final text of
// the last assistant message that ended the turn at or after `since`,
// provided only tool results followed it. Reads at most the file's last
// 4 MiB and 400 lines. The projects root defaults to
// <USERPROFILE or HOME>/.claude/projects. None when the session id is not
// one safe path segment, or nothing is found.
QCoro::Task<std::optional<QString>> readEndedTurnFromTranscript(QString acpSessionId, DateTime since,
                                                                QString projectsRoot = {});

} // namespace claude_kernel
