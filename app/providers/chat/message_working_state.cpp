/*
 * Decides whether a session's agent shows as working and which error text a failed turn leaves.
 * Three sources feed it: the desktop's own turns through setLocalTyping, the account's turn states
 * through applyRemoteAgentTurn, and the stream's flag through applyRemoteWorkingState. They meet
 * in setPcTyping, which notifies listeners only on a change. While a local turn runs, account
 * states are still stored but leave the flag alone; when it ends, the flag is worked out again
 * from the stored state.
 */
#include "providers/chat/message_working_state.h"

#include "core/json.h"
#include "core/failure_kind_text.h"
#include "l10n/outside_failure_texts.h"
#include "models/turn_error_reason.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "providers/chat/message_list_state.h"
#include <nlohmann/json.hpp>

namespace {

bool isWaitingForUser(const std::optional<AgentTurnState> &turn)
{
    return turn && turn->state == QLatin1String("waiting_user");
}

// What a failed turn's reason means, in the user's words; none for a turn
// without a reason this program knows, whose error detail is shown instead.
// A reason that names something (a folder, an agent, a model) ends with it,
// after the explanation's colon.
std::optional<QString> explainedFailure(const AgentTurnState &turn)
{
    struct Explanation {
        const char *code;
        const char *text;
        const char *parameter; // null when the explanation names nothing
    };
    static const Explanation kExplanations[] = {
        {turn_error_reason::kProjectFolderUnavailable, "找不到此项目的文件夹（可能已被移动、重命名或删除）：",
         turn_error_reason::kPathParameter},
        {turn_error_reason::kCodexUnavailable, "这台电脑上无法运行 Codex：它没有安装，或无法启动。", nullptr},
        {turn_error_reason::kAgentUnavailable, "这台电脑上无法运行此智能体（它没有安装，或无法启动）：",
         turn_error_reason::kAgentParameter},
        {turn_error_reason::kModelUnavailable, "智能体不接受所选的模型，请换一个模型再试：",
         turn_error_reason::kModelParameter},
        {turn_error_reason::kPreviousTurnStillRunning, "上一个任务未能停止，这条消息没有执行，请稍后再试。", nullptr},
        {turn_error_reason::kCloudStorageFull, "云端存储空间已满：请先删除一些文件，再添加新内容。", nullptr},
    };
    // The first entry with the turn's code decides. Texts with a parameter end in a colon, so a
    // model named "m1" is shown straight after it.
    for (const Explanation &explanation : kExplanations) {
        if (turn.errorCode != QLatin1String(explanation.code))
            continue;
        const QString text = QString::fromUtf8(explanation.text);
        if (!explanation.parameter)
            return text;
        return text + json::textForm(turn.errorParameters.json(), explanation.parameter).trimmed();
    }
    return std::nullopt;
}

} // namespace

MessageWorkingState::MessageWorkingState(const MessageListState &state, AccountChatSyncSource &accountSync,
                                         QString sessionId, std::function<void()> waitingForUserChanged)
    : m_state(state)
    , m_accountSync(accountSync)
    , m_sessionId(std::move(sessionId))
    , m_waitingForUserChanged(std::move(waitingForUserChanged))
{
}

void MessageWorkingState::setPcTyping(bool value)
{
    if (m_state.disposed)
        return;
    // Done before the comparison below, so a turn that starts while the flag is already true still
    // drops the previous turn's error.
    if (value)
        m_turnErrorText.clear();
    if (value == m_pcTyping)
        return;
    // The field is set before the notifier fires, so a listener that asks pcTyping() sees the new
    // value.
    m_pcTyping = value;
    m_notifier.setValue(value);
}

bool MessageWorkingState::remoteTurnWorking() const
{
    if (!m_agentTurn)
        return false;
    // Either the record's flag or its state name is enough. The list of finished turns overrules
    // both, so a late copy still saying "working" cannot restart the display.
    const bool working = m_agentTurn->working || AgentTurnState::isWorkingState(m_agentTurn->state);
    return working && !m_locallyFinishedTurnIds.contains(m_agentTurn->turnId);
}

void MessageWorkingState::applyRemoteWorkingState(bool value)
{
    // A stored state with a sequence below 1 does not outrank the stream.
    const bool sequenced = m_agentTurn && m_agentTurn->stateSeq >= 1;
    if (!sequenced && !m_localWorking)
        setPcTyping(value);
}

void MessageWorkingState::applyRemoteAgentTurn(const AgentTurnState &state)
{
    // A state without a session id is taken as this session's.
    if (!state.sessionId.isEmpty() && state.sessionId != m_sessionId)
        return;
    // Only a strictly higher sequence is taken, whichever turn it belongs to: with 4 held, 3 and
    // another 4 are dropped and 5 is applied.
    if (m_agentTurn && state.stateSeq <= m_agentTurn->stateSeq)
        return;
    // Read before the held turn is replaced, as the end of the method compares the two.
    const bool waitingBefore = isWaitingForUser(m_agentTurn);
    m_agentTurn = state;
    const bool working = state.working || AgentTurnState::isWorkingState(state.state);
    if (state.state == QLatin1String("failed")) {
        // The detail as the user reads it: without the kind of failure in
        // front, and in the program's words where it came from outside in
        // words the program knows.
        const QString detail = outsideFailureText(withoutFailureKind(state.errorDetail.trimmed()).trimmed());
        // A known reason wins over the detail, and the detail over the general sentence, so a
        // failed turn always leaves some text.
        if (const std::optional<QString> explained = explainedFailure(state))
            m_turnErrorText = *explained;
        else
            m_turnErrorText = detail.isEmpty() ? QStringLiteral("消息已送达服务端，但执行失败，请重试。")
                                               : QStringLiteral("消息已送达服务端，但执行失败: ") + detail;
    } else if (working || state.state == QLatin1String("completed") || state.state == QLatin1String("interrupted")
               || state.state == QLatin1String("cancelled")) {
        // A state that is neither working nor named above leaves the earlier error text standing.
        m_turnErrorText.clear();
    }
    if (!m_localWorking)
        setPcTyping(remoteTurnWorking());
    if (isWaitingForUser(m_agentTurn) != waitingBefore && m_waitingForUserChanged)
        m_waitingForUserChanged();
}

QCoro::Task<void> MessageWorkingState::refreshAccountTurnState()
{
    // The object may be destroyed while the read is awaited. The token is therefore tested first
    // afterwards, before m_state or another member is touched.
    const LifetimeToken alive = m_lifetime.token();
    const std::optional<Json> row = co_await m_accountSync.latestTurn(m_sessionId);
    if (!alive || m_state.disposed || !row)
        co_return;
    Json map = Json::object();
    map["session_id"] = json::fromString(m_sessionId);
    for (const char *column : {"turn_id", "state", "state_seq", "kernel_type", "executor_id", "error_detail",
                               "final_message_id", "updated_at", "error_code"})
        map[column] = json::fromString(json::textForm(*row, column));
    // Stored as JSON text, unlike the other columns; text that does not parse gives an object
    // without parameters.
    map["error_params"] = json::parse(json::textForm(*row, "error_params_json")).value_or(Json::object());
    // The sequence keeps its stored form; the record reads it leniently.
    if (const Json *seq = json::member(*row, "state_seq"))
        map["state_seq"] = *seq;
    // Takes the same path as a pushed state, so a slow read cannot overwrite a newer state that
    // arrived during the await.
    applyRemoteAgentTurn(AgentTurnState::fromJson(map));
}

// Keeps a bounded list without duplicates or empty ids. An id already held keeps its place, and a
// 33rd id pushes out the oldest.
void MessageWorkingState::rememberFinishedTurn(const QString &turnId)
{
    if (turnId.isEmpty() || m_locallyFinishedTurnIds.contains(turnId))
        return;
    m_locallyFinishedTurnIds.push_back(turnId);
    while (m_locallyFinishedTurnIds.size() > kFinishedTurnMemory)
        m_locallyFinishedTurnIds.removeFirst();
}

bool MessageWorkingState::setLocalTyping(bool working, const QString &turnId, const QString &finishedTurnId)
{
    // Recorded before any return, so the id is kept even when the call ends in false, and
    // remoteTurnWorking already sees it further down.
    rememberFinishedTurn(finishedTurnId.trimmed());
    QString turn = turnId.trimmed();
    if (working) {
        m_localWorking = true;
        m_localTurnId = turn;
        // A turn that starts again must leave the finished list, or remoteTurnWorking would go on
        // treating it as over.
        m_locallyFinishedTurnIds.removeAll(turn);
        setPcTyping(true);
        return true;
    }
    // A finish without an id means the local turn, or the account's newest turn if no local id is
    // known.
    if (turn.isEmpty())
        turn = !m_localTurnId.isEmpty() ? m_localTurnId : (m_agentTurn ? m_agentTurn->turnId : QString());
    rememberFinishedTurn(turn);
    // The finish of t1 while t2 runs locally stops here: t1 is remembered as finished, but t2 and
    // the flag stay as they are.
    if (m_localWorking && !m_localTurnId.isEmpty() && !turn.isEmpty() && turn != m_localTurnId)
        return false;
    m_localWorking = false;
    m_localTurnId.clear();
    // The flag may stay true, since the account's newest turn can be a different one that is still
    // working.
    setPcTyping(remoteTurnWorking());
    return true;
}
