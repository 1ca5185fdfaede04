/*
 * Works out where the screen-region selector program lies: a file named by the environment
 * variable wins, then a search up the folder tree, then a default path.
 */
#include "services/computer_control/region_picker_service.h"

#include "core/path_style.h"
#include "platform/installed_programs.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace {

QString regionSelectorIn(const QString &folder)
{
    const QString program =
        QString::fromStdString(installed_programs::executableFileName("screen_region_selector"));
    return QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("runtime/tools/") + program));
}

} // namespace

RegionPickerService::RegionPickerService(QString exePath)
    : m_exePath(std::move(exePath))
{
}

QString RegionPickerService::resolveDefaultExePath()
{
    return resolveExePath(currentEnvironment(), QCoreApplication::applicationDirPath());
}

QString RegionPickerService::resolveExePath(const EnvironmentMap &environment, const QString &executableFolder)
{
    if (nonBlankEnvironmentValue(environment, QString::fromLatin1(kPathVariable), hostPathStyle())) {
        const QString given = *environmentValue(environment, QString::fromLatin1(kPathVariable), hostPathStyle());
        if (QFileInfo(given).isFile())
            return given;
    }
    QDir folder(executableFolder);
    // Checks the starting folder and at most seven parents. From /opt/app/bin it tries bin, app,
    // opt and the root, then stops after four.
    for (int searched = 0; searched < kSearchedFolders; ++searched) {
        const QString candidate = regionSelectorIn(folder.path());
        if (QFileInfo(candidate).isFile())
            return candidate;
        if (folder.isRoot() || !folder.cdUp())
            break;
    }
    // Nothing was found, so this path names a file that did not exist when checked; callers must
    // expect that.
    return regionSelectorIn(executableFolder);
}
