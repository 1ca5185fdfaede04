#pragma once

#include "services/codex_runtime/official_codex_release.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

struct CodexRuntimeManifest;

// Where the runtime updater gets new Codex runtimes from: the newest release,
// and that release prepared as a runtime archive in a downloads folder.
class CodexRuntimeReleaseSource {
public:
    virtual ~CodexRuntimeReleaseSource() = default;

    virtual QCoro::Task<OfficialCodexRelease> latest() = 0;
    // The manifest of the archive that now lies in the folder under its file
    // name.
    virtual QCoro::Task<CodexRuntimeManifest> prepare(OfficialCodexRelease release, QString downloadsFolder) = 0;
    // Deletes the downloaded packages of every version but keepVersion (of
    // every version when it is empty); runtime archives stay.
    virtual QCoro::Task<void> discardObsoletePackages(QString folder, QString keepVersion = {}) = 0;
    virtual void close() = 0;
};
