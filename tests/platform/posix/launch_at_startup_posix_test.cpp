/*
 * Checks how launch at login is stored on an XDG desktop: as a .desktop file in the autostart
 * folder, whose existence is the whole state. Environment overrides point the config or home
 * folder into a temporary one before the entry is created, so the user's own autostart folder is
 * left alone.
 */
#include "platform/launch_at_startup.h"

#include "support/environment_override.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace {

TEST(XdgAutostartEntryTest, TheEntryIsWrittenWithAQuotedExecLineAndItsExistenceIsTheState)
{
    TempDir config;
    const EnvironmentOverride xdg("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString file = config.filePath(QStringLiteral("autostart/tovira.desktop"));
    bool runnerCalled = false;
    // The path gathers characters that have a meaning in an Exec line. The backslash shows both
    // levels of escaping: one becomes two by the quoting and four by the file's string rule.
    const auto entry = createLaunchAtStartup("/opt/My Apps/to\"vi$ra`100%\\x/tovira",
                                             [&](const std::string &, const std::vector<std::string> &) {
                                                 runnerCalled = true;
                                                 return 0;
                                             });

    EXPECT_FALSE(entry->isEnabled());
    entry->setEnabled(true);
    EXPECT_TRUE(entry->isEnabled());
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The argument quoted with its quote, backtick, dollar and backslash
    // escaped and its percent sign doubled; then every backslash doubled once
    // more by the file's own string escapes.
    EXPECT_EQ(written.readAll(),
              QByteArray("[Desktop Entry]\nType=Application\nName=Tovira\n"
                         "Exec=\"/opt/My Apps/to\\\\\"vi\\\\$ra\\\\`100%%\\\\\\\\x/tovira\" --minimized\n"
                         "Terminal=false\n"));
    written.close();
    // Hidden files are listed too, so a leftover whose name starts with a dot would show.
    EXPECT_EQ(QDir(config.filePath(QStringLiteral("autostart"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("tovira.desktop")})
        << "no temporary file is left";

    entry->setEnabled(false);
    EXPECT_FALSE(entry->isEnabled());
    EXPECT_FALSE(QFile::exists(file));
    // Switching off twice is allowed: a missing file already means disabled.
    entry->setEnabled(false);
    EXPECT_FALSE(runnerCalled);
}

TEST(XdgAutostartEntryTest, ARelativeConfigFolderIsIgnoredForTheOneInTheHomeFolder)
{
    TempDir home;
    const EnvironmentOverride homeVariable("HOME", home.path().toUtf8());
    const EnvironmentOverride xdg("XDG_CONFIG_HOME", QByteArray("relative/config"));
    const auto entry = createLaunchAtStartup("/usr/bin/tovira", {});
    // The test has made neither .config nor autostart, so enabling has to create the missing
    // folders.
    entry->setEnabled(true);
    EXPECT_TRUE(QFile::exists(home.filePath(QStringLiteral(".config/autostart/tovira.desktop"))));
}

} // namespace
