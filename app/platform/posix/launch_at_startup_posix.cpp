#include "platform/launch_at_startup.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace {

// The Exec value of a desktop entry: the program quoted as one argument, its
// ", `, $ and \ escaped inside the quotes, then "%" doubled (a field code
// otherwise), then the string escapes of the file format itself.
QString execValue(const QString &program)
{
    QString quoted;
    for (const QChar character : program) {
        if (character == u'"' || character == u'`' || character == u'$' || character == u'\\')
            quoted += u'\\';
        quoted += character;
        if (character == u'%')
            quoted += u'%';
    }
    const QString commandLine = u'"' + quoted + QStringLiteral("\" --minimized");
    QString escaped;
    for (const QChar character : commandLine) {
        if (character == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (character == u'\n')
            escaped += QStringLiteral("\\n");
        else if (character == u'\t')
            escaped += QStringLiteral("\\t");
        else if (character == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += character;
    }
    return escaped;
}

// The XDG autostart entry "tovira.desktop": the session starts what it finds
// there, so the file's existence is the state. Written in one step, so that a
// session never starts a half-written entry.
class XdgAutostartEntry final : public LaunchAtStartup {
public:
    explicit XdgAutostartEntry(QString program)
        : m_program(std::move(program))
    {
    }

    bool isEnabled() override { return QFileInfo::exists(entryPath()); }

    void setEnabled(bool enabled) override
    {
        const QString path = entryPath();
        if (enabled) {
            const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Tovira\nExec=")
                                  + execValue(m_program) + QStringLiteral("\nTerminal=false\n");
            atomic_file::write(path, entry.toUtf8());
            return;
        }
        QFile file(path);
        if (file.exists() && !file.remove())
            throw FileSystemError(QStringLiteral("Cannot remove the autostart entry: ") + file.errorString(), path);
    }

private:
    // Looked up on every call: the folder follows the session's settings.
    static QString entryPath()
    {
        // A relative value is to be ignored, as if unset.
        QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (config.isEmpty() || QDir::isRelativePath(config))
            config = QDir(QDir::homePath()).filePath(QStringLiteral(".config"));
        return QDir(config).filePath(QStringLiteral("autostart/tovira.desktop"));
    }

    QString m_program;
};

} // namespace

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup(const std::string &executablePath, LaunchAtStartup::Runner)
{
    return std::make_unique<XdgAutostartEntry>(QString::fromStdString(executablePath));
}
