/*
 * Checks the general settings against an in-memory preference store, a fake Run key and real
 * temporary folders. A launch-at-startup change goes from the service through the registry adapter
 * to the fake runner, is read back from there, and only then lands in the preferences. The
 * download tests set the folder in the store directly and ask for a target path, which depends on
 * what already lies on disk. The settings tasks need the event loop, so the tests wait through its
 * helpers.
 */
#include "services/settings/general_settings_service.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "platform/registry_run_launch_at_startup.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The Run key behind reg.exe, in memory. The runner is called on a worker
// thread; the test reads the fields only once the call has ended.
struct FakeRegistry {
    // Only the names of the Run values are kept; the command line given with an ADD is not
    // recorded.
    QSet<QString> values;
    bool refuseAdd = false;
    bool missing = false;
    int calls = 0;

    // Answers with exit codes as reg.exe does, 0 for success and 1 for a failure or a missing
    // value. The returned function holds a pointer to this object, so the registry must outlive
    // the service that calls it.
    LaunchAtStartup::Runner runner()
    {
        return [this](const std::string &program, const std::vector<std::string> &arguments) {
            // A missing program throws instead of returning a code, which keeps "could not be
            // started" apart from "ran and refused".
            if (missing)
                throw StateError(QString::fromStdString(program) + q(" could not be started"));
            ++calls;
            const QString verb = QString::fromStdString(arguments.at(0));
            // The adapter's calls carry the verb first and the value name fourth, after the key
            // and the switch that introduces the name. at() throws if a call comes shorter than
            // that.
            const QString name = QString::fromStdString(arguments.at(3));
            if (verb == q("QUERY"))
                return values.contains(name) ? 0 : 1;
            if (verb == q("ADD")) {
                if (refuseAdd)
                    return 1;
                values.insert(name);
                return 0;
            }
            // QSet::remove tells whether the name was there, so deleting an absent value gives 1.
            return values.remove(name) ? 0 : 1;
        };
    }
};

// The registry is declared before the settings, whose runner points into it, and so is destroyed
// after them.
class GeneralSettingsTest : public ::testing::Test {
protected:
    MemoryPreferenceStore preferences;
    FakeRegistry registry;
    GeneralSettingsService settings{
        preferences, std::make_shared<RegistryRunLaunchAtStartup>("C:\\Apps\\tovira.exe", registry.runner())};
    TempDir dir;

    // Empty when nothing was ever stored, which the tests must tell from a stored false.
    std::optional<bool> storedState() const { return preferences.boolean(q("general.launch_at_startup")); }
};

// Follows one registry through on, off and a refused on, comparing the answer, the Run values and
// the stored flag.
TEST_F(GeneralSettingsTest, TheStateIsReadBackFromTheSystemAfterEveryChangeAndStored)
{
    // Only the value under the older name exists. It counts as enabled, and the next enabling
    // leaves just the new name, so the application is not started twice.
    registry.values = {q("Kelvra")};
    EXPECT_TRUE(waitForTask(settings.launchAtStartupEnabled())) << "the older version's value counts";
    EXPECT_EQ(storedState(), true);

    EXPECT_TRUE(waitForTask(settings.setLaunchAtStartup(true)));
    EXPECT_EQ(registry.values, QSet<QString>{q("Tovira")});

    EXPECT_FALSE(waitForTask(settings.setLaunchAtStartup(false)));
    EXPECT_TRUE(registry.values.isEmpty());
    EXPECT_EQ(storedState(), false);

    // A change the system refuses shows in the state read back.
    registry.refuseAdd = true;
    // The refused ADD raises no error. The value is absent when read back, so both the answer and
    // the stored flag are false although true was asked for.
    EXPECT_FALSE(waitForTask(settings.setLaunchAtStartup(true)));
    EXPECT_EQ(storedState(), false);
}

// Unlike a refusal, a helper that does not run gives no state to read back, so the error reaches
// the caller and the preference stays absent.
TEST_F(GeneralSettingsTest, AHelperThatCannotStartFailsTheCallerAndStoresNothing)
{
    registry.missing = true;
    EXPECT_EQ(waitForError(settings.setLaunchAtStartup(true)), q("reg.exe could not be started"));
    EXPECT_EQ(storedState(), std::nullopt);
}

// Both changes are started before either is awaited. If they overlapped, the first could read back
// the result of the second, and its answer would not be true.
TEST_F(GeneralSettingsTest, ChangesRunOneAtATimeInTheOrderAsked)
{
    auto first = startTask(settings.setLaunchAtStartup(true));
    auto second = startTask(settings.setLaunchAtStartup(false));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(first->value, true);
    EXPECT_EQ(second->value, false);
    EXPECT_EQ(storedState(), false);
}

TEST_F(GeneralSettingsTest, MinimizeToTrayIsOnUntilTurnedOff)
{
    EXPECT_TRUE(settings.minimizeToTrayEnabled());
    settings.setMinimizeToTray(false);
    EXPECT_FALSE(settings.minimizeToTrayEnabled());
    EXPECT_EQ(preferences.boolean(q("general.minimize_to_tray")), false);
    // With writes failing, the setter must raise the error and not drop the change in silence.
    preferences.setFailWrites(true);
    EXPECT_THROW(settings.setMinimizeToTray(true), StateError);
}

// One row for the download target: what is asked for, what is in the way, and the name expected.
struct TargetCase {
    const char *name;
    const char *fileName;
    // Taken already: files, and "link:" for a link to nothing, "dir:" for a
    // folder.
    QStringList taken;
    // Relative to the download folder; none for no target.
    const char *target;
};

// Numbering starts at 2 and goes up until a name is free: with "a.txt" and "a (2).txt" taken, the
// answer is "a (3).txt". A name that comes down to nothing, "." or ".." gives no target.
TEST_F(GeneralSettingsTest, TheDownloadTargetIsTheFirstFreeNameInTheFolder)
{
    const TargetCase cases[] = {
        {"a free name", "report.pdf", {}, "report.pdf"},
        {"the name and the name numbered 2 taken", "a.txt", {q("a.txt"), q("a (2).txt")}, "a (3).txt"},
        {"the number goes before the last extension", "x.tar.gz", {q("x.tar.gz")}, "x.tar (2).gz"},
        {"no extension", "notes", {q("notes")}, "notes (2)"},
        {"a leading dot is no extension", ".env", {q(".env")}, ".env (2)"},
        {"a dangling link is in the way", "y.txt", {q("link:y.txt")}, "y (2).txt"},
        {"a folder is in the way", "d.txt", {q("dir:d.txt")}, "d (2).txt"},
        {"the last part after either separator", "  sub/dir\\evil.txt  ", {}, "evil.txt"},
        {"no climbing out", "../../up.txt", {}, "up.txt"},
        {"blank", "   ", {}, nullptr},
        {"dot dot", "..", {}, nullptr},
        {"dot", "a/.", {}, nullptr},
        {"a trailing separator", "a\\", {}, nullptr},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row, so files from one case cannot block a name in the next.
        TempDir root;
        const QString folder = root.filePath(q("Downloads/new"));
        // Stored with blanks around it, so each row also shows that the path is trimmed before
        // use.
        ASSERT_TRUE(preferences.setString(q("general.download_path"), q("  ") + folder + q(" ")));
        QDir().mkpath(folder);
        for (const QString &taken : c.taken) {
            if (taken.startsWith(q("link:"))) {
                // The link's destination is never made. QFile::exists reports false for such a
                // link, so a plain existence check would take the name as free.
                ASSERT_TRUE(QFile::link(root.filePath(q("nowhere")), QDir(folder).filePath(taken.mid(5))));
            } else if (taken.startsWith(q("dir:"))) {
                ASSERT_TRUE(QDir(folder).mkdir(taken.mid(4)));
            } else {
                root.write(q("Downloads/new/") + taken, "taken");
            }
        }
        const std::optional<QString> target = settings.automaticDownloadTarget(q(c.fileName));
        if (!c.target) {
            EXPECT_EQ(target, std::nullopt);
            continue;
        }
        EXPECT_EQ(target, QDir(folder).filePath(q(c.target)));
    }
}

// Covers the folder itself: none set, one to be created with its parent, and one that cannot be
// created.
TEST_F(GeneralSettingsTest, TheDownloadFolderIsMadeWhenMissingAndNeededAtAll)
{
    EXPECT_EQ(settings.automaticDownloadTarget(q("a.txt")), std::nullopt) << "no folder set";

    const QString folder = dir.filePath(q("one/two"));
    ASSERT_TRUE(preferences.setString(q("general.download_path"), folder));
    EXPECT_EQ(settings.automaticDownloadTarget(q("a.txt")), QDir(folder).filePath(q("a.txt")));
    EXPECT_TRUE(QDir(folder).exists());

    // The parent of this path is a regular file, so creating the folder must fail, and the failure
    // is raised rather than returned as "no target".
    const QString blocked = dir.write(q("file"), "not a folder") + q("/sub");
    ASSERT_TRUE(preferences.setString(q("general.download_path"), blocked));
    EXPECT_THROW((void)settings.automaticDownloadTarget(q("a.txt")), FileSystemError);
}

} // namespace
