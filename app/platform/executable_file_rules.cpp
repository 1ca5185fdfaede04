/*
 * Judges from a file's name, and for POSIX from the execute bit passed in, whether opening it
 * would run it; the file itself is not read. Both checks compare the last extension, lower-cased
 * and with its dot, so a new entry must be written that way to match.
 */
#include "platform/executable_file_rules.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace {

// The extension with its dot, lower-cased; empty without one.
QString lowerExtensionOf(const QString &fileName)
{
    // Dropping the folders first keeps their dots out: "a.b/run" has no extension, while
    // "x.tar.SH" gives ".sh".
    const QString name = QFileInfo(fileName).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

} // namespace

bool isWindowsExecutableName(const QString &fileName, const QString &pathExt)
{
    static const QStringList alwaysRuns{
        QStringLiteral(".lnk"), QStringLiteral(".url"), QStringLiteral(".hta"), QStringLiteral(".msi"),
        QStringLiteral(".scr"), QStringLiteral(".ps1"), QStringLiteral(".vbs"), QStringLiteral(".js"),
        QStringLiteral(".jar"), QStringLiteral(".reg")};
    static const QString defaultPathExt =
        QStringLiteral(".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
    // Windows ignores trailing dots and blanks of a name.
    QString name = fileName;
    // Otherwise "setup.exe. " would yield ". " as its extension and match nothing.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    const QString extension = lowerExtensionOf(name);
    if (extension.isEmpty())
        return false;
    if (alwaysRuns.contains(extension))
        return true;
    // A list that is not blank replaces the default entirely; only alwaysRuns applies whatever it
    // holds.
    const QString list = pathExt.trimmed().isEmpty() ? defaultPathExt : pathExt;
    for (const QString &entry : list.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (entry.trimmed().toLower() == extension)
            return true;
    return false;
}

bool isPosixExecutable(const QString &fileName, bool hasExecuteBit)
{
    if (hasExecuteBit)
        return true;
    const QString extension = lowerExtensionOf(fileName);
    return extension == QLatin1String(".desktop") || extension == QLatin1String(".sh")
        || extension == QLatin1String(".appimage");
}
