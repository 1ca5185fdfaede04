/*
 * Produces the content of an OpenCode configuration folder and puts it on disk. The plugin's bytes
 * come out of the program's own resources, while the configuration and the lock file are built as
 * JSON from constants, so repeated runs of one build yield the same content. The writer passes
 * each through a compare-then-replace helper and finally makes the package folder.
 */
#include "services/opencode/opencode_server_additions.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/opencode/opencode_server_contract.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

namespace opencode_server_additions {

namespace {

// A missing or unreadable file fails the open and is simply written. The size test comes first, so
// a file of another length is never read.
void writeIfChanged(const QString &path, const QByteArray &content)
{
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == content.size() && existing.readAll() == content)
        return;
    // The handle must be released before the replacement, as Windows can refuse to replace a file
    // that is still open.
    existing.close();
    atomic_file::write(path, content);
}

} // namespace

QByteArray pluginSource()
{
    // The ":/" prefix names a Qt resource built into the program, so a failed open points to the
    // build and not to the user's disk.
    QFile source(QStringLiteral(":/services/opencode/server_additions/kelvra_tools.js"));
    if (!source.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("OpenCode tool plugin is missing from the program"), source.fileName());
    return source.readAll();
}

QByteArray configContent()
{
    // Each inner pair of braces becomes one JSON member, giving "tools": {"kelvra_speak": false}.
    return json::dump(Json{{"$schema", "https://opencode.ai/config.json"},
                           {"tools", {{opencode_contract::kSpeakTool, false}}}});
}

QByteArray lockContent()
{
    // In this lock file layout the empty key under "packages" stands for the folder itself, so the
    // plugin package appears as its direct dependency.
    return json::dump(Json{{"name", "opencode"},
                           {"lockfileVersion", 3},
                           {"requires", true},
                           {"packages", {{"", {{"dependencies", {{"@opencode-ai/plugin", "*"}}}}}}}});
}

void writeTo(const QString &configDir)
{
    const QDir folder(configDir);
    writeIfChanged(folder.filePath(QLatin1String(kPluginFile)), pluginSource());
    writeIfChanged(folder.filePath(QLatin1String(kConfigFile)), configContent());
    writeIfChanged(folder.filePath(QLatin1String(kLockFile)), lockContent());
    const QString packages = folder.filePath(QLatin1String(kPackagesFolder));
    // mkpath also succeeds when the folder exists, so a later call can complete a folder that an
    // earlier failure left half filled.
    if (!QDir().mkpath(packages))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(packages), packages);
}

} // namespace opencode_server_additions
