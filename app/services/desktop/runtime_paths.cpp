/*
 * Works out the per-user data folder, the folders derived from it and the folder of the running
 * program. The functions ending in "For" do the work from an explicit environment and path style,
 * so both platforms' rules can be run on either one; the others mostly pass in the current
 * environment and host style. Creating the data folder is the one change made on disk.
 */
#include "services/desktop/runtime_paths.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace {

const QString kDataFolderName = QStringLiteral("Kelvra");

// Tries the variables from most to least specific and takes the first that is not blank. With
// LOCALAPPDATA unset and USERPROFILE "C:\Users\me", the result is "C:\Users\me\AppData\Local".
QString windowsLocalAppData(const EnvironmentMap &environment)
{
    // An empty variable counts as unset: taken literally it would put the
    // data folder at the root of the current drive.
    if (const auto localAppData = nonBlankEnvironmentValue(environment, QStringLiteral("LOCALAPPDATA"), PathStyle::windows))
        return *localAppData;
    if (const auto profile = nonBlankEnvironmentValue(environment, QStringLiteral("USERPROFILE"), PathStyle::windows))
        return *profile + QStringLiteral("\\AppData\\Local");
    // No per-user folder is known at all; the temporary folder at least keeps
    // the application working for this session.
    for (const QString &name : {QStringLiteral("TEMP"), QStringLiteral("TMP")}) {
        if (const auto temp = nonBlankEnvironmentValue(environment, name, PathStyle::windows))
            return *temp;
    }
    return QStringLiteral("C:\\Windows\\Temp");
}

// The same kind of fallback chain for the other platforms, with the temporary folder after HOME
// and "/tmp" last.
QString posixDataHome(const EnvironmentMap &environment)
{
    // Relative values are invalid for XDG base folders and are ignored.
    if (const auto dataHome = nonBlankEnvironmentValue(environment, QStringLiteral("XDG_DATA_HOME"), PathStyle::posix);
        dataHome && dataHome->startsWith(QLatin1Char('/')))
        return *dataHome;
    if (const auto home = nonBlankEnvironmentValue(environment, QStringLiteral("HOME"), PathStyle::posix))
        return *home + QStringLiteral("/.local/share");
    if (const auto temp = nonBlankEnvironmentValue(environment, QStringLiteral("TMPDIR"), PathStyle::posix))
        return *temp;
    return QStringLiteral("/tmp");
}

} // namespace

QString RuntimePaths::dataDirFor(const EnvironmentMap &environment, PathStyle style)
{
    const QString root = style == PathStyle::windows ? windowsLocalAppData(environment) : posixDataHome(environment);
    return joinPath(style, {root, kDataFolderName});
}

QString RuntimePaths::codexRuntimeRootFor(const EnvironmentMap &environment, PathStyle style)
{
    return joinPath(style, {dataDirFor(environment, style), QStringLiteral("Runtime"), QStringLiteral("Codex")});
}

// Cuts the path at its last separator; Windows paths may use either kind. "C:\Apps\app.exe" is cut
// at index 7 and gives "C:\Apps". A path without a separator comes back unchanged.
QString RuntimePaths::appDirFor(const QString &programPath, PathStyle style)
{
    const qsizetype cut = style == PathStyle::windows
        ? std::max(programPath.lastIndexOf(QLatin1Char('\\')), programPath.lastIndexOf(QLatin1Char('/')))
        : programPath.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        return programPath;
    const QString parent = programPath.left(cut);
    // The parent of a root is the root itself ("C:\", "/").
    if (style == PathStyle::posix && parent.isEmpty())
        return QStringLiteral("/");
    // "C:\app.exe" leaves "C:", which Windows reads as the current folder of that drive, so the
    // separator is kept and the result is "C:\".
    if (style == PathStyle::windows && parent.size() == 2 && parent.at(1) == QLatin1Char(':'))
        return programPath.left(cut + 1);
    return parent;
}

QString RuntimePaths::dataDir()
{
    return dataDirFor(currentEnvironment(), hostPathStyle());
}

QString RuntimePaths::applicationSupportDir()
{
    // Derived from dataDir() instead of from the variables, so the two agree whichever fallback
    // was taken.
    return QFileInfo(dataDir()).path();
}

QString RuntimePaths::dataDirIn(const QString &applicationSupportDir)
{
    return joinPath(hostPathStyle(), {applicationSupportDir, kDataFolderName});
}

QString RuntimePaths::codexRuntimeRoot()
{
    return codexRuntimeRootFor(currentEnvironment(), hostPathStyle());
}

QString RuntimePaths::appDir()
{
    // Qt knows the program's path only once the application object exists; before that, the Linux
    // link to the running executable is followed.
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // Resolves symbolic links, so a program started through a link reports the folder of the real
    // file. The result is empty when the file cannot be found, and then the unresolved path is
    // used below.
    const QString resolved = QFileInfo(program).canonicalFilePath();
    const PathStyle style = hostPathStyle();
    const QString native = style == PathStyle::windows ? QDir::toNativeSeparators(resolved) : resolved;
    return appDirFor(native.isEmpty() ? program : native, style);
}

QString RuntimePaths::ensureDataDir()
{
    const QString dir = dataDir();
    QDir().mkpath(dir);
    return dir;
}
