/*
 * Turns the cloud environment's storage report into display texts and runs the recovery actions
 * the user confirms. loadStorage fetches the report into m_details, and the text methods format it
 * afresh on each call. confirmRecoveryAction asks first, runs the action and then goes through
 * loadStorage, so the figures follow the recovery. Both coroutines write the same m_error and emit
 * changed when their work begins and again when it ends.
 */
#include "providers/settings/cloud_dev_settings_screen_state.h"

#include "core/date_time.h"
#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_prompts.h"
#include "providers/settings/settings_values.h"

#include <nlohmann/json.hpp>

#include <QtCore/QPointer>

namespace {

qint64 cloudStorageFigure(const CloudStorageDetails &details, std::string_view key)
{
    return asSettingsInt(details.storage.value(key));
}

std::optional<DateTime> cloudStorageReportTime(const CloudStorageDetails &details)
{
    const QString text = json::textForm(details.storage.json(), "reported_at").trimmed();
    // A blank time counts as no report, which makes storageDescription choose its waiting text.
    if (text.isEmpty())
        return std::nullopt;
    return DateTime::parse(text);
}

} // namespace

CloudDevSettingsScreenState::CloudDevSettingsScreenState(SettingsPageServices &services, SettingsPrompts &prompts,
                                                         QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_prompts(prompts)
{
}

CloudDevSettingsScreenState::~CloudDevSettingsScreenState() = default;

const QList<CloudRecoveryAction> &CloudDevSettingsScreenState::recoveryActions()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const QList<CloudRecoveryAction> table{
        {QStringLiteral("restart_runtime"), QStringLiteral("重启 AI 运行时"),
         QStringLiteral("重启 Tovira 管理的 OpenCode 进程"), QStringLiteral("当前运行会停止，项目文件会保留。"),
         QStringLiteral("AI 运行时已重启")},
        {QStringLiteral("stop_active"), QStringLiteral("停止异常运行"), QStringLiteral("结束卡住的 AI 命令"),
         QStringLiteral("正在执行的 AI 命令会停止，项目文件会保留。"), QStringLiteral("异常运行已停止")},
        {QStringLiteral("clear_cache"), QStringLiteral("清理临时缓存"),
         QStringLiteral("清理 OpenCode 与 Tovira 临时缓存"), QStringLiteral("缓存会重新生成，项目文件会保留。"),
         QStringLiteral("临时缓存已清理")},
    };
    return table;
}

QString CloudDevSettingsScreenState::usedText() const
{
    // A negative figure is shown as zero: -5 becomes 0 before formatting.
    return m_details ? formatCloudBytes(std::max<qint64>(0, cloudStorageFigure(*m_details, "used_bytes")))
                     : QStringLiteral("--");
}

QString CloudDevSettingsScreenState::quotaText() const
{
    if (!m_details)
        return QStringLiteral("--");
    const qint64 quota = cloudStorageFigure(*m_details, "quota_bytes");
    // A quota of zero or less counts as not reported and gives way to the default of 5368709120
    // bytes, which is 5 * 1024^3.
    return formatCloudBytes(quota < 1 ? kDefaultQuotaBytes : quota);
}

QString CloudDevSettingsScreenState::recycleText() const
{
    return m_details ? formatCloudBytes(cloudStorageFigure(*m_details, "recycle_bytes")) : QStringLiteral("--");
}

SettingsText CloudDevSettingsScreenState::storageDescription() const
{
    const std::optional<DateTime> reported = m_details ? cloudStorageReportTime(*m_details) : std::nullopt;
    if (!reported)
        return QStringLiteral("环境首次上报后显示实际占用。");
    return {QStringLiteral("最近同步 {time}"), {{QStringLiteral("time"), settingsShortTime(*reported)}}};
}

QCoro::Task<void> CloudDevSettingsScreenState::loadStorage()
{
    if (m_loading)
        co_return;
    // The page may be destroyed while the coroutine is suspended, so members are touched after an
    // await only once this pointer has been tested.
    QPointer self(this);
    m_loading = true;
    Q_EMIT changed();
    try {
        // The reply lands in a local first: a failed request leaves the previous m_details, and so
        // the previous figures, in place.
        CloudStorageDetails details = co_await m_services.cloudStorageDetails();
        if (self) {
            m_details = std::move(details);
            m_error.clear();
        }
    } catch (const std::exception &) {
        if (self)
            m_error = settingsFailureText(std::current_exception()).trimmed();
    }
    if (!self)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

// The strings are taken by value because the coroutine still reads them after its first
// suspension, when the caller's own may be gone.
QCoro::Task<void> CloudDevSettingsScreenState::confirmRecoveryAction(QString action, QString confirmation,
                                                                     QString title)
{
    if (!m_runningAction.isEmpty())
        co_return;
    QPointer self(this);
    const ToviraTextArgs noArgs;
    const QStringList noDetails;
    const bool confirmed = co_await m_prompts.confirm(title, confirmation, noArgs, noDetails, QStringLiteral("取消"),
                                                      QStringLiteral("确认"), false);
    // A second tap may have started another action while this one asked.
    if (!self || !confirmed || !m_runningAction.isEmpty())
        co_return;
    m_runningAction = action;
    m_doneAction.clear();
    // m_error is shared with loadStorage, so an old storage failure is also wiped here.
    m_error.clear();
    Q_EMIT changed();
    try {
        co_await m_services.runCloudRecovery(action);
        if (self)
            m_doneAction = action;
        // m_runningAction stays set during this reload, so a new recovery cannot start until the
        // figures have been refreshed. loadStorage turns a std::exception into m_error itself, so
        // a failed refresh does not undo m_doneAction.
        if (self)
            co_await loadStorage();
    } catch (const std::exception &) {
        if (self)
            m_error = settingsFailureText(std::current_exception()).trimmed();
    }
    if (!self)
        co_return;
    m_runningAction.clear();
    Q_EMIT changed();
}
