/*
 * Edits reply rules at two levels. ReplyRulesScopeEditorState loads one scope's document, shows
 * one of its two groups and saves each change through persistRules, which displays the new rules
 * first and rolls back on failure. ReplyRulesEditorState supplies the project choice, reloading
 * its list whenever the session repository reports a change. The free functions validate dialog
 * input, choose text keys and reduce sessions to one entry per project. Coroutines recheck that
 * their object is alive after awaiting.
 */
#include "providers/settings/reply_rules_editor_state.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/json_object.h"
#include "services/account_sync/account_session_repository.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/skills/reply_rule_scope.h"
#include "services/skills/skill_item.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

QString replyRuleGroupPrefix(ReplyRuleGroup group)
{
    return group == ReplyRuleGroup::fixed ? QStringLiteral("fixed") : QStringLiteral("optional");
}

// Wraps a task that nobody awaits, as in the change listener of open, so that its exception is
// logged instead of being lost with the task.
QCoro::Task<void> replyRulesPrintFailures(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("reply rules: "), std::current_exception());
    }
}

QString replyRuleFailureText(std::exception_ptr failure)
{
    return cleanError(failure);
}

} // namespace

// Yields either the finished rule or the message to show. The name is checked before the content,
// so its message wins when both are bad.
std::variant<ReplyRuleItem, QString> confirmReplyRuleDialog(const ReplyRuleDialogRequest &request, const QString &name,
                                                            const QString &content, bool enabled)
{
    const QString trimmedName = name.trimmed();
    const QString trimmedContent = content.trimmed();
    // A new rule also carries a generated id, so isNew, not the id, decides whether the name check
    // is told about a rule being edited.
    const std::optional<QString> editingId = request.isNew ? std::nullopt : std::optional<QString>(request.rule.id);
    if (std::optional<QString> failure = validateReplyRuleName(trimmedName, request.groupRules, editingId))
        return *failure;
    if (trimmedContent.isEmpty())
        return QStringLiteral("规则内容不能为空");
    // Starts from the request's rule, so the id and order are carried over and only the three
    // dialog fields change.
    return request.rule.copyWith({.name = trimmedName, .content = trimmedContent, .enabled = enabled});
}

QString replyRuleKindKey(ReplyRuleGroup group)
{
    return group == ReplyRuleGroup::fixed ? QStringLiteral("规则") : QStringLiteral("@规则");
}

QString replyRuleDialogTitleKey(ReplyRuleGroup group, bool isNew)
{
    if (!isNew)
        return QStringLiteral("编辑 {rule}");
    return group == ReplyRuleGroup::fixed ? QStringLiteral("新增规则") : QStringLiteral("新增 @规则");
}

QString replyRulesSourceWarningKey(const QString &status)
{
    if (status == QLatin1String("cache"))
        return QStringLiteral("正在使用最近一次缓存");
    if (status == QLatin1String("local_fallback"))
        return QStringLiteral("云端暂不可用，正在使用本机保存");
    // Other statuses, "cloud" among them, need no warning; replyRulesSourceWarning relies on this
    // empty result to stay silent.
    return {};
}

QString replyRulesSourceWarning(const QString &status, const QString &updatedAt, const QString &translatedMessage)
{
    if (replyRulesSourceWarningKey(status).isEmpty())
        return {};
    // With message "M" and time "T" the result is "M · T"; without a time it is just "M".
    return updatedAt.isEmpty() ? translatedMessage : translatedMessage + QStringLiteral(" · ") + updatedAt;
}

QList<PushSession> filterRuleProjects(QList<PushSession> sessions)
{
    QList<PushSession> bound;
    // Sessions without a bound folder are dropped before sorting, so they cannot stand in for a
    // project below.
    for (PushSession &session : sessions) {
        if (!session.boundFolderPath().isEmpty())
            bound.append(std::move(session));
    }
    QList<PushSession> projects;
    QSet<QString> seen;
    for (PushSession &session : sortPushSessions(std::move(bound))) {
        const QString scope = projectScopeId(session);
        // The first session of a scope in sorted order represents the project: sorted scopes A, B,
        // A and an empty one give A, B.
        if (scope.isEmpty() || seen.contains(scope))
            continue;
        seen.insert(scope);
        projects.append(std::move(session));
    }
    return projects;
}

QString replyRuleProjectTitle(const PushSession &session)
{
    const QString title = session.title().trimmed();
    return title.isEmpty() ? projectScopeId(session) : title;
}

QString replyRuleProjectSubtitle(const PushSession &session)
{
    // Falls back from the bound folder to the binding label and finally to the session id, taking
    // the first that is not empty.
    if (const QString folder = session.boundFolderPath(); !folder.isEmpty())
        return folder;
    if (const QString label = session.bindingLabel().trimmed(); !label.isEmpty())
        return label;
    return session.id.trimmed();
}

// ---------------------------------------------------------------------------

ReplyRulesScopeEditorState::ReplyRulesScopeEditorState(api_routes::ReplyRuleRoutes &routes, const Clock &clock,
                                                       Config config, ReplyRuleDialog dialog, QObject *parent)
    : QObject(parent)
    , m_routes(routes)
    , m_clock(clock)
    , m_config(std::move(config))
    , m_dialog(std::move(dialog))
{
}

ReplyRulesScopeEditorState::~ReplyRulesScopeEditorState() = default;

const QList<ReplyRuleItem> &ReplyRulesScopeEditorState::groupRules() const
{
    // The reference points into m_document, which loads and saves replace, so code that needs the
    // list across an await takes a copy.
    return m_config.group == ReplyRuleGroup::fixed ? m_document.fixedRules : m_document.optionalRules;
}

// An explicit scope id wins, then the session id, but only for the "project" type, then "default".
// With a blank scope id and session id "s1", "project" resolves to "s1" and another type to
// "default". Cache reads, loads and saves all use this result, so they address the same document.
QString ReplyRulesScopeEditorState::resolvedScopeId() const
{
    if (const QString id = m_config.scopeId.trimmed(); !id.isEmpty())
        return id;
    if (m_config.scopeType == QLatin1String("project")) {
        if (const QString session = m_config.sessionId.trimmed(); !session.isEmpty())
            return session;
    }
    return QStringLiteral("default");
}

void ReplyRulesScopeEditorState::applyEnvelope(const Json &envelope)
{
    const Json *rules = json::member(envelope, "reply_rules");
    // A missing or malformed rules object yields an empty document; the previous one is not kept.
    m_document = rules && rules->is_object() ? ReplyRules::fromJson(*rules) : ReplyRules();
    const std::optional<QString> status = json::string(envelope, "status");
    // An envelope without a status is taken as coming straight from the cloud, which shows no
    // source warning.
    m_status = status ? status->trimmed() : QStringLiteral("cloud");
    const std::optional<QString> updatedAt = json::string(envelope, "updated_at");
    m_updatedAt = updatedAt ? updatedAt->trimmed() : QString();
    m_error = {};
}

ReplyRules ReplyRulesScopeEditorState::withGroup(const ReplyRules &base, const QList<ReplyRuleItem> &rules) const
{
    QList<ReplyRuleItem> renumbered;
    renumbered.reserve(rules.size());
    for (qsizetype i = 0; i < rules.size(); ++i)
        renumbered.append(rules[i].copyWith({.order = qint64(i)}));
    if (m_config.group == ReplyRuleGroup::fixed)
        return base.copyWith({.fixedRules = renumbered});
    return base.copyWith({.optionalRules = renumbered});
}

QCoro::Task<void> ReplyRulesScopeEditorState::bootstrap()
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    const std::optional<Json> stored =
        co_await m_routes.loadCachedReplyRulesByScope(resolvedScopeId(), m_config.scopeType);
    if (!self || !alive || m_closed)
        co_return;
    if (stored) {
        applyEnvelope(*stored);
        Q_EMIT changed();
    }
    // A failure is reported only when there was no cached document; otherwise the cached rules
    // stay on screen without an error.
    co_await loadRules(!stored.has_value());
}

QCoro::Task<void> ReplyRulesScopeEditorState::loadRules(bool showErrors)
{
    if (m_loading || m_closed)
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_loading = true;
    // A quiet reload leaves an earlier message standing until a reply has been applied.
    if (showErrors)
        m_error = {};
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        const Json envelope = co_await m_routes.getReplyRulesByScope(m_config.scopeType, resolvedScopeId());
        if (!self || !alive)
            co_return;
        // A save that ran meanwhile holds the newer document.
        if (!m_closed && !m_saving)
            applyEnvelope(envelope);
    } catch (const std::exception &) {
        // Kept for after the block, so that success and failure share the same liveness check and
        // the same reset of m_loading.
        failure = std::current_exception();
    }
    if (!self || !alive)
        co_return;
    // Even when errors are wanted, one is shown only while the status is still "empty"; once an
    // envelope has set another status, the rules on display matter more.
    if (failure && showErrors && m_status == QLatin1String("empty"))
        m_error = {QStringLiteral("加载失败: {error}"), {{QStringLiteral("error"), replyRuleFailureText(failure)}}};
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<void> ReplyRulesScopeEditorState::persistRules(QList<ReplyRuleItem> groupRules)
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    // Serves twice: as the state to return to when the save fails, and as the base for the other
    // group when nothing usable is cached.
    const ReplyRules previous = m_document;
    m_document = withGroup(m_document, groupRules);
    // Blocks adding, editing and toggling, and keeps a load that finishes meanwhile from replacing
    // the document being saved.
    m_saving = true;
    m_error = {};
    Q_EMIT changed();

    std::exception_ptr failure;
    try {
        // The other group goes back as it is stored now, not as this editor
        // last loaded it: the global scope's two groups are edited on two
        // tabs, and a copy taken when a tab opened would undo what the other
        // tab has saved since.
        const std::optional<Json> stored =
            co_await m_routes.loadCachedReplyRulesByScope(resolvedScopeId(), m_config.scopeType);
        if (!self || !alive)
            co_return;
        ReplyRules base = previous;
        if (stored) {
            if (const Json *rules = json::member(*stored, "reply_rules"); rules && rules->is_object())
                base = ReplyRules::fromJson(*rules);
        }
        // Suppose this tab holds fixed rules [A] and loaded optional [X], while the cache now has
        // optional [X, Y]. The merge sends fixed [A] with optional [X, Y], so Y survives.
        const ReplyRules merged = withGroup(base, groupRules);
        const JsonObject document(merged.toJson());
        const Json envelope = co_await m_routes.saveReplyRulesByScope(
            m_config.projectName, m_config.projectPath, document, resolvedScopeId(), m_config.scopeType);
        if (!self || !alive)
            co_return;
        // The reply replaces the provisional document, so the page ends up with what the save
        // returned, including its status and time.
        applyEnvelope(envelope);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive)
        co_return;
    if (failure) {
        // Undoes the provisional change from the start of the method, so the page does not show
        // rules that were not saved.
        m_document = previous;
        m_error = {QStringLiteral("保存失败: {error}"), {{QStringLiteral("error"), replyRuleFailureText(failure)}}};
    }
    m_saving = false;
    Q_EMIT changed();
}

QCoro::Task<void> ReplyRulesScopeEditorState::addRule()
{
    if (m_saving || !m_dialog)
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    const QList<ReplyRuleItem> rules = groupRules();
    ReplyRuleItem rule;
    rule.id = nextReplyRuleId(replyRuleGroupPrefix(m_config.group), rules, m_clock);
    rule.enabled = true;
    // Places the new rule after the existing ones; withGroup renumbers the list again on saving.
    rule.order = rules.size();
    ReplyRuleDialogRequest request{m_config.group, true, rule, rules};
    const ReplyRuleDialogResult result = co_await m_dialog(std::move(request));
    // A result without a rule means the dialog was cancelled, and deleting a rule that was never
    // saved comes to the same thing.
    if (!self || !alive || m_closed || !result.rule || result.deleted)
        co_return;
    // Read again instead of reusing the copy made before the dialog, because a load may have
    // replaced the document while it was open.
    QList<ReplyRuleItem> next = groupRules();
    next.append(*result.rule);
    co_await persistRules(std::move(next));
}

QCoro::Task<void> ReplyRulesScopeEditorState::editRule(ReplyRuleItem rule)
{
    if (m_saving || !m_dialog)
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    ReplyRuleDialogRequest request{m_config.group, false, rule, groupRules()};
    const ReplyRuleDialogResult result = co_await m_dialog(std::move(request));
    if (!self || !alive || m_closed)
        co_return;
    QList<ReplyRuleItem> next;
    // Deletion is tested first, so it wins if the dialog returns a rule as well.
    if (result.deleted) {
        for (const ReplyRuleItem &item : groupRules()) {
            if (item.id != rule.id)
                next.append(item);
        }
    } else if (result.rule) {
        for (const ReplyRuleItem &item : groupRules())
            next.append(item.id == rule.id ? *result.rule : item);
    } else {
        // Neither deleted nor changed: the dialog was cancelled, and nothing is sent to the cloud.
        co_return;
    }
    co_await persistRules(std::move(next));
}

QCoro::Task<void> ReplyRulesScopeEditorState::toggleRule(QString ruleId, bool enabled)
{
    if (m_saving)
        co_return;
    QList<ReplyRuleItem> next;
    for (const ReplyRuleItem &item : groupRules())
        next.append(item.id == ruleId ? item.copyWith({.enabled = enabled}) : item);
    co_await persistRules(std::move(next));
}

// ---------------------------------------------------------------------------

ReplyRulesEditorState::ReplyRulesEditorState(AccountSessionRepository &sessions, QObject *parent)
    : QObject(parent)
    , m_sessions(sessions)
{
}

ReplyRulesEditorState::~ReplyRulesEditorState() = default;

QString ReplyRulesEditorState::projectEditorKey() const
{
    // The key differs for each project scope, "p1" giving "project_fixed_p1", and is empty while
    // no project is selected.
    return m_selected ? QStringLiteral("project_fixed_") + projectScopeId(*m_selected) : QString();
}

QCoro::Task<void> ReplyRulesEditorState::open()
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    // Subscribed before the first load, so a change arriving during that load still triggers
    // another one. The pointer test covers a notice that comes after this object is gone.
    m_subscription = m_sessions.changes().listen([this, self](const AccountSyncNotice &) {
        if (self)
            replyRulesPrintFailures(loadProjects(false));
    });
    co_await loadProjects(false);
    // A missing subscription means close ran during the load, and the repository is then not
    // started.
    if (!self || !alive || !m_subscription)
        co_return;
    co_await m_sessions.start();
}

QCoro::Task<void> ReplyRulesEditorState::loadProjects(bool forceSync)
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_error.clear();
    try {
        if (forceSync) {
            // Synchronizes before reading, so that the load below already sees the fetched
            // sessions.
            co_await m_sessions.synchronizeNow();
            if (!self || !alive)
                co_return;
        }
        const QList<PushSession> sessions = co_await m_sessions.load();
        if (!self || !alive)
            co_return;
        const QList<PushSession> projects = filterRuleProjects(sessions);
        const QString selectedScope = m_selected ? projectScopeId(*m_selected) : QString();
        std::optional<PushSession> selection;
        for (const PushSession &project : projects) {
            // The selection is matched by scope and replaced by the fresh session. With B
            // selected, a reload giving A, B keeps B, one giving A, C moves to A, and an empty
            // list clears the selection.
            if (m_selected && projectScopeId(project) == selectedScope) {
                selection = project;
                break;
            }
        }
        if (!selection && !projects.isEmpty())
            selection = projects.first();
        m_projects = projects;
        m_selected = selection;
        m_error.clear();
    } catch (const std::exception &) {
        if (!self || !alive)
            co_return;
        // With projects already listed, a failed reload is silent and both the list and the
        // selection stay as they were.
        if (m_projects.isEmpty())
            m_error = QStringLiteral("加载失败");
    }
    Q_EMIT changed();
}

void ReplyRulesEditorState::pickProject(const QString &scopeId)
{
    // A scope id that is no longer listed changes nothing and sends no signal.
    for (const PushSession &project : m_projects) {
        if (projectScopeId(project) == scopeId) {
            m_selected = project;
            Q_EMIT changed();
            return;
        }
    }
}

void ReplyRulesEditorState::close()
{
    // Ends the change notices and also tells an open still waiting for its load not to start the
    // repository.
    m_subscription.reset();
}
