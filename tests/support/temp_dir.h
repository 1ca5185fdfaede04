#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

// A fresh folder for one test, removed with everything in it at the end.
class TempDir {
public:
    // In the system's temporary folder, or in the given one.
    TempDir();
    explicit TempDir(const QString &parent);

    const QString &path() const { return m_path; }
    QString filePath(const QString &relative) const;
    // Writes a file (creating its folders) and gives its path.
    QString write(const QString &relative, const QByteArray &content) const;
    QByteArray read(const QString &relative) const;
    bool exists(const QString &relative) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};
