/*
 * Keeps the list of safe-delete operations for a settings screen and puts one operation's files
 * back at a time. A load replaces the list from the services; a restore asks through the prompts,
 * calls the services, then loads again so that the list shows the result. Both are coroutines that
 * can outlast the object, so they check a guarded pointer after each wait before touching members.
 * Views follow the changed signal.
 */
#include "providers/settings/safe_delete_records_screen_state.h"

#include "core/date_time.h"
#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_prompts.h"
#include "providers/settings/settings_values.h"

#include <QtCore/QPointer>

SafeDeleteRecordsScreenState::SafeDeleteRecordsScreenState(SettingsPageServices &services, SettingsPrompts &prompts,
                                                           QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_prompts(prompts)
{
}

SafeDeleteRecordsScreenState::~SafeDeleteRecordsScreenState() = default;

SettingsText SafeDeleteRecordsScreenState::recordTitle(const SafeDeleteOperationRecord &record)
{
    if (!record.reason.trimmed().isEmpty())
        return {record.reason, {}};
    return {QStringLiteral("{count} 个文件操作"), {{QStringLiteral("count"), record.targets.size()}}};
}

QString SafeDeleteRecordsScreenState::recordSubtitle(const SafeDeleteOperationRecord &record)
{
    // Fields are local and zero-padded: 5 March 2024 at 09:07 with 1536 bytes reads "2024-03-05
    // 09:07 · 1.5 KB".
    const DateTime::Fields fields = record.createdAt.toLocal().fields();
    const QString when = QStringLiteral("%1-%2-%3 %4:%5")
                             .arg(fields.year, 4, 10, QLatin1Char('0'))
                             .arg(fields.month, 2, 10, QLatin1Char('0'))
                             .arg(fields.day, 2, 10, QLatin1Char('0'))
                             .arg(fields.hour, 2, 10, QLatin1Char('0'))
                             .arg(fields.minute, 2, 10, QLatin1Char('0'));
    return when + QStringLiteral(" · ") + formatAttachmentSize(record.totalSize());
}

QCoro::Task<void> SafeDeleteRecordsScreenState::load()
{
    QPointer self(this);
    try {
        QList<SafeDeleteOperationRecord> records = co_await m_services.loadSafeDeleteOperations();
        if (!self)
            co_return;
        m_records = std::move(records);
        m_error.clear();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        // The records from an earlier load stay in place; only the error text changes.
        m_error = settingsFailureText(std::current_exception());
    }
    Q_EMIT changed();
}

QCoro::Task<void> SafeDeleteRecordsScreenState::restore(SafeDeleteOperationRecord record)
{
    if (!m_restoringId.isEmpty() || record.restored)
        co_return;
    QPointer self(this);
    const ToviraTextArgs countArgs{{QStringLiteral("count"), record.targets.size()}};
    // The count alone does not tell the user what comes back, or where.
    QStringList paths;
    for (const SafeDeleteTargetRecord &target : record.targets)
        paths.append(target.originalPath);
    const bool confirmed = co_await m_prompts.confirm(
        QStringLiteral("恢复这些文件？"), QStringLiteral("将 {count} 个项目恢复到删除前的位置。已存在的同名路径不会被覆盖。"),
        countArgs, paths, QStringLiteral("取消"), QStringLiteral("恢复"), false);
    // The id is checked again because a second call can pass the first check while this dialog is
    // open; without it two restores could overlap.
    if (!self || !confirmed || !m_restoringId.isEmpty())
        co_return;
    m_restoringId = record.operationId;
    m_error.clear();
    Q_EMIT changed();
    try {
        co_await m_services.restoreSafeDelete(record);
        // load() catches its own standard exceptions, so a failed reload leaves its text in
        // m_error, and m_restoringId stays set until the reload ends.
        if (self)
            co_await load();
    } catch (const std::exception &) {
        if (self)
            m_error = settingsFailureText(std::current_exception());
    }
    if (!self)
        co_return;
    m_restoringId.clear();
    Q_EMIT changed();
}
