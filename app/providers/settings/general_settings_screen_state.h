#pragma once

#include "l10n/tovira_localizations.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

class DesktopUpdateChecker;
class SettingsPageServices;
class SettingsPrompts;
enum class ToviraLocaleMode;

// The general settings page: folders, language, notifications, tray and
// start-up switches, the version with a manual update check, and the links
// to the cloud's pages. Texts are localization keys, except failure texts.
class GeneralSettingsScreenState : public QObject {
    Q_OBJECT

public:
    static constexpr char kNotificationsKey[] = "general.notifications";

    // The update checker is the shell's and may be absent; it is never
    // disposed here.
    GeneralSettingsScreenState(SettingsPageServices &services, DesktopUpdateChecker *updates, SettingsPrompts &prompts,
                               QObject *parent = nullptr);
    ~GeneralSettingsScreenState() override;

    bool launchAtStartup() const { return m_launchAtStartup; }
    // Off where there is no tray: closing the window quits there.
    bool minimizeToTray() const { return m_minimizeToTray && m_trayAvailable; }
    bool trayAvailable() const { return m_trayAvailable; }
    bool notifications() const { return m_notifications; }
    const QString &downloadFolder() const { return m_downloadFolder; }
    const QString &recycleFolder() const { return m_recycleFolder; }
    // The subtitles of the folder rows: the folder, else the default's key.
    QString downloadFolderText() const;
    QString recycleFolderText() const;
    const QString &versionText() const { return m_versionText; }
    const QString &statusText() const { return m_statusText; }
    // The values of the status text's placeholders.
    const ToviraTextArgs &statusArgs() const { return m_statusArgs; }
    bool isChecking() const { return m_checking; }
    ToviraLocaleMode localeMode() const;

    // "跟随系统", "简体中文" (keys) or "English" (shown as it is).
    static QString localeModeLabel(ToviraLocaleMode mode);
    // The cloud's page in the interface's language.
    QUrl serverPageUrl(const QString &path) const;

    QCoro::Task<void> load();
    QCoro::Task<void> pickPath(QString key);
    QCoro::Task<void> chooseLanguage();
    QCoro::Task<void> setLaunchAtStartup(bool enabled);
    void setMinimizeToTray(bool enabled);
    QCoro::Task<void> setNotifications(bool enabled);
    QCoro::Task<void> checkForUpdate();
    void openServerPage(const QString &path);

Q_SIGNALS:
    void changed();

private:
    SettingsPageServices &m_services;
    DesktopUpdateChecker *m_updates;
    SettingsPrompts &m_prompts;
    bool m_launchAtStartup = false;
    bool m_minimizeToTray = true;
    bool m_trayAvailable = true;
    bool m_notifications = true;
    QString m_downloadFolder;
    QString m_recycleFolder;
    QString m_versionText = QStringLiteral("读取中");
    QString m_statusText;
    ToviraTextArgs m_statusArgs;
    bool m_checking = false;
    quint64 m_notificationGeneration = 0;
};
