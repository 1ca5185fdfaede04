#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "models/push_session.h"
#include "models/reply_rules.h"
#include "providers/settings/settings_text.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <variant>

class AccountSessionRepository;
class Clock;
class JsonObject;
namespace api_routes {
class ReplyRuleRoutes;
}

enum class ReplyRuleGroup { fixed, optional };

// What the rule dialog is asked to show: a new rule (with its fresh id) or
// an existing one, and the group's rules for the name check.
struct ReplyRuleDialogRequest {
    ReplyRuleGroup group = ReplyRuleGroup::fixed;
    bool isNew = true;
    ReplyRuleItem rule;
    QList<ReplyRuleItem> groupRules;
};

// The rule dialog's outcome: the edited rule, or deleted, or neither when
// it was cancelled.
struct ReplyRuleDialogResult {
    std::optional<ReplyRuleItem> rule;
    bool deleted = false;
};

using ReplyRuleDialog = std::function<QCoro::Task<ReplyRuleDialogResult>(ReplyRuleDialogRequest)>;

// The dialog's confirm step: the rule to close with, or the text to show in
// the dialog. Name and content are trimmed.
std::variant<ReplyRuleItem, QString> confirmReplyRuleDialog(const ReplyRuleDialogRequest &request, const QString &name,
                                                            const QString &content, bool enabled);
// "新增规则" / "新增 @规则" for a new rule; "编辑 {rule}" with its fill otherwise.
QString replyRuleDialogTitleKey(ReplyRuleGroup group, bool isNew);
// "规则" or "@规则": the {rule} fill of the titles and the empty state.
QString replyRuleKindKey(ReplyRuleGroup group);

// The warning under a scope editor's title for the source of its rules;
// empty for fresh rules. The "updated_at" text is appended after " · ".
QString replyRulesSourceWarning(const QString &status, const QString &updatedAt, const QString &translatedMessage);
// The warning's message key for a status, or empty.
QString replyRulesSourceWarningKey(const QString &status);

// The projects of the rules page: sessions bound to a folder, newest
// activity first, one per project scope id.
QList<PushSession> filterRuleProjects(QList<PushSession> sessions);
QString replyRuleProjectTitle(const PushSession &session);
QString replyRuleProjectSubtitle(const PushSession &session);

// Edits one group of one scope's reply rules.
class ReplyRulesScopeEditorState : public QObject {
    Q_OBJECT

public:
    struct Config {
        QString sessionId;
        QString scopeType = QStringLiteral("global");
        QString scopeId = QStringLiteral("default");
        QString projectName;
        QString projectPath;
        QString title;
        ReplyRuleGroup group = ReplyRuleGroup::fixed;
    };

    ReplyRulesScopeEditorState(api_routes::ReplyRuleRoutes &routes, const Clock &clock, Config config,
                               ReplyRuleDialog dialog, QObject *parent = nullptr);
    ~ReplyRulesScopeEditorState() override;

    const Config &config() const { return m_config; }
    const ReplyRules &document() const { return m_document; }
    const QList<ReplyRuleItem> &groupRules() const;
    bool isLoading() const { return m_loading; }
    bool isSaving() const { return m_saving; }
    const SettingsText &errorText() const { return m_error; }
    const QString &updatedAt() const { return m_updatedAt; }
    const QString &status() const { return m_status; }
    QString resolvedScopeId() const;

    // The stored copy first, then the cloud; errors shown only when nothing
    // was stored.
    QCoro::Task<void> bootstrap();
    QCoro::Task<void> loadRules(bool showErrors = true);
    // Saves the scope's document with this group's rules replaced.
    QCoro::Task<void> persistRules(QList<ReplyRuleItem> groupRules);
    QCoro::Task<void> addRule();
    QCoro::Task<void> editRule(ReplyRuleItem rule);
    QCoro::Task<void> toggleRule(QString ruleId, bool enabled);

    // The page has closed: late answers are dropped and no load starts.
    void close() { m_closed = true; }

Q_SIGNALS:
    void changed();

private:
    void applyEnvelope(const Json &envelope);
    ReplyRules withGroup(const ReplyRules &base, const QList<ReplyRuleItem> &rules) const;

    api_routes::ReplyRuleRoutes &m_routes;
    const Clock &m_clock;
    Config m_config;
    ReplyRuleDialog m_dialog;
    ReplyRules m_document;
    bool m_loading = false;
    bool m_saving = false;
    bool m_closed = false;
    SettingsText m_error;
    QString m_updatedAt;
    QString m_status = QStringLiteral("empty");
    Lifetime m_lifetime;
};

// The rules page: the project list for the project tab and its selection.
class ReplyRulesEditorState : public QObject {
    Q_OBJECT

public:
    // The repository must outlive the state.
    explicit ReplyRulesEditorState(AccountSessionRepository &sessions, QObject *parent = nullptr);
    ~ReplyRulesEditorState() override;

    const QList<PushSession> &projects() const { return m_projects; }
    const std::optional<PushSession> &selected() const { return m_selected; }
    const QString &projectsError() const { return m_error; }
    // "project_fixed_" + the selected project's scope id, or empty.
    QString projectEditorKey() const;

    // Subscribes to sync notices, loads and starts account sync.
    QCoro::Task<void> open();
    QCoro::Task<void> loadProjects(bool forceSync = false);
    // Selects the project with this scope id when it is listed.
    void pickProject(const QString &scopeId);
    void close();

Q_SIGNALS:
    void changed();

private:
    AccountSessionRepository &m_sessions;
    QList<PushSession> m_projects;
    std::optional<PushSession> m_selected;
    QString m_error;
    std::optional<BroadcastSubscription> m_subscription;
    Lifetime m_lifetime;
};
