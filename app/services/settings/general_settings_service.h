#pragma once

#include "core/lifetime.h"
#include "core/serial_chain.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class LaunchAtStartup;
class PreferenceStore;

// The application-wide settings that are not about models: the folder files
// are downloaded into without asking, launching at start-up, and whether
// closing the window hides it in the tray.
class GeneralSettingsService {
public:
    static constexpr char kDownloadPathKey[] = "general.download_path";
    // Written by the general settings page, read by the recycle area.
    static constexpr char kTrashPathKey[] = "general.trash_path";
    static constexpr char kMinimizeToTrayKey[] = "general.minimize_to_tray";
    // The state last read from the system; nothing reads it, the system is
    // the truth.
    static constexpr char kLaunchAtStartupKey[] = "general.launch_at_startup";

    // Without a launch-at-start-up entry, the system's for the running
    // program, whose helper programs run as blocking child processes.
    explicit GeneralSettingsService(PreferenceStore &preferences,
                                    std::shared_ptr<LaunchAtStartup> launchAtStartup = {});
    GeneralSettingsService(const GeneralSettingsService &) = delete;
    GeneralSettingsService &operator=(const GeneralSettingsService &) = delete;

    // The stored folder, trimmed; empty when none is set.
    QString downloadDirectory() const;
    // A path in the download folder where nothing exists yet (a link counts,
    // followed or not): the file's own name, else "<stem> (2)<extension>",
    // "(3)" and so on, the number going before the last extension only. The
    // name is the last part of the trimmed name split at "/" and "\". None
    // without a download folder, or for an empty name, "." or "..". Creates
    // the folder when missing; raises FileSystemError when it cannot.
    //
    // The caller creates the file exclusively there and, should something
    // have appeared there meanwhile, asks again.
    std::optional<QString> automaticDownloadTarget(const QString &fileName) const;

    // Changes the entry, then gives (and stores) the state read back, which
    // tells whether the system took the change. Raises when a helper program
    // cannot be started.
    QCoro::Task<bool> setLaunchAtStartup(bool enabled);
    // The state read from the system, also stored.
    QCoro::Task<bool> launchAtStartupEnabled();

    // True unless turned off.
    bool minimizeToTrayEnabled() const;
    void setMinimizeToTray(bool enabled);

private:
    // Runs the operation (which works off the event loop) after the ones
    // before it, then stores the state it read back.
    QCoro::Task<bool> settleLaunchAtStartup(std::function<QCoro::Task<bool>()> operation);

    PreferenceStore &m_preferences;
    // Shared with the worker threads that use it.
    std::shared_ptr<LaunchAtStartup> m_launchAtStartup;
    SerialChain m_launchChain;
    Lifetime m_lifetime;
};
