#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

// One stable release of the official Codex package as the registry names it.
struct OfficialCodexRelease {
    // Three dot-separated decimal numbers.
    QString version;
    // The download address of this platform's tarball.
    QUrl tarball;
    // "sha512-" and the Base64 SHA-512 of the tarball.
    QString integrity;

    friend bool operator==(const OfficialCodexRelease &, const OfficialCodexRelease &) = default;
};
