#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "models/reply_message.h"
#include "models/reply_rules.h"
#include "services/skills/installed_skill.h"
#include "services/skills/skill_composer.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <functional>
#include <optional>

class ComposerTextModel;
struct PushSession;

// The name a typed query completes to: the one candidate equal to it
// (trimmed, case ignored), provided no other candidate begins with it and is
// longer. Later equal names win over earlier ones. Gives the name trimmed.
std::optional<QString> findUniqueExactComposerCandidate(const QString &query, const QStringList &candidates);

// Where the composer's candidates come from: the account's installed skills
// and the effective reply rules of a scope, as the cloud answers them.
class ComposerSuggestionSources {
public:
    virtual ~ComposerSuggestionSources() = default;
    virtual QCoro::Task<Json> installedSkills() = 0;
    virtual QCoro::Task<Json> effectiveReplyRules(QString scopeId) = 0;
};

// What the composer view draws of the tokens: the active trigger with its
// suggestions and the skills already in the text. Lists are copies.
struct ComposerPresentationSnapshot {
    std::optional<SkillHashMatch> activeSkillTrigger;
    QList<InstalledSkill> skillSuggestions;
    QList<InstalledSkill> selectedSkills;
    std::optional<ReplyMentionMatch> activeReplyMention;
    QList<ReplyRuleItem> replyRuleSuggestions;
};

// The "#" skill and "@" reply-rule tokens being typed in the composer: which
// trigger stands at the caret, what the popup offers, typed completion, and
// the skill chips. It follows the text model; the view redraws on
// presentationChanged() only, so keystrokes that change nothing it shows
// redraw nothing.
class ToviraComposerSuggestions : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFocusLossDelay{250};

    struct Services {
        ComposerTextModel &text;
        Clock &clock;
        ComposerSuggestionSources &sources;
        std::function<QString()> selectedSessionId = [] { return QString(); };
    };

    explicit ToviraComposerSuggestions(Services services, QObject *parent = nullptr);
    ~ToviraComposerSuggestions() override;

    // --- presentation ---
    const std::optional<SkillHashMatch> &activeSkillTrigger() const { return m_skillTrigger; }
    const QList<InstalledSkill> &skillSuggestions() const { return m_skillSuggestions; }
    const QList<InstalledSkill> &selectedSkills() const { return m_selectedSkills; }
    const std::optional<ReplyMentionMatch> &activeReplyMention() const { return m_replyMention; }
    const QList<ReplyRuleItem> &replyRuleSuggestions() const { return m_ruleSuggestions; }
    int composerPresentationRevision() const { return m_revision; }
    ComposerPresentationSnapshot composerPresentationSnapshot() const;

    // --- sources ---
    const QList<InstalledSkill> &installedSkills() const { return m_installedSkills; }
    bool skillsEnabled() const { return m_skillsEnabled; }
    bool skillsLoading() const { return m_skillsLoading; }
    const ReplyRules &replyRules() const { return m_replyRules; }
    bool replyRulesLoading() const { return m_replyRulesLoading; }

    // The text model's listeners; the screen connects them.
    void handleComposerChanged();
    void handleComposerFocusChanged();

    // The popup's and the chips' actions.
    void selectSkill(const InstalledSkill &skill);
    void selectReplyRule(const ReplyRuleItem &rule);
    void removeSkill(const QString &skillId);
    void dismissComposerSuggestions();
    // After a send: no trigger, no suggestions, no selected skills.
    void clearComposerPresentation();

    // Skills are offered only on the platform's own kernel with a gateway
    // model to a signed-in user; otherwise the composer has none.
    QCoro::Task<void> loadInstalledSkills(bool offered);
    // The selected session's effective rules; none signed in: no rules.
    QCoro::Task<void> loadReplyRules(PushSession session, bool signedIn);

    // No redraw and no change after this.
    void dispose();

Q_SIGNALS:
    // composerPresentationRevision went up.
    void presentationChanged();
    // installedSkills, skillsEnabled, skillsLoading, replyRules or
    // replyRulesLoading changed.
    void sourcesChanged();

private:
    void applyComposerPresentation(std::optional<ReplyMentionMatch> mention, std::optional<SkillHashMatch> trigger,
                                   QList<ReplyRuleItem> ruleSuggestions, QList<InstalledSkill> selected,
                                   QList<InstalledSkill> skillSuggestions);
    void resetSkills();
    qsizetype caret() const;

    Services m_services;
    std::optional<SkillHashMatch> m_skillTrigger;
    QList<InstalledSkill> m_skillSuggestions;
    QList<InstalledSkill> m_selectedSkills;
    std::optional<ReplyMentionMatch> m_replyMention;
    QList<ReplyRuleItem> m_ruleSuggestions;
    int m_revision = 0;

    QList<InstalledSkill> m_installedSkills;
    bool m_skillsEnabled = false;
    bool m_skillsLoading = false;
    ReplyRules m_replyRules;
    bool m_replyRulesLoading = false;
    QString m_lastText;

    quint64 m_skillGeneration = 0;
    ClockTimer m_focusTimer;
    bool m_disposed = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
