/*
 * Watches the composer's text and caret and derives from them the skills in use and the popup for
 * a skill or reply rule being typed. Each text change runs one handler, which may complete a name
 * by itself or store a new presentation; picking or removing an entry only edits the text and lets
 * that handler catch up. Skills and rules are loaded apart from this, and late answers are
 * dropped. Presentation changes and source changes have separate signals.
 */
#include "providers/composer/composer_suggestions.h"

#include "models/push_session.h"
#include "providers/composer/composer_text_model.h"
#include "services/skills/reply_rule_scope.h"

#include <nlohmann/json.hpp>

#include <QtCore/QPointer>

#include <algorithm>

namespace {

// Order counts as well as content: ids 1, 2 against 2, 1 are different lists, since the popup
// would show them differently.
template<typename T>
bool sameComposerIds(const QList<T> &a, const QList<T> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).id != b.at(i).id)
            return false;
    }
    return true;
}

// Two absent matches are equal, and an absent one never equals a present one.
template<typename Match>
bool sameComposerMatch(const std::optional<Match> &a, const std::optional<Match> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->start == b->start && a->end == b->end && a->query == b->query;
}

// A blank query matches every name, so the bare trigger character lists everything. Otherwise the
// query may stand anywhere in the name, in any case: "do" finds "Undo".
bool composerNameMatches(const QString &name, const QString &query)
{
    const QString needle = query.trimmed().toLower();
    return needle.isEmpty() || name.toLower().contains(needle);
}

} // namespace

// Gives the name only when typing on could not lead to another one. For "plan", the list "Plan",
// "Review" gives "Plan", while "Plan", "Planner" gives none because the user may still be on the
// way to the longer name. A blank query gives none.
std::optional<QString> findUniqueExactComposerCandidate(const QString &query, const QStringList &candidates)
{
    const QString wanted = query.trimmed().toLower();
    if (wanted.isEmpty())
        return std::nullopt;
    std::optional<QString> found;
    for (const QString &candidate : candidates) {
        const QString trimmed = candidate.trimmed();
        const QString lowered = trimmed.toLower();
        // Equality is tested first, because an equal name also starts with the query and would
        // otherwise rule itself out.
        if (lowered == wanted)
            found = trimmed;
        else if (lowered.startsWith(wanted))
            return std::nullopt;
    }
    return found;
}

ToviraComposerSuggestions::ToviraComposerSuggestions(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

ToviraComposerSuggestions::~ToviraComposerSuggestions()
{
    m_lifetime.reset();
}

ComposerPresentationSnapshot ToviraComposerSuggestions::composerPresentationSnapshot() const
{
    return ComposerPresentationSnapshot{m_skillTrigger, m_skillSuggestions, m_selectedSkills, m_replyMention,
                                        m_ruleSuggestions};
}

// A model without a valid selection counts as having its caret at the end: a negative position in
// a text of 5 gives 5.
qsizetype ToviraComposerSuggestions::caret() const
{
    const ComposerTextModel &model = m_services.text;
    if (model.selectionStart() < 0 || model.selectionEnd() < 0 || model.selectionBase() < 0)
        return model.text().size();
    return model.selectionBase();
}

// Rebuilds the presentation from the present text. A skill trigger goes before a reply mention, so
// at most one popup is open. When a name is completed the text change runs this handler again, and
// the outer run must return without presenting its outdated results.
void ToviraComposerSuggestions::handleComposerChanged()
{
    ComposerTextModel &model = m_services.text;
    const QString text = model.text();
    // Completion is only for typing forward. Going from "pla" to "plan" counts, while deleting
    // from "plans" to "plan" does not, or a name could not be deleted character by character.
    const bool grew = text.size() > m_lastText.size();
    // Stored before any completion, so the nested run compares the completed text with the typed
    // one.
    m_lastText = text;
    const QList<InstalledSkill> resolved = resolveSkillComposer(text, m_installedSkills).skills;
    const qsizetype at = caret();
    const bool focused = model.hasFocus();

    std::optional<SkillHashMatch> trigger;
    if (focused && m_skillsEnabled)
        trigger = findActiveSkillHash(text, at);
    if (trigger) {
        // Skills already in the text are not offered a second time.
        QList<InstalledSkill> suggestions;
        for (const InstalledSkill &skill : m_installedSkills) {
            const bool taken = std::any_of(resolved.begin(), resolved.end(),
                                           [&](const InstalledSkill &other) { return other.id == skill.id; });
            if (!taken && composerNameMatches(skill.name, trigger->query))
                suggestions.append(skill);
        }
        // Completes by itself only if the text grew, the caret stands right at the end of the
        // trigger and the message still has room for a skill.
        if (grew && at == trigger->end && resolved.size() < kMaxSkillsPerMessage) {
            // All installed names take part, also those already chosen: a chosen "planner" still
            // keeps "plan" from being completed too early.
            QStringList names;
            for (const InstalledSkill &skill : m_installedSkills)
                names.append(skill.name);
            if (const std::optional<QString> candidate = findUniqueExactComposerCandidate(trigger->query, names)) {
                const QString wanted = candidate->toLower();
                for (const InstalledSkill &skill : m_installedSkills) {
                    const bool taken = std::any_of(resolved.begin(), resolved.end(),
                                                   [&](const InstalledSkill &other) { return other.id == skill.id; });
                    // Another skill may have the same name in other letter case; one already
                    // chosen is passed over and the search goes on.
                    if (skill.name.toLower() != wanted || taken)
                        continue;
                    const SkillTextEdit edit = insertSkillToken(*trigger, skill.name, text);
                    if (edit.text != text) {
                        // The model notifies, which runs this handler again
                        // for the completed text; this run is over.
                        model.setTextWithCaret(edit.text, edit.caret);
                        return;
                    }
                    break;
                }
            }
        }
        if (!m_disposed)
            applyComposerPresentation(std::nullopt, trigger, {}, resolved, suggestions);
        return;
    }

    std::optional<ReplyMentionMatch> mention;
    if (focused)
        mention = findActiveReplyMention(text, at);
    QList<ReplyRuleItem> ruleSuggestions;
    if (mention) {
        for (const ReplyRuleItem &rule : m_replyRules.enabledOptionalRules()) {
            if (composerNameMatches(rule.name, mention->query))
                ruleSuggestions.append(rule);
        }
        // The filtered rules are enough here: a name that starts with the query also contains it,
        // so no longer rival is missing from the list.
        if (grew && at == mention->end) {
            QStringList names;
            for (const ReplyRuleItem &rule : ruleSuggestions)
                names.append(rule.name);
            if (const std::optional<QString> candidate = findUniqueExactComposerCandidate(mention->query, names)) {
                const QString wanted = candidate->toLower();
                for (const ReplyRuleItem &rule : ruleSuggestions) {
                    if (rule.name.toLower() != wanted)
                        continue;
                    const QString edited = insertReplyRuleToken(*mention, rule.name, text);
                    if (edited != text) {
                        // The caret goes behind the inserted rule, found by counting from the end.
                        // In a text of 9 with the mention ending at 6, 3 characters stay behind;
                        // an edited text of 14 puts the caret at 11.
                        const qsizetype behind = text.size() - mention->end;
                        model.setTextWithCaret(edited, edited.size() - behind);
                        return;
                    }
                    break;
                }
            }
        }
    }
    if (!m_disposed)
        applyComposerPresentation(mention, std::nullopt, ruleSuggestions, resolved, {});
}

// Also forgets the selected skills, unlike dismissComposerSuggestions, because the text that named
// them is gone.
void ToviraComposerSuggestions::clearComposerPresentation()
{
    if (!m_disposed)
        applyComposerPresentation(std::nullopt, std::nullopt, {}, {}, {});
}

// The single place where a presentation is compared, stored and announced. The arguments are taken
// by value because callers pass the members themselves, which are then assigned from these copies.
// An equal presentation returns early, so the revision and the signal stand for real changes.
void ToviraComposerSuggestions::applyComposerPresentation(std::optional<ReplyMentionMatch> mention,
                                                          std::optional<SkillHashMatch> trigger,
                                                          QList<ReplyRuleItem> ruleSuggestions,
                                                          QList<InstalledSkill> selected,
                                                          QList<InstalledSkill> skillSuggestions)
{
    if (sameComposerMatch(mention, m_replyMention) && sameComposerMatch(trigger, m_skillTrigger)
        && sameComposerIds(ruleSuggestions, m_ruleSuggestions) && sameComposerIds(selected, m_selectedSkills)
        && sameComposerIds(skillSuggestions, m_skillSuggestions))
        return;
    m_replyMention = std::move(mention);
    m_skillTrigger = std::move(trigger);
    m_ruleSuggestions = std::move(ruleSuggestions);
    m_selectedSkills = std::move(selected);
    m_skillSuggestions = std::move(skillSuggestions);
    if (m_disposed)
        return;
    ++m_revision;
    Q_EMIT presentationChanged();
}

// The skills are resolved again from the present text, so the limit and the check for duplicates
// do not depend on the stored selection.
void ToviraComposerSuggestions::selectSkill(const InstalledSkill &skill)
{
    if (!m_skillTrigger || m_disposed)
        return;
    ComposerTextModel &model = m_services.text;
    const QList<InstalledSkill> resolved = resolveSkillComposer(model.text(), m_installedSkills).skills;
    const bool taken = std::any_of(resolved.begin(), resolved.end(),
                                   [&](const InstalledSkill &other) { return other.id == skill.id; });
    if (resolved.size() >= kMaxSkillsPerMessage || taken)
        return;
    // Copied before the text changes: the model's notification runs the handler, which may replace
    // or clear the stored trigger.
    const SkillHashMatch trigger = *m_skillTrigger;
    const SkillTextEdit edit = insertSkillToken(trigger, skill.name, model.text());
    model.setTextWithCaret(edit.text, edit.caret);
    // Comes after the text change, so the selected skills passed on are those the handler has just
    // resolved; only the popup closes.
    applyComposerPresentation(m_replyMention, std::nullopt, m_ruleSuggestions, m_selectedSkills, {});
    model.requestFocus();
}

// The stored mention can be older than the text, so its range is checked against the present
// length before anything is replaced.
void ToviraComposerSuggestions::selectReplyRule(const ReplyRuleItem &rule)
{
    ComposerTextModel &model = m_services.text;
    const QString text = model.text();
    if (!m_replyMention || m_disposed || m_replyMention->start < 0 || m_replyMention->end > text.size()
        || m_replyMention->end < m_replyMention->start)
        return;
    const ReplyMentionMatch mention = *m_replyMention;
    const QString edited = insertReplyRuleToken(mention, rule.name, text);
    model.setTextWithCaret(edited, edited.size() - (text.size() - mention.end));
    applyComposerPresentation(std::nullopt, m_skillTrigger, {}, m_selectedSkills, m_skillSuggestions);
    model.requestFocus();
}

// Only the token in the text is removed; the selected skills follow when the handler reads the new
// text.
void ToviraComposerSuggestions::removeSkill(const QString &skillId)
{
    if (m_disposed)
        return;
    ComposerTextModel &model = m_services.text;
    const SkillTextEdit edit = removeCompletedSkillToken(m_installedSkills, skillId, model.text());
    model.setTextWithCaret(edit.text, edit.caret);
    model.requestFocus();
}

// Closes both popups but keeps the selected skills, since their tokens are still in the text.
void ToviraComposerSuggestions::dismissComposerSuggestions()
{
    if (!m_disposed)
        applyComposerPresentation(std::nullopt, std::nullopt, {}, m_selectedSkills, {});
}

// Getting the focus back cancels a pending close and works the popup out again, as the caret may
// have moved.
void ToviraComposerSuggestions::handleComposerFocusChanged()
{
    if (m_services.text.hasFocus() || m_disposed) {
        m_focusTimer.cancel();
        handleComposerChanged();
        return;
    }
    // A press on a suggestion takes the focus from the field first; the
    // delay lets that press choose before the popup goes.
    m_focusTimer = m_services.clock.singleShot(kFocusLossDelay, [this] {
        // Tested again when the timer fires, because the focus may have returned during the delay.
        if (m_disposed || m_services.text.hasFocus())
            return;
        if (m_skillTrigger || m_replyMention || !m_skillSuggestions.isEmpty() || !m_ruleSuggestions.isEmpty())
            dismissComposerSuggestions();
    });
}

// Leaves the reply mention and its rules alone: they do not depend on skills.
void ToviraComposerSuggestions::resetSkills()
{
    m_skillsEnabled = false;
    m_skillsLoading = false;
    m_installedSkills.clear();
    m_skillSuggestions.clear();
    m_selectedSkills.clear();
    m_skillTrigger.reset();
    Q_EMIT sourcesChanged();
}

QCoro::Task<void> ToviraComposerSuggestions::loadInstalledSkills(bool offered)
{
    QPointer self(this);
    // Two loads may overlap (a kernel switch while one runs): only the
    // newest may apply, or a late answer would bring skills back to a
    // kernel that has none.
    const quint64 generation = ++m_skillGeneration;
    if (!offered) {
        if (!m_disposed)
            resetSkills();
        co_return;
    }
    if (!m_disposed) {
        m_skillsLoading = true;
        Q_EMIT sourcesChanged();
    }
    try {
        const Json response = co_await m_services.sources.installedSkills();
        const InstalledSkillsSnapshot snapshot = InstalledSkillsSnapshot::fromJson(response);
        // The pointer is tested first, since the other two tests read members of an object that
        // may be gone.
        if (!self || m_disposed || generation != m_skillGeneration)
            co_return;
        m_skillsEnabled = snapshot.skillsEnabled;
        m_installedSkills.clear();
        for (const InstalledSkill &skill : snapshot.skills) {
            if (skill.enabled)
                m_installedSkills.append(skill);
        }
        // A selected skill that is no longer installed or enabled is dropped with the new list.
        m_selectedSkills.removeIf([this](const InstalledSkill &selected) {
            return std::none_of(m_installedSkills.begin(), m_installedSkills.end(),
                                [&](const InstalledSkill &skill) { return skill.id == selected.id; });
        });
        m_skillsLoading = false;
        Q_EMIT sourcesChanged();
    } catch (...) {
        // A late failure must not wipe the skills a newer load has brought.
        if (self && !m_disposed && generation == m_skillGeneration)
            resetSkills();
    }
}

// The rules depend on the session's project, so an answer counts only while that session is still
// selected. Signed out, the rules and the open mention are cleared without a request.
QCoro::Task<void> ToviraComposerSuggestions::loadReplyRules(PushSession session, bool signedIn)
{
    QPointer self(this);
    const QString sessionId = session.id;
    const auto current = [&] { return self && !m_disposed && m_services.selectedSessionId() == sessionId; };
    if (!current())
        co_return;
    if (!signedIn) {
        m_replyRules = ReplyRules{};
        m_replyRulesLoading = false;
        m_replyMention.reset();
        m_ruleSuggestions.clear();
        Q_EMIT sourcesChanged();
        co_return;
    }
    m_replyRulesLoading = true;
    Q_EMIT sourcesChanged();
    try {
        const Json response = co_await m_services.sources.effectiveReplyRules(projectScopeId(session));
        if (!current())
            co_return;
        // Stays a JSON null when the answer has no reply_rules, and the rules are then read from
        // that null.
        Json rules;
        if (response.is_object() && response.contains("reply_rules"))
            rules = response.at("reply_rules");
        m_replyRules = ReplyRules::fromJson(rules);
        m_replyRulesLoading = false;
        Q_EMIT sourcesChanged();
        // An "@" being typed sees the new rules.
        handleComposerChanged();
    } catch (...) {
        // A failed load ends the loading state and keeps the rules from before.
        if (current()) {
            m_replyRulesLoading = false;
            Q_EMIT sourcesChanged();
        }
    }
}

// The pending close is cancelled too, so that its callback does not run on a disposed object.
void ToviraComposerSuggestions::dispose()
{
    m_disposed = true;
    m_focusTimer.cancel();
}
