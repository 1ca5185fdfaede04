#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Image files the composer writes from the clipboard or a picker: each one
// new, named "kelvra_paste_" + a microsecond stamp + "." + the extension, in
// a folder of the user's own under the temporary location, so that no other
// user can plant or read a file of that guessable name.
class ComposerPasteFiles {
public:
    // Empty: the system's temporary folder.
    explicit ComposerPasteFiles(QString tempRoot = {});

    // Writes the bytes into a file created for this call (a later stamp when
    // the name is taken) and gives its path. FileSystemError when the folder
    // is refused or the file cannot be written; nothing is left behind then.
    QString write(const QByteArray &bytes, const QString &extension, qint64 stamp) const;

private:
    QString m_tempRoot;
};

// The extension a clipboard image of this MIME type is written with.
QString composerPasteExtension(const QString &mimeType);
// The MIME type of a picked image without a path, from its name.
QString composerImageMimeType(const QString &fileName);
// A path names an image by its extension: png, jpg, jpeg, gif, webp, bmp.
bool isImagePath(const QString &path);
