/*
 * Turns the event stream of one OpenCode server session into chat messages, spoken outputs and the
 * end of a turn. start() opens the stream and listen() reads it; accepted events are queued on
 * m_events, so their handlers run one after another in arrival order. handleEvent() sorts them by
 * type, and the publish methods build the messages and hand them to the publisher. beginTurn()
 * resets the shared m_turnState and returns a completer that completeTurn() or failTurn() settles
 * once the final texts are joined and offered to the archive. The relay can be destroyed while a
 * coroutine waits, so methods that use members after a co_await check a lifetime token first.
 */
#include "services/opencode/opencode_event_relay_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/with_timeout.h"
#include "services/opencode/opencode_api_service.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <exception>
#include <initializer_list>

namespace opencode_relay_reading {

// The object under the key, or an empty object.
Json objectAt(const Json &parent, std::string_view key)
{
    // A value of another type counts as absent, so lookups can be chained without checks between
    // them. The result is a copy and does not depend on the parent staying alive.
    const Json *value = json::member(parent, key);
    return value && value->is_object() ? *value : Json::object();
}

QString textAt(const Json &parent, std::string_view key)
{
    return json::textForm(parent, key);
}

// The order of the arguments is their priority. Only emptiness is tested, so a text of mere spaces
// still wins over the ones after it.
QString firstText(std::initializer_list<QString> texts)
{
    for (const QString &text : texts)
        if (!text.isEmpty())
            return text;
    return {};
}

bool isEmptyObject(const Json &value)
{
    return !value.is_object() || value.empty();
}

// Picks one telling field of the tool's input, in the order of the list: {"pattern": "*.h",
// "path": "src"} gives "src". An input with none of these keys is shown whole as JSON, an empty or
// absent one as no text.
QString inputText(const Json &state)
{
    const Json input = objectAt(state, "input");
    if (input.empty())
        return {};
    for (const char *key : {"command", "filePath", "path", "pattern", "query", "description"}) {
        const QString text = textAt(input, key).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return json::dumpText(input);
}

// An error gives the error text alone, or "<tool> failed" without one. Otherwise a head line is
// followed by the title, input and output that exist: tool "bash", status "completed", title "List
// files", command "ls" and output "a.txt" give "bash completed", "List files", "ls" and "a.txt" on
// four lines.
QString toolPartText(const Json &part, const Json &state, const QString &fallbackStatus)
{
    const QString tool = firstText({textAt(part, "tool"), textAt(state, "tool"), QStringLiteral("tool")});
    const QString status = firstText({textAt(state, "status"), fallbackStatus});
    if (status == u"error" || status == u"failed") {
        const QString error = firstText({textAt(state, "error"), textAt(objectAt(state, "data"), "message")});
        return error.isEmpty() ? tool + QStringLiteral(" failed") : error;
    }
    QString head = tool;
    if (!status.isEmpty())
        head += u' ' + status;
    QStringList lines;
    const QString title = textAt(state, "title");
    if (!title.isEmpty())
        lines.append(title);
    const QString input = inputText(state);
    // An input that only repeats the title would show the same line twice.
    if (!input.isEmpty() && input != title)
        lines.append(input);
    const QString output = textAt(state, "output").trimmed();
    if (!output.isEmpty())
        lines.append(output);
    return lines.isEmpty() ? head : head + u'\n' + lines.join(u'\n');
}

QString toolEventText(const Json &properties, const QString &fallbackStatus)
{
    const Json partObject = objectAt(properties, "part");
    // The tool's fields may sit in a nested "part" or directly in the properties, and the state
    // under either of them; the nested place is tried first.
    const Json part = partObject.empty() ? properties : partObject;
    Json state = objectAt(part, "state");
    if (state.empty())
        state = objectAt(properties, "state");
    // With neither fields nor state the text stays empty, and publishAction() then sends nothing.
    if (isEmptyObject(part) && state.empty())
        return {};
    return toolPartText(part, state, fallbackStatus);
}

// Reason "stop" with a token total of 1200 gives "step ended stop tokens 1200"; whichever of the
// two is absent is left out.
QString stepEndedText(const Json &properties)
{
    const Json part = objectAt(properties, "part");
    const QString reason = firstText({textAt(properties, "reason"), textAt(part, "reason")});
    const QString total = textAt(objectAt(part, "tokens"), "total");
    QStringList items;
    if (!reason.isEmpty())
        items.append(reason);
    if (!total.isEmpty())
        items.append(QStringLiteral("tokens ") + total);
    return items.isEmpty() ? QStringLiteral("step ended") : QStringLiteral("step ended ") + items.join(u' ');
}

// The error the server reports for a session whose work was aborted.
bool isAbort(const Json *value)
{
    return value && value->is_object() && textAt(*value, "name") == u"MessageAbortedError";
}

// Goes from the most readable form to the least: the message under "data", then the error's name,
// then the whole object as JSON. An error that is no object is taken as plain text, and an absent
// one gives an empty text.
QString errorDescription(const Json *value)
{
    if (!value)
        return {};
    if (!value->is_object())
        return json::asTextForm(*value).value_or(QString());
    const QString message = textAt(objectAt(*value, "data"), "message");
    if (!message.isEmpty())
        return message;
    const QString name = textAt(*value, "name");
    if (!name.isEmpty())
        return name;
    return json::dumpText(*value);
}

// Both pointers refer to string literals, so a ToolStage can be copied and kept freely.
struct ToolStage {
    const char *stage;
    const char *eventType;
};

// The comparison is exact. A status outside the three, an empty one included, is shown as
// progress, so an unknown state does not pass for a result.
ToolStage toolStageOf(const QString &status)
{
    if (status == u"running")
        return {"tool_running", "tool_call"};
    if (status == u"completed")
        return {"tool_completed", "tool_result"};
    if (status == u"error")
        return {"tool_failed", "tool_result"};
    return {"tool", "tool_progress"};
}

// Wraps the completer in a task, the form withTimeout() is given in start(). It is taken by value,
// so the coroutine frame holds its own copy during the wait.
QCoro::Task<void> awaitSettled(Completer<void> completer)
{
    co_await completer;
}

// Stands in where a queued step must return a task but has no work left, as when the relay is gone
// or the turn has changed.
QCoro::Task<void> nothingToDo()
{
    co_return;
}

// The abort after the server gave up retrying is a courtesy to the server:
// the turn has failed already, whatever the abort's outcome.
QCoro::Task<void> abortWithoutWaiting(std::shared_ptr<OpenCodeApiService> api, QString sessionId)
{
    try {
        // The parameters are held by value in the coroutine frame, so the client and the id stay
        // valid even when the relay is destroyed before the abort is answered.
        co_await api->abortSession(sessionId);
    } catch (const std::exception &) {
        // The session ends through its own events or the next turn's abort.
    }
}

} // namespace opencode_relay_reading

namespace rd = opencode_relay_reading;

// The three sinks may be empty: they are tested before use, and the output meant for them is
// dropped. The client must be set, since start() and the event handling use it unchecked. The
// clock is used beyond the constructor and has to outlive the relay.
OpenCodeEventRelayService::OpenCodeEventRelayService(QString chatSessionId,
                                                     OpenCodeRuntimeServices::MessageSink publish,
                                                     std::shared_ptr<OpenCodeApiService> api, QString serverSessionId,
                                                     OpenCodeRuntimeServices::ArchiveSink archive, VoiceSink voice,
                                                     Clock &clock)
    : m_chatSessionId(std::move(chatSessionId))
    , m_publish(std::move(publish))
    , m_api(std::move(api))
    , m_serverSessionId(std::move(serverSessionId))
    , m_archive(std::move(archive))
    , m_voice(std::move(voice))
    , m_clock(clock)
{
}

// Closes the stream only. Draining the queued events and ending an active turn need co_await and
// are done by dispose().
OpenCodeEventRelayService::~OpenCodeEventRelayService()
{
    if (m_subscription)
        m_subscription->cancel();
}

// ---- Subscription -----------------------------------------------------------

QCoro::Task<void> OpenCodeEventRelayService::start()
{
    if (m_disposed)
        throw StateError(QStringLiteral("OpenCode event relay is disposed"));
    // A second call returns at once while a subscription exists, even when the first call is still
    // waiting for its first event. Its return therefore does not prove that the server has sent
    // anything.
    if (m_subscription)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    auto subscription = std::make_shared<OpenCodeEventSubscription>();
    // Stored before listen() runs, because listen() may reach the end of the stream and compare
    // against this member.
    m_subscription = subscription;
    const Completer<void> firstEvent;
    // Not awaited: listen() goes on for as long as the stream is open, while start() waits for the
    // first event only. If the stream ends early, listen() fails firstEvent, so start() need not
    // sit out the whole time-out.
    listen(subscription, firstEvent);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> waiting =
            withTimeout(m_clock, kFirstEventTimeout, rd::awaitSettled(firstEvent),
                        QStringLiteral("OpenCode event stream sent no event within 15 s"));
        co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // From here on the sink drops late events, and streamEnded() sees a cancelled subscription and
    // ends no turn.
    subscription->cancel();
    // During the wait dispose() may have cleared the member, or a later start() may have replaced
    // it; only this call's own subscription may be removed.
    if (alive && m_subscription == subscription)
        m_subscription.reset();
    std::rethrow_exception(failure);
}

QCoro::Task<void> OpenCodeEventRelayService::listen(std::shared_ptr<OpenCodeEventSubscription> subscription,
                                                    Completer<void> firstEvent)
{
    const LifetimeToken alive = m_lifetime.token();
    // The lifetime token is tested before any member is touched, because the client can still hold
    // the sink after the relay is gone. Events that arrive after a cancel are dropped here.
    OpenCodeApiService::EventSink sink = [this, alive, subscription, firstEvent](const Json &event) {
        if (alive && !subscription->isCancelled())
            takeEvent(event, firstEvent);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<void> reading = m_api->subscribeEvents(sink, subscription);
        co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        // This reaches start() only when no event has come yet. takeEvent() completes the same
        // completer for every event it gets, so the code relies on the first settling being the
        // one that counts.
        firstEvent.completeError(failure);
        co_await streamFailed(errorMessage(failure));
        if (!alive)
            co_return;
    }
    firstEvent.completeError(
        std::make_exception_ptr(StateError(QStringLiteral("OpenCode event stream disconnected"))));
    // After a failure the turn has been settled by streamFailed(), so this mainly clears the
    // subscription. After a plain end of the body it is the step that fails a turn still running.
    co_await streamEnded(subscription);
}

void OpenCodeEventRelayService::takeEvent(const Json &event, const Completer<void> &firstEvent)
{
    // Done before the event is queued, so start() is released by the arrival of an event and not
    // by the end of its handling.
    firstEvent.complete();
    ++m_eventsReceived;
    const LifetimeToken alive = m_lifetime.token();
    // The lambda is not a coroutine itself. It calls one that takes the event by value, so nothing
    // depends on the captures once the call has returned.
    auto handling = [this, alive, event]() -> QCoro::Task<void> {
        return alive ? handleChained(event) : rd::nothingToDo();
    };
    // Runs when the events before it have been handled; nobody waits here.
    m_events.run(std::move(handling));
}

// The chat line goes out before the turn fails, so whoever waits on the turn resumes after the
// error was handed to the publisher.
QCoro::Task<void> OpenCodeEventRelayService::streamFailed(QString text)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        co_await publishError(text);
    } catch (const std::exception &) {
        // The turn still fails with the stream's text below; the
        // publisher's own failure only loses the chat line.
    }
    if (!alive)
        co_return;
    co_await failTurn(text);
}

QCoro::Task<void> OpenCodeEventRelayService::streamEnded(std::shared_ptr<OpenCodeEventSubscription> subscription)
{
    // Clearing it lets a later start() open a new stream. The comparison protects a newer
    // subscription from the end of an older one.
    if (m_subscription == subscription)
        m_subscription.reset();
    // A subscription cancelled on purpose (a start that timed out, dispose)
    // ends no turn.
    if (m_disposed || subscription->isCancelled() || !turnActive())
        co_return;
    const QString text = QStringLiteral("OpenCode event stream disconnected");
    co_await streamFailed(text);
}

// ---- Turns ------------------------------------------------------------------

Completer<void> OpenCodeEventRelayService::beginTurn(QString commandId)
{
    // One turn at a time: m_turnState and the completer are shared by the event handlers, and a
    // second turn would mix its texts with those of the first.
    if (turnActive())
        throw StateError(QStringLiteral("OpenCode session already has an active turn"));
    m_turn = Completer<void>();
    // An idle wait compares this number with the one it was started under, so a step left over
    // from an earlier turn cannot end the new one.
    ++m_turnNumber;
    m_idleWait.cancel();
    m_turnState = TurnState{};
    // Used as the archive id of the reply. When it is empty after trimming, archivePending() takes
    // the id of the last final message.
    m_turnState.turnId = commandId.trimmed();
    m_completedFinalText.clear();
    return *m_turn;
}

void OpenCodeEventRelayService::cancelTurn()
{
    // Started without waiting. The turn ends as completed, not failed, and held voice results are
    // still spoken before the completer is settled.
    completeTurn();
}

// Queues an empty step and waits for it, so the events queued earlier have been handled on return.
// A handler must not await this from inside the queue, since the empty step would wait for that
// very handler.
QCoro::Task<void> OpenCodeEventRelayService::flush()
{
    auto waiting = [] { return rd::nothingToDo(); };
    QCoro::Task<void> flushed = m_events.run(waiting);
    co_await std::move(flushed);
}

// Hands the text over once; a second call returns an empty string until another turn has ended
// with text.
QString OpenCodeEventRelayService::takeCompletedFinalText()
{
    return std::exchange(m_completedFinalText, QString());
}

// Tells the chat that a file could not be sent while the reply is kept. It publishes only and does
// not end or fail the turn.
QCoro::Task<void> OpenCodeEventRelayService::reportDeliveryError()
{
    co_await publishError(QStringLiteral("文件未能发送，回复已保留。请稍后重试。"));
}

QCoro::Task<void> OpenCodeEventRelayService::dispose()
{
    const LifetimeToken alive = m_lifetime.token();
    // Set first, so that the end of the stream caused by the cancel below is not reported as a
    // disconnect and start() refuses to run again.
    m_disposed = true;
    if (m_subscription) {
        m_subscription->cancel();
        m_subscription.reset();
    }
    // Events already queued may still add final texts; they are handled before the turn is
    // completed, so the archive gets them too.
    co_await flush();
    if (!alive)
        co_return;
    co_await completeTurn();
}

QCoro::Task<void> OpenCodeEventRelayService::turnWentIdle()
{
    // With a final text in hand nothing more is expected and the turn ends at once.
    if (!m_turnState.finalTexts.isEmpty() || !turnActive()) {
        co_await completeTurn();
        co_return;
    }
    // Nothing was said: the server may be about to report why. The turn
    // ends as completed only when no error follows within the wait.
    if (m_idleWait.isActive())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    // Both the timer and the step it queues can run late, so the turn is identified by number.
    // Example: a wait begun in turn 3 does nothing once turn 4 has started.
    const quint64 turn = m_turnNumber;
    m_idleWait = m_clock.singleShot(kIdleErrorWait, [this, alive, turn] {
        if (!alive)
            return;
        auto ending = [this, alive, turn]() -> QCoro::Task<void> {
            return alive && turn == m_turnNumber && turnActive() ? completeTurn() : rd::nothingToDo();
        };
        // After every event that arrived before the wait ran out.
        m_events.run(std::move(ending));
    });
}

QCoro::Task<void> OpenCodeEventRelayService::completeTurn()
{
    const LifetimeToken alive = m_lifetime.token();
    m_idleWait.cancel();
    // Comes before the completer is settled, so takeCompletedFinalText() has its text when the
    // waiting caller resumes.
    co_await archivePending();
    if (!alive)
        co_return;
    m_turnState.activity = false;
    // Taken out of the state before the first await, so another completeTurn() running meanwhile
    // finds nothing to speak a second time.
    const auto held = std::exchange(m_turnState.heldVoice, {});
    for (const auto &entry : held) {
        if (!m_voice)
            break;
        try {
            QCoro::Task<void> speaking = m_voice(entry.second);
            co_await std::move(speaking);
        } catch (const std::exception &) {
            // One output the host could not deliver does not hold back the
            // next, nor the turn's completion.
        }
        if (!alive)
            co_return;
    }
    // Last of all: settling the completer lets the caller begin the next turn, which replaces
    // m_turnState.
    if (turnActive())
        m_turn->complete();
}

// Gathers the deltas of each part in order of first appearance: "Hel" and "lo" under one key
// become a single entry "Hello". The entries are needed only if the turn is stopped before a final
// text arrives.
void OpenCodeEventRelayService::noteStreamed(const QString &key, const QString &text)
{
    if (text.isEmpty())
        return;
    for (auto &[partKey, written] : m_turnState.streamed) {
        if (partKey == key) {
            written += text;
            return;
        }
    }
    m_turnState.streamed.append({key, text});
}

void OpenCodeEventRelayService::endStreamed(const QString &key)
{
    // The final text has replaced these deltas. An entry left here would be added to the reply
    // again by stopTurn().
    m_turnState.streamed.removeIf([&](const auto &entry) { return entry.first == key; });
}

// Keeps what the server had written when it was stopped: parts with deltas but no final text
// become final texts, then the turn completes normally. Texts already present are skipped. The
// added texts are archived but not published again, as the chat received their deltas.
QCoro::Task<void> OpenCodeEventRelayService::stopTurn()
{
    for (const auto &[key, written] : std::exchange(m_turnState.streamed, {})) {
        const QString trimmed = written.trimmed();
        if (!trimmed.isEmpty() && !m_turnState.finalTexts.contains(trimmed))
            m_turnState.finalTexts.append(trimmed);
    }
    co_await completeTurn();
}

QCoro::Task<void> OpenCodeEventRelayService::failTurn(QString text)
{
    const LifetimeToken alive = m_lifetime.token();
    m_idleWait.cancel();
    // Texts finished before the failure are still archived and remain available to
    // takeCompletedFinalText().
    co_await archivePending();
    if (!alive)
        co_return;
    m_turnState.activity = false;
    // Spoken results of a failed turn would announce a success.
    m_turnState.heldVoice.clear();
    // The waiting caller gets a StateError with this text. If the turn was already settled,
    // nothing happens, so a second failure does not overwrite the first outcome.
    if (turnActive())
        m_turn->completeError(std::make_exception_ptr(StateError(text)));
}

QCoro::Task<void> OpenCodeEventRelayService::archivePending()
{
    // Runs once per turn, whether completion or failure gets here first. The flag is set before
    // any await and goes back only when beginTurn() makes a new state; without it a second call
    // would replace the joined text with an empty one.
    if (m_turnState.archived)
        co_return;
    m_turnState.archived = true;
    QStringList texts;
    for (const QString &text : std::exchange(m_turnState.finalTexts, {})) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            texts.append(trimmed);
    }
    // The texts "A" and "B" are joined with a blank line between them. This is set before the
    // checks below, so the caller gets the reply even when nothing is archived.
    m_completedFinalText = texts.join(QStringLiteral("\n\n"));
    if (m_completedFinalText.isEmpty() || !m_archive)
        co_return;
    const QString turnId = m_turnState.turnId.isEmpty() ? m_turnState.lastMessageId : m_turnState.turnId;
    if (turnId.isEmpty())
        co_return;
    const ReplyArchiveEntry entry{m_chatSessionId, turnId, m_completedFinalText, m_clock.now().toUtc()};
    try {
        QCoro::Task<std::optional<ReplyArchiveRecord>> archiving = m_archive(entry);
        co_await std::move(archiving);
    } catch (const std::exception &) {
        // The archive is a local copy; the reply itself still reaches the
        // cloud through the host's turn finalization.
    }
}

// ---- Events -----------------------------------------------------------------

QCoro::Task<void> OpenCodeEventRelayService::handleChained(Json event)
{
    const LifetimeToken alive = m_lifetime.token();
    QString failure;
    bool failed = false;
    // One failing event must not break the chain for those after it. The failure is kept in
    // variables because co_await is not allowed inside a catch handler; the turn is then failed
    // below.
    try {
        co_await handleEvent(std::move(event));
    } catch (const std::exception &error) {
        failed = true;
        failure = errorMessage(error);
    }
    if (!alive || !failed)
        co_return;
    co_await failTurn(failure);
}

QCoro::Task<void> OpenCodeEventRelayService::handleEvent(Json event)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString type = rd::textAt(event, "type");
    if (type == u"server.connected")
        co_return;
    const Json properties = rd::objectAt(event, "properties");
    const QString eventSession = rd::textAt(properties, "sessionID");
    // The stream can carry events of other sessions, and these are dropped. An event without a
    // session id is let through, and handlePart() checks the part's own id.
    if (!eventSession.isEmpty() && eventSession != m_serverSessionId)
        co_return;
    const QString eventId = rd::textAt(event, "id");
    // Falls back from the assistant message to the session, so messages can still be grouped when
    // an event names no message.
    const QString messageId = rd::firstText({rd::textAt(properties, "assistantMessageID"),
                                             rd::textAt(properties, "messageID"), eventSession, m_serverSessionId});
    const QString streamId = messageId.isEmpty() ? QStringLiteral("opencode_") + m_serverSessionId : messageId;
    Json base = Json::object();
    base["opencode_event_id"] = eventId.toStdString();
    base["opencode_event_type"] = type.toStdString();
    base["opencode_project_path"] = m_api->directory().toStdString();

    if (type == u"session.status") {
        const Json status = rd::objectAt(properties, "status");
        const QString statusType = rd::textAt(status, "type").toLower();
        if (statusType == u"idle") {
            // An idle report before any activity belongs to the time before this turn's work;
            // acting on it would end the turn before it began.
            if (m_turnState.activity)
                co_await turnWentIdle();
            co_return;
        }
        // Any status other than idle counts as work, so the next idle may end the turn.
        m_turnState.activity = true;
        if (statusType == u"retry")
            co_await handleRetry(status, messageId, base);
        co_return;
    }
    if (type == u"session.idle") {
        if (m_turnState.activity)
            co_await turnWentIdle();
        co_return;
    }
    const bool failure = type == u"session.error" || type == u"session.next.step.failed";
    if (failure && rd::isAbort(json::member(properties, "error"))) {
        // A stop, not a failure, whichever of the two tells it: the turn
        // ends with what it had written.
        co_await stopTurn();
        co_return;
    }
    // The error is published first and then settles the turn. An event without an error publishes
    // nothing, as its text is empty, but still fails the turn.
    if (failure) {
        const QString text = rd::errorDescription(json::member(properties, "error"));
        co_await publishError(text);
        if (!alive)
            co_return;
        co_await failTurn(text.trimmed());
        co_return;
    }

    struct Action {
        const char *type;
        const char *fallbackStatus; // tool events only
        const char *eventType;
        const char *stage;
    };
    // The fallback status is used when the event's state names none, so a "called" event still
    // reads "<tool> running".
    static constexpr Action kActions[] = {
        {"session.next.tool.called", "running", "tool_call", "tool_called"},
        {"session.next.tool.progress", "running", "tool_progress", "tool_progress"},
        {"session.next.tool.success", "completed", "tool_result", "tool_success"},
        {"session.next.tool.failed", "failed", "tool_result", "tool_failed"},
    };

    if (type == u"message.part.updated") {
        m_turnState.activity = true;
        co_await handlePart(properties, base);
    } else if (type == u"session.next.text.delta" || type == u"message.part.delta") {
        m_turnState.activity = true;
        const bool isPartDelta = type == u"message.part.delta";
        // Part deltas can concern other fields; only those of "text" belong in the visible reply.
        if (isPartDelta && rd::textAt(properties, "field") != u"text")
            co_return;
        StreamShape shape;
        shape.text = rd::textAt(properties, "delta");
        shape.eventType = QStringLiteral("agent_delta");
        shape.metadata = base;
        shape.messageId = messageId;
        shape.partKey = rd::textAt(properties, isPartDelta ? "partID" : "textID");
        shape.stage = QStringLiteral("text");
        shape.streamId = streamId;
        // The key must be the one endStreamed() gets when the part ends: the part's id, or the
        // message id without one. Otherwise the finished text would be counted twice after a stop.
        noteStreamed(shape.partKey.isEmpty() ? messageId : shape.partKey, shape.text);
        co_await publishStream(std::move(shape));
    } else if (type == u"session.next.text.ended") {
        m_turnState.activity = true;
        endStreamed(rd::firstText({rd::textAt(properties, "textID"), messageId}));
        co_await publishFinal(rd::textAt(properties, "text"), messageId);
    } else if (type == u"session.next.step.started") {
        m_turnState.activity = true;
        co_await publishAction(QStringLiteral("step started"), QStringLiteral("agent_delta"), base, messageId,
                               QStringLiteral("step_started"), QString());
    } else if (type == u"session.next.step.ended") {
        m_turnState.activity = true;
        co_await publishAction(rd::stepEndedText(properties), QStringLiteral("agent_delta"), base, messageId,
                               QStringLiteral("step_ended"), QString());
    } else {
        for (const Action &action : kActions) {
            if (type != QLatin1String(action.type))
                continue;
            m_turnState.activity = true;
            co_await publishAction(rd::toolEventText(properties, QLatin1String(action.fallbackStatus)),
                                   QLatin1String(action.eventType), base, messageId, QLatin1String(action.stage),
                                   QString());
            co_return;
        }
    }
}

QCoro::Task<void> OpenCodeEventRelayService::handlePart(Json properties, Json base)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json part = rd::objectAt(properties, "part");
    if (part.empty())
        co_return;
    const QString partSession = rd::textAt(part, "sessionID");
    if (!partSession.isEmpty() && partSession != m_serverSessionId)
        co_return;
    const QString partType = rd::textAt(part, "type");
    const QString messageId = rd::firstText({rd::textAt(part, "messageID"), rd::textAt(properties, "messageID")});
    const QString partId = rd::textAt(part, "id");
    Json metadata = base;
    metadata["opencode_part_id"] = partId.toStdString();
    metadata["opencode_part_type"] = partType.toStdString();
    const QString tool = rd::textAt(part, "tool");
    if (!tool.isEmpty())
        metadata["tool"] = tool.toStdString();
    const QString callId = rd::textAt(part, "callID");
    if (!callId.isEmpty())
        metadata["call_id"] = callId.toStdString();

    if (partType == u"tool") {
        const Json state = rd::objectAt(part, "state");
        const QString status = rd::textAt(state, "status");
        // Collects the ids of files queued for sending during this turn. The same part can be
        // updated several times, so a known id is not added again; an id is also left out unless
        // "queued" is true and it matches the pattern.
        if (turnActive() && tool == u"kelvra_send_file" && status == u"completed") {
            const Json stateMetadata = rd::objectAt(state, "metadata");
            const QString outboxId = rd::textAt(stateMetadata, "outboxId");
            static const QRegularExpression kOutboxId(QStringLiteral("^[A-Za-z0-9_-]+$"));
            if (json::boolean(stateMetadata, "queued") == true && kOutboxId.match(outboxId).hasMatch() &&
                !m_turnState.outboxIds.contains(outboxId))
                m_turnState.outboxIds.append(outboxId);
        }
        // Comes before the tool's chat line, and may wait for speech to be delivered, so the token
        // is checked afterwards.
        co_await handleVoice(part, state, messageId);
        if (!alive)
            co_return;
        const QString text = rd::toolPartText(part, state, QString());
        if (text.isEmpty())
            co_return;
        const rd::ToolStage stage = rd::toolStageOf(status);
        co_await publishAction(text, QLatin1String(stage.eventType), metadata, messageId,
                               QLatin1String(stage.stage), partId);
        co_return;
    }
    if (partType != u"text" && partType != u"reasoning")
        co_return;
    const QString text = rd::textAt(part, "text").trimmed();
    // An unfinished part is shown by its deltas; only its end is final.
    if (text.isEmpty() || !rd::objectAt(part, "time").contains("end"))
        co_return;
    if (partType == u"text") {
        endStreamed(partId.isEmpty() ? messageId : partId);
        co_await publishFinal(text, messageId);
    }
    else
        co_await publishAction(text, QStringLiteral("agent_delta"), metadata, messageId, QStringLiteral("reasoning"),
                               partId);
}

// Passes on a speak call only when it is completed and accepted, has a text and a call id, and has
// one of three purposes. Questions and errors are spoken at once; results are held until
// completeTurn(), and failTurn() drops them.
QCoro::Task<void> OpenCodeEventRelayService::handleVoice(Json part, Json state, QString messageId)
{
    if (rd::textAt(part, "tool") != u"kelvra_speak" || rd::textAt(state, "status").toLower() != u"completed")
        co_return;
    const Json metadata = rd::objectAt(state, "metadata");
    if (json::boolean(metadata, "accepted") != true)
        co_return;
    OpenCodeVoiceToolOutput output;
    output.sessionId = m_chatSessionId;
    output.speechText = rd::textAt(metadata, "speechText").trimmed();
    output.purpose = rd::textAt(metadata, "purpose").trimmed().toLower();
    output.callId = rd::firstText({rd::textAt(part, "callID"), rd::textAt(state, "callID")});
    if (output.speechText.isEmpty() || output.callId.isEmpty())
        co_return;
    if (output.purpose != u"question" && output.purpose != u"result" && output.purpose != u"error")
        co_return;
    const QString key = m_serverSessionId + u'|' + messageId + u'|' + output.callId;
    // Updates can repeat a completed call. The key of session, message and call id lets each one
    // speak once per turn, and it is stored before the await.
    if (m_turnState.voiceKeys.contains(key))
        co_return;
    m_turnState.voiceKeys.insert(key);
    if (output.purpose == u"result") {
        m_turnState.heldVoice.append({key, output});
        co_return;
    }
    if (!m_voice)
        co_return;
    QCoro::Task<void> speaking = m_voice(output);
    // A failure here passes up to handleChained() and fails the turn, unlike one from a held
    // result in completeTurn().
    co_await std::move(speaking);
}

QCoro::Task<void> OpenCodeEventRelayService::handleRetry(Json status, QString messageId, Json base)
{
    if (!turnActive())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    bool whole = false;
    qint64 attempt = rd::textAt(status, "attempt").toLongLong(&whole);
    // An absent or unreadable attempt counts as the first, so it leads to a retry notice and not
    // to giving up, provided the limit is above 1.
    if (!whole)
        attempt = 1;
    const QString message = rd::textAt(status, "message");
    // Below the limit the turn stays active and only a status line is shown. From the limit on,
    // the error is published, the turn fails and the server is told to stop.
    if (attempt < kRetryLimit) {
        QString text = QStringLiteral("API 请求失败，正在重试（第 ") + QString::number(attempt) + QStringLiteral(" 次）");
        if (!message.isEmpty())
            text += QStringLiteral("：") + message;
        Json metadata = base;
        metadata["retry_attempt"] = attempt;
        const Json *next = json::member(status, "next");
        // An absent time is written as JSON null, so the key is present in every retry notice.
        metadata["next_retry_at"] = next ? *next : Json();
        co_await publishAction(text, QStringLiteral("status"), metadata, messageId, QStringLiteral("retry"),
                               QString());
        co_return;
    }
    QString text = QStringLiteral("API 请求连续失败，已停止重试。请稍后重试。");
    if (!message.isEmpty())
        text += QStringLiteral("（") + message + QStringLiteral("）");
    co_await publishError(text);
    if (!alive)
        co_return;
    co_await failTurn(text);
    if (!alive)
        co_return;
    // Sent after the turn has failed: the abort error the server may report in return would
    // otherwise settle the turn as completed through stopTurn().
    rd::abortWithoutWaiting(m_api, m_serverSessionId);
}

// ---- Messages ---------------------------------------------------------------

QCoro::Task<void> OpenCodeEventRelayService::publishStream(StreamShape shape)
{
    // Checked for emptiness but not trimmed, because spaces and line breaks inside deltas are part
    // of the text. Returning before the counter moves keeps empty deltas from using up numbers.
    if (shape.text.isEmpty())
        co_return;
    // One counter serves all streams and the errors of this relay, so numbers rise but can have
    // gaps within a stream. Session "s1", stream "m1" and number 4 give the id "opencode_s1_m1_4".
    const qint64 n = m_counter++;
    const QString id =
        QStringLiteral("opencode_") + m_serverSessionId + u'_' + shape.streamId + u'_' + QString::number(n);
    PushMessage message;
    message.id = id;
    message.sessionId = m_chatSessionId;
    message.conversationId = shape.messageId;
    message.content = shape.text;
    message.msgType = QStringLiteral("stream");
    message.eventType = shape.eventType;
    message.renderTarget = shape.renderTarget.isEmpty() ? QStringLiteral("chat") : shape.renderTarget;
    message.commandName = shape.commandName;
    message.chunkIndex = n;
    message.isFinal = shape.final;
    message.createdAt = m_clock.now().toUtc();
    message.streamId = shape.streamId;
    message.opencodeSessionId = m_serverSessionId;
    message.opencodeMessageId = shape.messageId;
    message.partId = shape.partKey;
    message.stage = shape.stage;
    message.delta = shape.text;
    Json metadata = shape.metadata.is_object() ? shape.metadata : Json::object();
    metadata["client_event_id"] = id.toStdString();
    // This is the server's message id, not the command id that beginTurn() received.
    metadata["turn_id"] = shape.messageId.toStdString();
    metadata["turn_seq"] = n;
    message.metadata = JsonObject(std::move(metadata));
    co_await publish(std::move(message));
}

QCoro::Task<void> OpenCodeEventRelayService::publishAction(QString text, QString eventType, Json metadata,
                                                           QString messageId, QString stage, QString partId)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    // Updates of one part at one stage share a stream id, such as
    // "opencode_action_m1_tool_running_p1"; without a part id the event id keeps actions apart. It
    // must be read before the metadata is moved into the shape below.
    const QString suffix = rd::firstText(
        {partId, rd::textAt(metadata, "opencode_event_id"), stage + u'_' + QString::number(m_counter + 1)});
    StreamShape shape;
    shape.text = trimmed;
    shape.eventType = eventType;
    shape.metadata = std::move(metadata);
    shape.messageId = messageId;
    shape.partKey = partId;
    shape.stage = stage;
    shape.streamId = QStringLiteral("opencode_action_") + messageId + u'_' + stage + u'_' + suffix;
    shape.commandName = QStringLiteral("opencode.action");
    // An action is a complete text and not a piece of one, so it is marked final although it takes
    // the path of the deltas.
    shape.final = true;
    shape.renderTarget = eventType == u"status" ? QStringLiteral("activity") : QStringLiteral("chat");
    co_await publishStream(std::move(shape));
}

QCoro::Task<void> OpenCodeEventRelayService::publishFinal(QString text, QString messageId)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    const QString key = messageId.trimmed() + u'|' + trimmed;
    // The end of a text can be told by both "session.next.text.ended" and "message.part.updated";
    // the same text of the same message is published and archived once per turn.
    if (m_turnState.finalKeys.contains(key))
        co_return;
    m_turnState.finalKeys.insert(key);
    // Recorded before publishing, so the text reaches the archive even when the publisher fails.
    // It also lets the next idle end the turn without the wait.
    m_turnState.finalTexts.append(trimmed);
    if (!messageId.trimmed().isEmpty())
        m_turnState.lastMessageId = messageId.trimmed();
    const QString digest = sha256Hex(trimmed.toUtf8());
    // Built from the content and not from the counter: the same text of the same message gets the
    // same id each time. The first 20 hex digits of the digest are used here, the full digest goes
    // into the metadata.
    const QString id = QStringLiteral("opencode_final_") + messageId + u'_' + digest.left(20);
    PushMessage message;
    message.id = id;
    message.sessionId = m_chatSessionId;
    message.conversationId = messageId;
    message.content = trimmed;
    message.msgType = QStringLiteral("text");
    message.eventType = QStringLiteral("chat");
    message.renderTarget = QStringLiteral("chat");
    message.commandName = QStringLiteral("opencode");
    // A final text is no chunk of a stream, so it takes no number; "turn_seq" below reads the
    // counter without moving it.
    message.chunkIndex = -1;
    message.isFinal = true;
    message.createdAt = m_clock.now().toUtc();
    message.opencodeSessionId = m_serverSessionId;
    message.opencodeMessageId = messageId;
    message.stage = QStringLiteral("final");
    Json metadata = Json::object();
    metadata["source"] = "opencode";
    metadata["client_event_id"] = id.toStdString();
    metadata["turn_id"] = messageId.toStdString();
    metadata["turn_seq"] = m_counter;
    metadata["final_snapshot"] = true;
    metadata["final_content_sha256"] = digest.toStdString();
    message.metadata = JsonObject(std::move(metadata));
    co_await publish(std::move(message));
}

QCoro::Task<void> OpenCodeEventRelayService::publishError(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    // Each error gets its own message id from the shared counter, while the stream id below stays
    // the same for the whole session.
    const qint64 n = m_counter++;
    const QString id = QStringLiteral("opencode_error_") + m_serverSessionId + u'_' + QString::number(n);
    PushMessage message;
    message.id = id;
    message.sessionId = m_chatSessionId;
    message.conversationId = m_serverSessionId;
    message.content = trimmed;
    message.msgType = QStringLiteral("stream_error");
    message.eventType = QStringLiteral("status");
    message.renderTarget = QStringLiteral("activity");
    message.chunkIndex = -1;
    message.isFinal = true;
    message.createdAt = m_clock.now().toUtc();
    message.streamId = QStringLiteral("opencode_error_") + m_serverSessionId;
    message.opencodeSessionId = m_serverSessionId;
    Json metadata = Json::object();
    metadata["source"] = "opencode";
    metadata["client_event_id"] = id.toStdString();
    message.metadata = JsonObject(std::move(metadata));
    co_await publish(std::move(message));
}

QCoro::Task<void> OpenCodeEventRelayService::publish(PushMessage message)
{
    // The publish methods all end here. Without a publisher the message is dropped silently; a
    // publisher's failure goes on to the caller, which for most events means that the turn fails.
    if (!m_publish)
        co_return;
    QCoro::Task<void> publishing = m_publish(std::move(message));
    co_await std::move(publishing);
}
