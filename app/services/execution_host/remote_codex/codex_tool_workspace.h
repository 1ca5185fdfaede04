#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// A project the agent may propose to bind the session to.
struct CodexToolProjectCandidate {
    QString candidateId{};
    QString projectName{};
    QString displayPath{};
    QString pathFingerprint{};
    // The candidate as the agent reads it: {candidate_id, project_name,
    // display_path, path_fingerprint, expires_at}.
    Json toolJson{};
};

// How a move to the recycle area went.
struct CodexToolTrashResult {
    QString operationId{};
    // The targets moved.
    int movedCount = 0;
    // One text per target that could not be moved.
    QStringList failures{};
};

// The desktop services behind the local forms of a Codex turn's platform
// tools: the conversation upload, the recycle area and the project search.
// The composition root hands in the real ones; tests hand in a fake.
class CodexToolWorkspace {
public:
    virtual ~CodexToolWorkspace() = default;
    // Uploads the file into the session's conversation under its active
    // command; raises without one or when the upload fails.
    virtual QCoro::Task<void> uploadWorkerFile(QString sessionId, QString filePath, QString caption) = 0;
    virtual QCoro::Task<CodexToolTrashResult> moveToTrash(QStringList paths, QString reason, bool recursive) = 0;
    // The candidates found, kept for the session.
    virtual QCoro::Task<QList<CodexToolProjectCandidate>> findProjects(QString query, QString sessionId) = 0;
    // The still-valid candidate the session was given, or none.
    virtual std::optional<CodexToolProjectCandidate> resolveCandidate(const QString &candidateId,
                                                                      const QString &sessionId) = 0;
    virtual void consumeCandidate(const QString &candidateId, const QString &sessionId) = 0;
    // Sends the proposal to the cloud for the user's confirmation.
    virtual QCoro::Task<void> createProjectBindingProposal(QString candidateId, QString pathFingerprint,
                                                           QString projectName, QString displayPath,
                                                           QString sessionId) = 0;
};
