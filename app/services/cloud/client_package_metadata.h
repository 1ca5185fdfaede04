#pragma once

#include <QtCore/QString>

// The application's version and build number as its package states them.
struct ClientPackageMetadata {
    QString version;
    QString buildNumber;

    // Read afresh on every call: the version the application object carries
    // and the build number compiled in (empty when the build set none).
    static ClientPackageMetadata current();

    friend bool operator==(const ClientPackageMetadata &, const ClientPackageMetadata &) = default;
};
