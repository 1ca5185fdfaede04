#pragma once

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// Copies, once, what an earlier build kept in the application-data folder of
// the old brand ("cn.norvak/Kelvra") into the product's folder
// ("cn.norvak/Tovira"), so that settings and local data survive the
// renaming. Files already at the target are never overwritten; a marker file
// makes every later run return at once.
class WindowsBrandDataMigrationService {
public:
    static constexpr const char *kMarkerFileName = ".tovira-brand-migration-v1";

    // Under the folder named by APPDATA; false when it is unset or blank.
    static QCoro::Task<bool> migrateIfNeeded();
    // True when it copied the folder, false when there was nothing to do.
    // A failure of the copy propagates (FileSystemError) and leaves the marker
    // unwritten, so the next start tries again. The credential store's own
    // file at the top of the old folder is never copied (`skippedFileName`,
    // empty: nothing skipped).
    static QCoro::Task<bool> migrateIfNeeded(QString appDataRoot, QString skippedFileName);
};
