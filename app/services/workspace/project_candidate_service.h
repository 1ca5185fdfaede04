#pragma once

#include "core/date_time.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class Clock;

// A folder on this desktop handed to an agent as a possible project, under
// an opaque id that is good for a few minutes.
struct ProjectCandidate {
    // A UUID version 4, lower case.
    QString candidateId{};
    // The folder's own name as listed.
    QString projectName{};
    // Absolute, links resolved.
    QString displayPath{};
    // fingerprint() of the path.
    QString pathFingerprint{};
    DateTime expiresAt{};

    // {candidate_id, project_name, display_path, path_fingerprint,
    // expires_at (UTC with "Z")}.
    Json toToolJson() const;

    friend bool operator==(const ProjectCandidate &, const ProjectCandidate &) = default;
};

struct ProjectCandidateServiceOptions {
    // The system clock when none; candidates expire on it.
    Clock *clock = nullptr;
    // The search roots before they are checked; configuredRoots() of the
    // process environment when none.
    std::function<QStringList()> roots{};
};

// Finds project folders for an agent and remembers, per session, what it
// handed out, so that a proposal can only name a folder the search found.
// A search walks the roots on a worker thread within a time budget.
class ProjectCandidateService {
public:
    static constexpr std::chrono::seconds kLifetime{600};
    static constexpr std::chrono::seconds kSearchBudget{6};
    static constexpr int kDeepestLevel = 6;
    static constexpr int kMaxHits = 12;

    explicit ProjectCandidateService(ProjectCandidateServiceOptions options = {});

    // Up to 12 candidates, best first, replacing the session's earlier
    // ones. ArgumentError "session_id and query are required" for a blank
    // query or session id.
    QCoro::Task<QList<ProjectCandidate>> findProjects(QString query, QString sessionId);
    // The session's candidate with its path resolved again, when it has not
    // expired, is still a folder inside a current root and still has the
    // fingerprint it was handed out with; never raises.
    std::optional<ProjectCandidate> resolveCandidate(const QString &candidateId, const QString &sessionId);
    void consumeCandidate(const QString &candidateId, const QString &sessionId);

    // Separators made "\", trailing ones dropped down to a drive root's
    // "X:\", lower-cased; not trimmed.
    static QString normalizePath(const QString &path);
    // SHA-256 of normalizePath, lower-case hex.
    static QString fingerprint(const QString &path);
    static bool insideRoot(const QString &path, const QString &root);
    // KELVRA_PROJECT_SEARCH_ROOTS split at ";" when it is not blank, else
    // the home folder.
    static QStringList configuredRoots(const EnvironmentMap &environment);
    // The existing folders among the roots, links resolved, without
    // repeats.
    static QStringList canonicalRoots(const QStringList &roots);

private:
    void prune();

    ProjectCandidateServiceOptions m_options;
    QHash<QString, QHash<QString, ProjectCandidate>> m_sessions;
    // Last, so that a search still walking finds the service gone.
    Lifetime m_lifetime;
};
