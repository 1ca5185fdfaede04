/*
 * Gives a test a folder of its own and file access by paths relative to it. Failing to create the
 * folder or to write a file throws, so a broken setup ends the test early.
 */
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <stdexcept>

TempDir::TempDir()
    : TempDir(QDir::tempPath())
{
}

TempDir::TempDir(const QString &parent)
    : m_dir(parent + QStringLiteral("/tovira-test-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    // Kept as a member because path() hands out a reference.
    m_path = m_dir.path();
}

QString TempDir::filePath(const QString &relative) const
{
    return m_dir.filePath(relative);
}

QString TempDir::write(const QString &relative, const QByteArray &content) const
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write a test file");
    return path;
}

QByteArray TempDir::read(const QString &relative) const
{
    QFile file(filePath(relative));
    // A file that cannot be opened reads as empty; exists() tells a missing file from an empty
    // one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool TempDir::exists(const QString &relative) const
{
    return QFileInfo::exists(filePath(relative));
}
