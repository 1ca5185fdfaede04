#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// One entry of a ZIP (or tar) archive written by a test.
struct ZipEntry {
    enum class Kind { file, directory, symlink, hardlink };

    QString name;
    QByteArray content;
    Kind kind = Kind::file;
    // The link's target.
    QString linkTarget;
    int permissions = 0644;

    static ZipEntry file(const QString &name, const QByteArray &content, int permissions = 0644)
    {
        return ZipEntry{name, content, Kind::file, {}, permissions};
    }
    static ZipEntry directory(const QString &name) { return ZipEntry{name, {}, Kind::directory, {}, 0755}; }
    static ZipEntry symlink(const QString &name, const QString &target)
    {
        return ZipEntry{name, {}, Kind::symlink, target, 0777};
    }
    static ZipEntry hardlink(const QString &name, const QString &target)
    {
        return ZipEntry{name, {}, Kind::hardlink, target, 0644};
    }
};

// The bytes of a ZIP archive of the entries, in order, written by libarchive
// (deflated unless `stored`).
QByteArray zipArchive(const QList<ZipEntry> &entries, bool stored = false);

// The bytes of a gzip-compressed tar archive (POSIX pax) of the entries, in
// order, as npm packages come.
QByteArray tarGzArchive(const QList<ZipEntry> &entries);

// Changes the recorded uncompressed size of the named entry in its local
// header, its data descriptor and the central directory, leaving the data as
// it is: an archive whose headers understate what its data expands to.
QByteArray withRecordedSize(QByteArray zip, const QString &name, quint32 size);

// Changes the Unix file type and mode that the central directory records for
// the named entry (such as 0020644 for a character device).
QByteArray withUnixMode(QByteArray zip, const QString &name, quint16 mode);
