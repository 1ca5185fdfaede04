/*
 * Checks the search for project folders below a set of roots and the short-lived candidates it
 * hands out. A search walks the roots, scores the hits and stores them for the session; a
 * candidate id can then be resolved until it expires, is consumed or is replaced by the next
 * search. Resolving looks at the disk again, so a folder that has vanished or moved out of the
 * roots is refused. The virtual clock lets the tests step past the expiry without waiting.
 */
#include "services/workspace/project_candidate_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QString pc(const char *text)
{
    return QString::fromUtf8(text);
}

// Two search roots, "a" and "b", under a temporary folder, on a virtual
// clock.
class ProjectCandidateTest : public ::testing::Test {
protected:
    ProjectCandidateTest()
    {
        QDir().mkpath(root(QStringLiteral("a")));
        QDir().mkpath(root(QStringLiteral("b")));
    }

    // Only the temporary folder is made canonical and the rest is appended, because the canonical
    // path of a folder that does not exist yet would be empty. The result still matches the paths
    // the search reports.
    QString root(const QString &relative) const { return QFileInfo(dir.path()).canonicalFilePath() + u'/' + relative; }

    void folder(const QString &relative) const { QDir().mkpath(root(relative)); }

    QList<ProjectCandidate> find(const char *query, const char *session = "s1")
    {
        return waitForTask(service.findProjects(pc(query), pc(session)));
    }

    // The order of these members matters: the roots are built from dir before the constructor body
    // creates the folders, and the service holds the address of the clock and a callback that
    // reads the roots.
    TempDir dir;
    VirtualClock clock;
    QStringList roots{root(QStringLiteral("a")), root(QStringLiteral("b"))};
    ProjectCandidateService service{ProjectCandidateServiceOptions{&clock, [this] { return roots; }}};
};

// Unlike the fingerprint form used for bindings, normalizing keeps the separator of a drive root
// ("d:\") and leaves outer blanks alone.
TEST(ProjectPathForms, NormalizeFingerprintAndInsideRoot)
{
    EXPECT_EQ(ProjectCandidateService::normalizePath(pc("C:/Work/App//")), pc("c:\\work\\app"));
    EXPECT_EQ(ProjectCandidateService::normalizePath(pc("D:\\")), pc("d:\\"));
    EXPECT_EQ(ProjectCandidateService::normalizePath(pc(" /x ")), pc(" \\x "));
    EXPECT_EQ(ProjectCandidateService::fingerprint(pc("C:/Work/App/")), sha256Hex(QByteArray("c:\\work\\app")));

    const struct {
        const char *path;
        const char *root;
        // A root contains itself, and a match must end at a separator: "C:\workshop" starts with
        // "C:\work" but is a sibling, not a child.
        bool inside;
    } cases[] = {{"C:\\work\\app", "c:/work", true}, {"C:\\work", "C:\\work\\", true},
                 {"C:\\workshop", "C:\\work", false}, {"D:\\x", "D:\\", true},
                 {"/home/u/p", "/home/u", true},   {"/home/user2", "/home/u", false}};
    for (const auto &c : cases)
        EXPECT_EQ(ProjectCandidateService::insideRoot(pc(c.path), pc(c.root)), c.inside) << c.path << " in " << c.root;
}

TEST(ProjectSearchRoots, TheVariableWinsElseTheHomeFolder)
{
    EnvironmentMap environment{{QStringLiteral("HOME"), QStringLiteral("/home/u")}};
    EXPECT_EQ(ProjectCandidateService::configuredRoots(environment), QStringList{pc("/home/u")});
    environment.insert(QStringLiteral("KELVRA_PROJECT_SEARCH_ROOTS"), QStringLiteral(" /one; ;/two;"));
    const QStringList roots = ProjectCandidateService::configuredRoots(environment);
    TempDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("one")));
    // Blank parts are dropped; missing folders and repeats too.
    EXPECT_EQ(ProjectCandidateService::canonicalRoots(
                  {dir.filePath(QStringLiteral("one")), pc(" "), dir.filePath(QStringLiteral("one/")),
                   dir.filePath(QStringLiteral("gone"))}),
              QStringList{QFileInfo(dir.filePath(QStringLiteral("one"))).canonicalFilePath()});
    // Splitting at the semicolons gives " /one", " ", "/two" and an empty end. Three come back, so
    // a blank part can survive this step and canonicalRoots has to drop it.
    EXPECT_EQ(roots.size(), 3);
    EXPECT_EQ(roots.first().trimmed(), pc("/one"));
}

// Points add up, so an exact name also earns those for a prefix and for containing the query. The
// four hits score 168, 159, 59 and 29, and the marker's 10 points are what put the deeper exact
// match first. The query is trimmed and compared without case.
TEST_F(ProjectCandidateTest, HitsAreScoredByNameMarkerAndDepth)
{
    folder(QStringLiteral("a/x/kestrel/.git"));            // exact, marked, level 2: 100+40+20+10-2
    folder(QStringLiteral("a/kestrel-app"));                // prefix, level 1: 40+20-1
    dir.write(QStringLiteral("a/my-kestrel/CARGO.TOML"), "");  // contains, marked by any case, level 1: 20+10-1
    folder(QStringLiteral("b/kestrel/inner"));              // "inner" matches only by path: 0+... -level
    const QList<ProjectCandidate> found = find(" Kestrel ");
    // At least four, since the folder "inner" may also be listed through its path.
    ASSERT_GE(found.size(), 4);
    EXPECT_EQ(found[0].projectName, pc("kestrel"));
    EXPECT_EQ(found[0].displayPath, root(QStringLiteral("a/x/kestrel")));
    // The shallower exact name in "b" scores 159 and comes after 168.
    EXPECT_EQ(found[1].displayPath, root(QStringLiteral("b/kestrel")));
    EXPECT_EQ(found[2].projectName, pc("kestrel-app"));
    EXPECT_EQ(found[3].projectName, pc("my-kestrel"));
    const ProjectCandidate &best = found[0];
    EXPECT_EQ(best.pathFingerprint, ProjectCandidateService::fingerprint(best.displayPath));
    // The length is that of a hyphenated UUID without braces.
    EXPECT_EQ(best.candidateId.size(), 36);
    EXPECT_EQ(best.candidateId, best.candidateId.toLower());
    const Json tool = best.toToolJson();
    // The expiry is ten minutes after the virtual clock's start, written in UTC with milliseconds.
    EXPECT_EQ(tool.at("expires_at"), "2026-01-01T00:10:00.000Z");
    QStringList keys;
    for (auto it = tool.begin(); it != tool.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    // The keys are not in alphabetical order, so this also requires a JSON type that keeps
    // insertion order.
    EXPECT_EQ(keys, (QStringList{pc("candidate_id"), pc("project_name"), pc("display_path"), pc("path_fingerprint"),
                                 pc("expires_at")}));
}

TEST_F(ProjectCandidateTest, ExcludedFoldersAreNeverEnteredAndTheWalkStopsAtTwelveHits)
{
    // The names are matched without case, as ".GIT" shows. Each holds a folder that would be a hit
    // if the walk went in.
    for (const char *excluded : {"node_modules", ".GIT", "Windows", "AppData", ".cache-x", ".cache"})
        folder(QStringLiteral("a/") + pc(excluded) + QStringLiteral("/proj"));
    folder(QStringLiteral("a/1/2/3/4/5/6/proj"));  // level 7: too deep
    EXPECT_TRUE(find("proj").isEmpty());

    // Names run from proj00 to proj19, so twenty folders match and the limit has to cut the list.
    for (int i = 0; i < 20; ++i)
        folder(QStringLiteral("b/proj%1").arg(i, 2, 10, QLatin1Char('0')));
    EXPECT_EQ(find("proj").size(), ProjectCandidateService::kMaxHits);
}

TEST_F(ProjectCandidateTest, ALinkedFolderOutsideTheRootIsNoHit)
{
    QDir().mkpath(dir.filePath(QStringLiteral("outside/proj")));
    // The target lies beside both roots. The hit is judged by where the link leads, not by where
    // it sits.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside/proj")), root(QStringLiteral("a/proj"))));
    EXPECT_TRUE(find("proj").isEmpty());
}

TEST_F(ProjectCandidateTest, CandidatesResolveOnlyWhileFreshUnchangedAndOfTheLatestSearch)
{
    folder(QStringLiteral("a/proj"));
    folder(QStringLiteral("a/projgone"));
    folder(QStringLiteral("a/projlinked"));
    const QList<ProjectCandidate> first = find("proj");
    ASSERT_EQ(first.size(), 3);
    // Looks up ids from the first search by name; an unknown name gives an empty id.
    const auto idOf = [&first](const char *name) {
        for (const ProjectCandidate &c : first) {
            if (c.projectName == pc(name))
                return c.candidateId;
        }
        return QString();
    };
    // Candidates belong to the session that searched, so the right id under another session finds
    // nothing.
    EXPECT_FALSE(service.resolveCandidate(idOf("proj"), pc("other")));
    const std::optional<ProjectCandidate> resolved = service.resolveCandidate(pc(" ") + idOf("proj"), pc(" s1 "));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->displayPath, root(QStringLiteral("a/proj")));

    // A folder deleted, or swapped for a link that leaves every root.
    ASSERT_TRUE(QDir(root(QStringLiteral("a/projgone"))).removeRecursively());
    EXPECT_FALSE(service.resolveCandidate(idOf("projgone"), pc("s1")));
    ASSERT_TRUE(QDir(root(QStringLiteral("a/projlinked"))).removeRecursively());
    QDir().mkpath(dir.filePath(QStringLiteral("outside")));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), root(QStringLiteral("a/projlinked"))));
    EXPECT_FALSE(service.resolveCandidate(idOf("projlinked"), pc("s1")));

    // Still good at 600 s less a moment; gone at 601 s.
    clock.advance(599s);
    // Resolving neither uses up a candidate nor extends it: this id was resolved before, and the
    // success here does not save it two seconds later.
    EXPECT_TRUE(service.resolveCandidate(idOf("proj"), pc("s1")));
    clock.advance(2s);
    EXPECT_FALSE(service.resolveCandidate(idOf("proj"), pc("s1")));

    // A new search replaces the session's candidates; consuming forgets one.
    const QList<ProjectCandidate> second = find("proj");
    ASSERT_FALSE(second.isEmpty());
    const QList<ProjectCandidate> third = find("proj");
    EXPECT_FALSE(service.resolveCandidate(second[0].candidateId, pc("s1")));
    EXPECT_TRUE(service.resolveCandidate(third[0].candidateId, pc("s1")));
    service.consumeCandidate(third[0].candidateId, pc("s1"));
    EXPECT_FALSE(service.resolveCandidate(third[0].candidateId, pc("s1")));
    // Consuming an unknown id for an unknown session must pass quietly.
    service.consumeCandidate(pc("unknown"), pc("nobody"));
}

TEST_F(ProjectCandidateTest, ABlankQueryOrSessionIsRefused)
{
    // The refusal arrives through the returned task, where waitForError picks it up, and is not
    // thrown by the call itself.
    EXPECT_EQ(waitForError(service.findProjects(pc(" "), pc("s1"))), pc("session_id and query are required"));
    EXPECT_EQ(waitForError(service.findProjects(pc("x"), pc(""))), pc("session_id and query are required"));
}

} // namespace
