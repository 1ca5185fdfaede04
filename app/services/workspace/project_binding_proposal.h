#pragma once

#include "services/execution_host/attached_host.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// The fingerprint the host sends with an outbox proposal: trimmed,
// separators made "\" and doubled ones folded, lower-cased, every trailing
// "\" dropped, then SHA-256 in lower-case hex.
QString projectPathFingerprint(const QString &path);

// POST /api/workers/project-binding-proposals for the user to confirm:
// {session_id, worker_id, candidate_id, project_name, project_path,
// path_fingerprint}, 15 s. StateError "A local desktop worker is required"
// on a cloud machine or before the host has a worker id; HttpError
// "Project binding proposal failed: HTTP <status>" outside 2xx.
QCoro::Task<void> createProjectBindingProposal(AttachedHost host, QString candidateId, QString pathFingerprint,
                                               QString projectName, QString projectPath, QString sessionId);
