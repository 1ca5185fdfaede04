/*
 * Searches configured root folders for projects matching a query and keeps the results as
 * short-lived candidates, grouped by session. A search canonicalises the roots, walks them on a
 * worker thread under shared hit and time limits, then ranks the hits and stores them under fresh
 * ids. Resolving a candidate checks the disk and the roots again before giving it out, and
 * consuming it removes it from its session. The session map is touched only outside the worker
 * thread, which works on copies. Expired candidates are pruned at the start of each search and
 * each resolve.
 */
#include "services/workspace/project_candidate_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "core/worker_thread.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

// The name is that of the folder as walked, while the path is canonical; a higher score ranks
// earlier.
struct ProjectSearchHit {
    bool marked = false;
    QString name;
    QString path;
    int score = 0;
};

// Compared with lower-cased entry names, so new markers must be written in lower case:
// "Cargo.toml" on disk matches "cargo.toml" here.
const QStringList &projectMarkers()
{
    static const QStringList markers{
        QStringLiteral(".git"),         QStringLiteral("pubspec.yaml"),   QStringLiteral("package.json"),
        QStringLiteral("go.mod"),       QStringLiteral("cargo.toml"),     QStringLiteral("pyproject.toml"),
        QStringLiteral("requirements.txt"), QStringLiteral("pom.xml"),    QStringLiteral("build.gradle"),
        QStringLiteral("build.gradle.kts"), QStringLiteral(".idea")};
    return markers;
}

// Also matched in lower case. The names are tested on children before descending, so a configured
// root with such a name is still searched.
const QSet<QString> &excludedProjectFolders()
{
    static const QSet<QString> names{
        QStringLiteral("$recycle.bin"),  QStringLiteral("system volume information"), QStringLiteral("windows"),
        QStringLiteral("program files"), QStringLiteral("program files (x86)"),       QStringLiteral("programdata"),
        QStringLiteral("node_modules"),  QStringLiteral(".dart_tool"),                QStringLiteral(".gradle"),
        QStringLiteral(".pub-cache"),    QStringLiteral(".git"),                      QStringLiteral("appdata")};
    return names;
}

// A path without segments, such as "/", is returned whole, so the name is not empty for a file
// system root.
QString projectFolderName(const QString &path)
{
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

// One search, run off the event loop: it shares nothing with it.
struct ProjectSearchWalk {
    // Must already be lower case, because it is compared with lower-cased names and paths.
    QString query;
    QString root;
    // One moment shared by all roots, not a fresh budget for each.
    std::chrono::steady_clock::time_point deadline;
    QList<ProjectSearchHit> hits;
    // Lower-cased paths already considered, carried from root to root so that nested roots do not
    // report the same folder twice.
    QSet<QString> seen;

    // Reaching either limit stops the walk, and the hits gathered so far are kept as the result.
    bool exhausted() const
    {
        return hits.size() >= ProjectCandidateService::kMaxHits || std::chrono::steady_clock::now() >= deadline;
    }

    void walk(const QString &folder, int level)
    {
        if (level > ProjectCandidateService::kDeepestLevel || exhausted())
            return;
        const QDir dir(folder);
        if (!dir.exists())
            return;
        // Listed once without following links; a folder that cannot be read
        // lists nothing and is passed over.
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        const QString name = projectFolderName(folder);
        bool marked = false;
        for (const QFileInfo &entry : entries) {
            if (projectMarkers().contains(entry.fileName().toLower())) {
                marked = true;
                break;
            }
        }
        const QString lowerName = name.toLower();
        const QString lowerPath = folder.toLower();
        // Matching on the path as well brings in folders below a matching one: for "app",
        // "/w/app/src" matches by path alone and gets no name points.
        if ((lowerName.contains(query) || lowerPath.contains(query)) && !seen.contains(lowerPath)) {
            seen.insert(lowerPath);
            const QString real = QFileInfo(folder).canonicalFilePath();
            if (!real.isEmpty() && ProjectCandidateService::insideRoot(real, root)) {
                // The name bonuses add up. For "app", a folder "App" at level 2 holding
                // package.json scores -2 + 100 + 40 + 20 + 10 = 168, while an unmarked "app-old"
                // at level 1 scores -1 + 40 + 20 = 59.
                int score = -level;
                if (lowerName == query)
                    score += 100;
                if (lowerName.startsWith(query))
                    score += 40;
                if (lowerName.contains(query))
                    score += 20;
                if (marked)
                    score += 10;
                hits.append(ProjectSearchHit{marked, name, real, score});
            }
        }
        // Folders at the deepest level are still scored, but their children are not visited.
        if (level >= ProjectCandidateService::kDeepestLevel)
            return;
        for (const QFileInfo &entry : entries) {
            if (exhausted())
                return;
            // Passing over links keeps a link to a parent folder from sending the walk in circles.
            if (entry.isSymLink() || !entry.isDir())
                continue;
            const QString child = entry.fileName().toLower();
            if (excludedProjectFolders().contains(child) || child.startsWith(QStringLiteral(".cache")))
                continue;
            walk(entry.absoluteFilePath(), level + 1);
        }
    }
};

QList<ProjectSearchHit> searchProjectRoots(const QStringList &roots, const QString &query)
{
    const auto deadline = std::chrono::steady_clock::now() + ProjectCandidateService::kSearchBudget;
    QList<ProjectSearchHit> hits;
    QSet<QString> seen;
    for (const QString &root : roots) {
        // The hits and seen paths are moved into the walk and back out afterwards. The early
        // return must therefore read walk.hits, as the local list has been moved from.
        ProjectSearchWalk walk{query, root, deadline, std::move(hits), std::move(seen)};
        if (walk.exhausted())
            return walk.hits;
        walk.walk(root, 0);
        hits = std::move(walk.hits);
        seen = std::move(walk.seen);
    }
    return hits;
}

} // namespace

Json ProjectCandidate::toToolJson() const
{
    Json json = Json::object();
    json["candidate_id"] = json::fromString(candidateId);
    json["project_name"] = json::fromString(projectName);
    json["display_path"] = json::fromString(displayPath);
    json["path_fingerprint"] = json::fromString(pathFingerprint);
    json["expires_at"] = json::fromString(expiresAt.toUtc().toIso8601());
    return json;
}

ProjectCandidateService::ProjectCandidateService(ProjectCandidateServiceOptions options)
    : m_options(std::move(options))
{
}

// Gives a form for comparing and hashing, not for opening files. The length test keeps the
// separator of a drive root: "C:/" becomes "c:\", while "/home/Work/" becomes "\home\work".
QString ProjectCandidateService::normalizePath(const QString &path)
{
    QString text = path;
    text.replace(u'/', u'\\');
    while (text.endsWith(u'\\') && text.size() > 3)
        text.chop(1);
    return text.toLower();
}

// Not interchangeable with projectPathFingerprint, which also trims, folds doubled separators and
// strips a drive root's last one.
QString ProjectCandidateService::fingerprint(const QString &path)
{
    return sha256Hex(normalizePath(path).toUtf8());
}

bool ProjectCandidateService::insideRoot(const QString &path, const QString &root)
{
    const QString p = normalizePath(path);
    const QString r = normalizePath(root);
    if (p == r)
        return true;
    // The closing separator makes the prefix end at a folder boundary, so "/work/app2" is not
    // inside "/work/app". A root of "/" already ends with one and gets no second.
    return p.startsWith(r.endsWith(u'\\') ? r : r + u'\\');
}

QStringList ProjectCandidateService::configuredRoots(const EnvironmentMap &environment)
{
    // A configured list replaces the home folder instead of adding to it. Its pieces are trimmed
    // and checked later, in canonicalRoots.
    const QString configured = environment.value(QStringLiteral("KELVRA_PROJECT_SEARCH_ROOTS")).trimmed();
    if (!configured.isEmpty())
        return configured.split(u';', Qt::SkipEmptyParts);
    // Only the home folder on this system: walking the whole file system
    // from "/" would mostly find system and other users' folders.
    const QString home = environment.value(QStringLiteral("HOME")).trimmed();
    return home.isEmpty() ? QStringList() : QStringList{home};
}

// Keeps the given order. Blank, missing and non-folder roots are dropped, and of several spellings
// that resolve to the same folder only the first stays.
QStringList ProjectCandidateService::canonicalRoots(const QStringList &roots)
{
    QStringList kept;
    QSet<QString> forms;
    for (const QString &given : roots) {
        const QString root = given.trimmed();
        if (root.isEmpty())
            continue;
        const QFileInfo info(root);
        if (!info.isDir())
            continue;
        const QString real = info.canonicalFilePath();
        if (real.isEmpty() || forms.contains(normalizePath(real)))
            continue;
        forms.insert(normalizePath(real));
        kept.append(real);
    }
    return kept;
}

void ProjectCandidateService::prune()
{
    const DateTime now = (m_options.clock ? *m_options.clock : Clock::system()).nowUtc();
    for (auto session = m_sessions.begin(); session != m_sessions.end();) {
        // A candidate whose expiry equals the current time already counts as expired.
        session->removeIf([&now](const auto &entry) { return !(entry.value().expiresAt > now); });
        // erase() returns the next session, so the loop must not advance again after it; sessions
        // left without candidates are dropped here.
        session = session->isEmpty() ? m_sessions.erase(session) : std::next(session);
    }
}

QCoro::Task<QList<ProjectCandidate>> ProjectCandidateService::findProjects(QString query, QString sessionId)
{
    // Taken before the await, since this object may be destroyed while the worker thread is
    // searching.
    const LifetimeToken alive = m_lifetime.token();
    query = query.trimmed();
    sessionId = sessionId.trimmed();
    if (query.isEmpty() || sessionId.isEmpty())
        throw ArgumentError(QStringLiteral("session_id and query are required"));
    prune();
    const QStringList roots = canonicalRoots(m_options.roots ? m_options.roots() : configuredRoots(currentEnvironment()));
    const QString lowerQuery = query.toLower();
    // Captures copies only, so the search touches no member from the worker thread.
    std::function<QList<ProjectSearchHit>()> search = [roots, lowerQuery] {
        return searchProjectRoots(roots, lowerQuery);
    };
    QList<ProjectSearchHit> hits = co_await runOnWorkerThread(std::move(search));
    // Must come before any use of a member; a destroyed service yields an empty result and stores
    // nothing.
    if (!alive)
        co_return QList<ProjectCandidate>();
    // Equal scores put the shorter path first, and full ties keep the order in which the walk
    // found them.
    std::stable_sort(hits.begin(), hits.end(), [](const ProjectSearchHit &a, const ProjectSearchHit &b) {
        return a.score != b.score ? a.score > b.score : a.path.size() < b.path.size();
    });
    // Read after the search, so its duration does not eat into the candidates' lifetime.
    const DateTime expiresAt = (m_options.clock ? *m_options.clock : Clock::system())
                                   .nowUtc()
                                   .plus(std::chrono::duration_cast<std::chrono::microseconds>(kLifetime));
    QList<ProjectCandidate> candidates;
    QHash<QString, ProjectCandidate> stored;
    for (const ProjectSearchHit &hit : hits.mid(0, kMaxHits)) {
        ProjectCandidate candidate{QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(), hit.name, hit.path,
                                   fingerprint(hit.path), expiresAt};
        stored.insert(candidate.candidateId, candidate);
        candidates.append(std::move(candidate));
    }
    // The new result replaces the session's earlier one, so ids from a previous search stop
    // resolving even before they expire. A search without hits clears the session.
    if (stored.isEmpty())
        m_sessions.remove(sessionId);
    else
        m_sessions.insert(sessionId, stored);
    co_return candidates;
}

std::optional<ProjectCandidate> ProjectCandidateService::resolveCandidate(const QString &candidateId,
                                                                          const QString &sessionId)
{
    prune();
    const auto session = m_sessions.constFind(sessionId.trimmed());
    if (session == m_sessions.cend())
        return std::nullopt;
    const auto found = session->constFind(candidateId.trimmed());
    if (found == session->cend())
        return std::nullopt;
    const ProjectCandidate &candidate = found.value();
    const QFileInfo info(candidate.displayPath);
    if (!info.isDir())
        return std::nullopt;
    const QString real = info.canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    // The roots are worked out afresh, so a folder that has dropped out of them since the search
    // no longer resolves.
    const QStringList roots = canonicalRoots(m_options.roots ? m_options.roots() : configuredRoots(currentEnvironment()));
    const bool inside = std::any_of(roots.cbegin(), roots.cend(),
                                    [&real](const QString &root) { return insideRoot(real, root); });
    // The fingerprint was taken from the canonical path at search time; a path that now leads to
    // another folder, for instance through a new link, gives a different one and is refused.
    if (!inside || fingerprint(real) != candidate.pathFingerprint)
        return std::nullopt;
    ProjectCandidate resolved = candidate;
    resolved.displayPath = real;
    return resolved;
}

// Unknown sessions and ids are ignored, so consuming twice does no harm. The session's entry goes
// with its last candidate.
void ProjectCandidateService::consumeCandidate(const QString &candidateId, const QString &sessionId)
{
    const auto session = m_sessions.find(sessionId.trimmed());
    if (session == m_sessions.end())
        return;
    session->remove(candidateId.trimmed());
    if (session->isEmpty())
        m_sessions.erase(session);
}
