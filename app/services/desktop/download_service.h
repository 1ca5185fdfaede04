#pragma once

#include "core/completer.h"
#include "core/lifetime.h"

#include <QtCore/QMap>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>

class AgentDiagnosticLogService;
class Clock;
class DateTime;
class PreferenceStore;

// The saved downloads kept in preferences (pruned at start) and the clean-up
// of old files in the markdown cache folder.
class DownloadService {
public:
    static constexpr const char *kRecordsKey = "download_records";
    static constexpr int kCacheRetentionDays = 7;

    // The documents folder as the platform reports it when none is given. A
    // failed clean-up is recorded in the diagnostic log.
    DownloadService(PreferenceStore &preferences, Clock &clock, AgentDiagnosticLogService &diagnosticLog,
                    QString documentsFolder = {});
    ~DownloadService();
    DownloadService(const DownloadService &) = delete;
    DownloadService &operator=(const DownloadService &) = delete;

    static bool isContentUri(const QString &location);
    // "<documents>/Kelvra/md_cache".
    static QString markdownCacheFolder(const QString &documentsFolder);

    bool isInitialized() const { return m_initialized; }
    // Download name -> saved location.
    const QMap<QString, QString> &records() const { return m_records; }

    // The first successful call loads and prunes the records and starts the
    // cache clean-up without waiting for it. FormatError when the stored
    // records are not a JSON object of texts; the service then stays
    // uninitialised. StateError when the pruned records cannot be stored.
    QCoro::Task<void> init();
    // Completes when the clean-up started by init() has ended (at once when
    // none was started).
    QCoro::Task<void> whenCacheCleaned() const;

    // Deletes the regular files below the folder last modified before the
    // cut-off; folders stay. Links and junctions are never followed or
    // deleted, and a file is deleted only when its real path is inside the
    // folder's real path. Stops at the first failure, silently. Gives the
    // number of files deleted. Blocking: init() runs it on a worker thread.
    static int cleanMarkdownCache(const QString &cacheFolder, const DateTime &cutoff);

private:
    PreferenceStore &m_preferences;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnosticLog;
    QString m_documentsFolder;
    QMap<QString, QString> m_records;
    bool m_initialized = false;
    Completer<void> m_cacheCleaned;
    // Last: the clean-up still running when the service goes records nothing.
    Lifetime m_lifetime;
};
