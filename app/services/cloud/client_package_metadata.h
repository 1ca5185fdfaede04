#pragma once

#include <QtCore/QString>

// The application's version and build number as its package states them.
struct ClientPackageMetadata {
    QString version;
    QString buildNumber;

    // The release and the build number this program was built as.
    static ClientPackageMetadata current();

    friend bool operator==(const ClientPackageMetadata &, const ClientPackageMetadata &) = default;
};
