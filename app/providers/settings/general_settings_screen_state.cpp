/*
 * Holds the values shown on the general settings page and passes each change on to the settings
 * services, the prompts or the update checker. load reads everything once, and the setters then
 * update single fields, most often to the value that really took effect instead of the one asked
 * for. Start-up, tray, update and link actions share one status text, so a later result replaces
 * an earlier one. Coroutines test a QPointer after awaiting, since the page can be closed
 * meanwhile.
 */
#include "providers/settings/general_settings_screen_state.h"

#include "core/errors.h"
#include "providers/settings/desktop_update_checker.h"
#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_prompts.h"
#include "providers/settings/settings_values.h"
#include "services/settings/general_settings_service.h"
#include "services/settings/locale_settings_service.h"

#include <QtCore/QPointer>
#include <QtCore/QUrlQuery>

GeneralSettingsScreenState::GeneralSettingsScreenState(SettingsPageServices &services, DesktopUpdateChecker *updates,
                                                       SettingsPrompts &prompts, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_updates(updates)
    , m_prompts(prompts)
{
}

GeneralSettingsScreenState::~GeneralSettingsScreenState() = default;

QString GeneralSettingsScreenState::downloadFolderText() const
{
    // An empty folder means that no preference is stored, and the row then shows a localization
    // key instead of a path.
    return m_downloadFolder.isEmpty() ? QStringLiteral("跟随系统默认位置") : m_downloadFolder;
}

QString GeneralSettingsScreenState::recycleFolderText() const
{
    return m_recycleFolder.isEmpty() ? QStringLiteral("使用运行时默认回收区") : m_recycleFolder;
}

ToviraLocaleMode GeneralSettingsScreenState::localeMode() const
{
    return m_services.localeMode();
}

QString GeneralSettingsScreenState::localeModeLabel(ToviraLocaleMode mode)
{
    switch (mode) {
    case ToviraLocaleMode::system:
        return QStringLiteral("跟随系统");
    case ToviraLocaleMode::zhCn:
        return QStringLiteral("简体中文");
    case ToviraLocaleMode::en:
        // Leaves the switch so that English and a value outside the enum share the final return.
        break;
    }
    return QStringLiteral("English");
}

QUrl GeneralSettingsScreenState::serverPageUrl(const QString &path) const
{
    QString base = m_services.apiBaseUrl();
    // Strips all trailing slashes, so a base ending in "//" joined with "/help" has one slash
    // between them. The path must bring its own leading slash.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + path);
    if (m_services.interfaceIsEnglish()) {
        // Starting from the URL's own query keeps parameters already in the path: "/help?a=1"
        // becomes "/help?a=1&lang=en".
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("lang"), QStringLiteral("en"));
        url.setQuery(query);
    }
    return url;
}

QCoro::Task<void> GeneralSettingsScreenState::load()
{
    QPointer self(this);
    bool launch = false;
    try {
        // The only await in this method. The remaining values are read in one go after it, so the
        // page sees them change together with a single signal.
        launch = co_await m_services.launchAtStartupEnabled();
    } catch (const std::exception &) {
        // The switch stays off: the system could not tell.
        printFailure(QStringLiteral("launch at start-up query failed: "), std::current_exception());
        launch = false;
    }
    if (!self)
        co_return;
    const bool tray = m_services.minimizeToTrayEnabled();
    const std::optional<std::pair<QString, QString>> version = m_services.applicationVersion();
    m_launchAtStartup = launch;
    m_minimizeToTray = tray;
    m_trayAvailable = m_services.trayAvailable();
    // A name "1.2" with a build "34" reads "1.2（34）", in full-width brackets.
    m_versionText = version ? version->first + QStringLiteral("（") + version->second + QStringLiteral("）")
                            : QStringLiteral("未知");
    m_notifications = m_services.notificationsEnabled();
    m_downloadFolder = m_services.preferenceText(QString::fromLatin1(GeneralSettingsService::kDownloadPathKey))
                           .value_or(QString());
    m_recycleFolder =
        m_services.preferenceText(QString::fromLatin1(GeneralSettingsService::kTrashPathKey)).value_or(QString());
    Q_EMIT changed();
}

QCoro::Task<void> GeneralSettingsScreenState::pickPath(QString key)
{
    QPointer self(this);
    const std::optional<QString> folder = co_await m_prompts.pickFolder();
    // No folder means the user cancelled. Trimming serves this test only; the path is stored
    // exactly as picked.
    if (!self || !folder || folder->trimmed().isEmpty())
        co_return;
    if (!m_services.setPreferenceText(key, *folder)) {
        // The row keeps showing what is really stored.
        printFailure(QStringLiteral("folder setting not stored: "),
                     std::make_exception_ptr(StateError(QStringLiteral("could not store ") + key)));
        co_return;
    }
    // Only these two keys have a field to update. Another key would be stored without a visible
    // change.
    if (key == QLatin1String(GeneralSettingsService::kDownloadPathKey))
        m_downloadFolder = *folder;
    else if (key == QLatin1String(GeneralSettingsService::kTrashPathKey))
        m_recycleFolder = *folder;
    Q_EMIT changed();
}

QCoro::Task<void> GeneralSettingsScreenState::chooseLanguage()
{
    QPointer self(this);
    const std::optional<ToviraLocaleMode> mode = co_await m_prompts.chooseLanguage(m_services.localeMode());
    if (!self || !mode)
        co_return;
    m_services.setLocaleMode(*mode);
    // The mode has no field here: localeMode asks the service each time, so the signal is enough
    // to refresh the row.
    Q_EMIT changed();
}

QCoro::Task<void> GeneralSettingsScreenState::setLaunchAtStartup(bool enabled)
{
    QPointer self(this);
    // Starts as the opposite of the request, which stands for "not changed".
    bool actual = !enabled;
    try {
        actual = co_await m_services.setLaunchAtStartup(enabled);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("launch at start-up change failed: "), std::current_exception());
        actual = !enabled;
    }
    if (!self)
        co_return;
    m_launchAtStartup = actual;
    // The service's answer decides, not just an exception: asking for true and getting false
    // leaves the switch off and shows the failure text, while a matching answer clears the text.
    m_statusText = actual != enabled ? QStringLiteral("开机自启动设置失败") : QString();
    Q_EMIT changed();
}

void GeneralSettingsScreenState::setMinimizeToTray(bool enabled)
{
    // A preference file that cannot be written leaves the switch as it was
    // and says so; the program goes on.
    try {
        // The store goes first, so an exception skips the assignment below and the field keeps its
        // old value.
        m_services.setMinimizeToTray(enabled);
        m_minimizeToTray = enabled;
        m_statusText.clear();
    } catch (const std::exception &) {
        m_statusText = QStringLiteral("最小化到托盘设置失败");
    }
    Q_EMIT changed();
}

QCoro::Task<void> GeneralSettingsScreenState::setNotifications(bool enabled)
{
    QPointer self(this);
    // Numbers each request so that only the latest may settle the switch. If "on" is request 1 and
    // "off" is request 2, a late answer to 1 finds the counter at 2 and is dropped.
    const quint64 generation = ++m_notificationGeneration;
    // The switch moves at once and is corrected below if the system answers differently.
    m_notifications = enabled;
    Q_EMIT changed();
    bool actual = enabled;
    try {
        actual = co_await m_services.setNotificationsEnabled(enabled);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("notification switch failed: "), std::current_exception());
        // After a failure the service is asked what is in force now, as the requested value may
        // not have been applied.
        actual = m_services.notificationsEnabled();
    }
    if (!self || generation != m_notificationGeneration)
        co_return;
    m_notifications = actual;
    Q_EMIT changed();
}

QCoro::Task<void> GeneralSettingsScreenState::checkForUpdate()
{
    if (m_checking)
        co_return;
    QPointer self(this);
    m_checking = true;
    m_statusText.clear();
    Q_EMIT changed();
    try {
        // Thrown inside the try block so that a missing checker ends up in the status text like
        // other failures, and m_checking is reset below.
        if (!m_updates)
            throw StateError(QStringLiteral("desktop update service is unavailable"));
        // Copied to a local because the dialog flag must be cleared even if this page is destroyed
        // while the dialog is open; reading m_updates would then be invalid.
        DesktopUpdateChecker *updates = m_updates;
        const std::optional<AppUpdateInfo> offer = co_await updates->checkForUpdate();
        if (!self)
            co_return;
        if (offer) {
            updates->setDialogOpen(true);
            try {
                // m_checking stays set while the dialog is open, so no second check can start
                // behind it.
                co_await m_prompts.showUpdateDialog(updates, *offer);
            } catch (...) {
                // Clears the flag on the failure path too; otherwise the shell would go on
                // believing that a dialog is open. The rethrow lets the outer handler report the
                // error.
                updates->setDialogOpen(false);
                throw;
            }
            updates->setDialogOpen(false);
        } else if (updates->outcome() == DesktopUpdateChecker::Outcome::error) {
            m_statusText = updates->errorMessage();
        } else if (updates->outcome() == DesktopUpdateChecker::Outcome::upToDate) {
            m_statusText = QStringLiteral("已是最新版本");
        } else {
            m_statusText = QStringLiteral("暂无可用更新");
        }
    } catch (const std::exception &) {
        if (self)
            m_statusText = settingsFailureText(std::current_exception());
    }
    if (!self)
        co_return;
    m_checking = false;
    Q_EMIT changed();
}

void GeneralSettingsScreenState::openServerPage(const QString &path)
{
    const QUrl url = serverPageUrl(path);
    // A link that cannot open says so, with the address to open by hand.
    const bool opened = m_services.openUrl(url);
    m_statusText = opened ? QString() : QStringLiteral("无法打开链接，请在浏览器中打开：{url}");
    // Filled on success as well, where the empty status text has no placeholder to use it.
    m_statusArgs = {{QStringLiteral("url"), url.toString()}};
    Q_EMIT changed();
}
