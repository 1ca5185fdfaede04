/*
 * Checks how one app-server notification is turned into effects: events for the session, proposed
 * changes to the turn table, and work left to the adapter. The fixture fills a table with a
 * finished and a running turn. Each table-driven row then translates one notification against it
 * and compares three short text renderings of the result. Translating does not itself update the
 * table: the changes come back in the effects and count only once they are applied, which the last
 * test does between translations.
 */
#include "agent_kernel/codex/codex_notification_translation.h"

#include "core/date_time.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// The item id at the end of an agent-message key.
QString itemOfKey(const QString &key)
{
    // A key joins thread, turn and item with NUL characters, so the item is everything from field
    // 2 on: "th-1", "tu-2", "m2" gives "m2". An empty item id gives an empty string.
    return key.section(QChar(0), 2);
}

// "kind turn item status [text] phase=..." per event, "; " between them.
std::string eventsOf(const CodexNotificationEffects &effects)
{
    QStringList events;
    for (const KernelEvent &event : effects.events) {
        QStringList fields{enumName(event.kind), event.turnId, event.itemId, event.status};
        // Dropping empty fields keeps a single space between the others. An event without an item
        // id therefore reads "agentMessage tu-1 completed [A]".
        fields.removeAll(QString());
        QString line = fields.join(QLatin1Char(' ')) + QStringLiteral(" [") + event.text + QLatin1Char(']');
        // The lookup gives a null pointer when the event has no phase, and then no suffix is
        // written. A row without "phase=" thus also asserts that the phase is absent.
        if (const Json *phase = event.data.value("phase"))
            line += QStringLiteral(" phase=") + QString::fromStdString(phase->get<std::string>());
        events.push_back(line);
    }
    return events.join(QStringLiteral("; ")).toStdString();
}

// Renders only the changes that are set, in a fixed order that the rows' expected strings have to
// follow. An empty result means the notification leaves the table as it is.
std::string changesOf(const CodexTurnTableChanges &changes)
{
    QStringList parts;
    if (!changes.activity.isEmpty())
        parts.push_back(QStringLiteral("activity"));
    if (changes.capacityError)
        parts.push_back(QStringLiteral("capacity error"));
    if (!changes.reportedAgentMessage.isEmpty())
        parts.push_back(QStringLiteral("reported ") + itemOfKey(changes.reportedAgentMessage));
    if (changes.rememberedPhase)
        parts.push_back(QStringLiteral("phase %1=%2").arg(itemOfKey(changes.rememberedPhase->first),
                                                          changes.rememberedPhase->second));
    // The test is on the whole key, not on its item part. A key with an empty item id still holds
    // the thread, the turn and the separators, so it is listed, and trimming turns "forget " into
    // "forget".
    if (!changes.forgottenPhase.isEmpty())
        parts.push_back(QString(QStringLiteral("forget ") + itemOfKey(changes.forgottenPhase)).trimmed());
    return parts.join(QStringLiteral(", ")).toStdString();
}

// What the adapter does itself afterwards.
std::string followUpOf(const CodexNotificationEffects &effects)
{
    // These parts have no event of their own in the rows. For a closed thread the session id is
    // printed, which shows that the thread was resolved to its session.
    QStringList parts;
    if (effects.accountEvent)
        parts.push_back(QStringLiteral("account ") + effects.accountEvent->method + QLatin1Char(' ')
                        + effects.accountEvent->authMode);
    if (effects.threadStatus)
        parts.push_back(QStringLiteral("status ") + json::text(effects.threadStatus->json(), "type"));
    if (effects.threadClosed)
        parts.push_back(QStringLiteral("closed ") + effects.sessionId);
    if (effects.turnCompleted)
        parts.push_back(QStringLiteral("completion"));
    return parts.join(QStringLiteral(", ")).toStdString();
}

// Session "session-1" on thread "th-1": its finished logical turn "tu-0"
// reported message "m0"; its running logical turn "tu-1" went on after a
// capacity failure as physical turn "tu-2", which has reported message "m3"
// and keeps the phase of message "m2".
class CodexNotificationTranslationTest : public ::testing::Test {
protected:
    // The order matters: the thread is bound before any turn, and each logical turn is begun
    // before a physical turn is accepted for it. Accepting "tu-2" for the same logical turn as
    // "tu-1" is what makes later events for "tu-2" carry "tu-1".
    CodexNotificationTranslationTest()
    {
        // A fixed time keeps the table's contents independent of the clock.
        const DateTime now = DateTime::fromMicrosecondsSinceEpoch(0, true);
        const QString thread = QStringLiteral("th-1");
        table.bindThread(thread, QStringLiteral("session-1"));

        const CodexLogicalTurn finished = logicalTurn();
        table.beginLogicalTurn(finished);
        table.acceptPhysicalTurn(finished, QStringLiteral("tu-0"), now);
        table.reportAgentMessage(thread, QStringLiteral("tu-0"), key("tu-0", "m0"));
        // Completing this turn is what makes the rows on "tu-0" late ones, whose items and errors
        // are dropped.
        table.completeLogicalTurn(finished, {QStringLiteral("completed"), QString(), KernelFailureKind::none});

        const CodexLogicalTurn running = logicalTurn();
        table.beginLogicalTurn(running);
        table.acceptPhysicalTurn(running, QStringLiteral("tu-1"), now);
        table.acceptPhysicalTurn(running, QStringLiteral("tu-2"), now);
        table.reportAgentMessage(thread, QStringLiteral("tu-2"), key("tu-2", "m3"));
        table.rememberAgentMessagePhase(key("tu-2", "m2"), QStringLiteral("commentary"));
    }

    // Every call makes a new state object. The two turns have the same session and thread, so they
    // are told apart by object, and their turn ids come in only through acceptPhysicalTurn.
    static CodexLogicalTurn logicalTurn()
    {
        auto logical = std::make_shared<CodexLogicalTurnState>();
        logical->sessionId = QStringLiteral("session-1");
        logical->threadId = QStringLiteral("th-1");
        return logical;
    }

    static QString key(const char *turnId, const char *itemId)
    {
        return CodexTurnTable::agentMessageKey(QStringLiteral("th-1"), QString::fromLatin1(turnId),
                                               QString::fromLatin1(itemId));
    }

    CodexTurnTable table;
};

// One row: the notification's JSON and the exact renderings by eventsOf, changesOf and followUpOf.
// An empty string is an assertion too: nothing of that sort may be produced.
struct NotificationCase {
    const char *notification;
    const char *events;
    const char *changes;
    const char *followUp;
};

// googletest builds a new fixture for each row, so every row starts from the same table and no row
// depends on another.
class CodexNotificationTranslationRows : public CodexNotificationTranslationTest,
                                         public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(CodexNotificationTranslationRows, GiveTheEventsTheTableChangesAndWhatFollows)
{
    const NotificationCase &row = GetParam();
    SCOPED_TRACE(row.notification);
    const Json notification = jsonFixture(row.notification);
    // A notification without "params" is translated as if it had an empty object. The returned
    // changes are compared but not applied here.
    const CodexNotificationEffects effects = codex_translation::notificationEffects(
        json::text(notification, "method"), JsonObject(notification.value("params", Json::object())), table);

    EXPECT_EQ(eventsOf(effects), row.events);
    EXPECT_EQ(changesOf(effects.changes), row.changes);
    EXPECT_EQ(followUpOf(effects), row.followUp);
    // Holds for rows with events only; for the others the loop does not run.
    for (const KernelEvent &event : effects.events) {
        EXPECT_EQ(event.sessionId, QStringLiteral("session-1"));
        EXPECT_EQ(event.threadId, QStringLiteral("th-1"));
    }
}

// A few rules are visible only in the strings. A delta keeps its blanks (" Hel"), while a
// completed message is trimmed (" Hi " gives "Hi"). The phase "Commentary" comes out in lower
// case, and the delta for "m2" names none, so the remembered one is used. A capacity error gives
// no event, only a table change, whereas an error to be retried is shown as "retrying". The
// account notification has no thread and so marks no activity.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexNotificationTranslationRows,
    ::testing::Values(
        // Events of a retry's physical turn carry the logical turn's id.
        NotificationCase{R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-2","itemId":"m1","delta":" Hel","phase":"Commentary"}})",
                         "agentDelta tu-1 m1 [ Hel] phase=commentary", "activity", ""},
        NotificationCase{R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-2","itemId":"m2","delta":"x"}})",
                         "agentDelta tu-1 m2 [x] phase=commentary", "activity", ""},
        NotificationCase{R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-2","item":{"type":"agentMessage","id":"m4","phase":"Commentary"}}})",
                         "", "activity, phase m4=commentary", ""},
        NotificationCase{R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-2","item":{"type":"agentMessage","id":"m2","text":" Hi "}}})",
                         "agentMessage tu-1 m2 completed [Hi] phase=commentary", "activity, reported m2, forget m2", ""},
        // A message reported once is not reported again.
        NotificationCase{R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-2","item":{"type":"agentMessage","id":"m3","text":"Hi"}}})",
                         "", "activity", ""},
        // Without an id the message cannot be told from another.
        NotificationCase{R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-2","item":{"type":"agentMessage","text":"A"}}})",
                         "agentMessage tu-1 completed [A]", "activity, forget", ""},
        NotificationCase{R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-2","error":{"message":"Selected model is at capacity. Please try a different model."}}})",
                         "", "activity, capacity error", ""},
        NotificationCase{R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-2","willRetry":true,"error":{"message":"Reconnecting"}}})",
                         "error tu-1 retrying [Reconnecting]", "activity", ""},
        // Items and errors of a finished turn change nothing at all.
        NotificationCase{R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-0","item":{"type":"agentMessage","id":"m9","text":"late"}}})",
                         "", "", ""},
        NotificationCase{R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-0","error":{"message":"Selected model is at capacity. Please try a different model."}}})",
                         "", "", ""},
        // Other notifications of a finished turn still count.
        NotificationCase{R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-0","status":"completed"}}})",
                         "", "activity", "completion"},
        NotificationCase{R"({"method":"thread/status/changed","params":{"threadId":"th-1","status":{"type":"idle"}}})",
                         "", "activity", "status idle"},
        NotificationCase{R"({"method":"thread/closed","params":{"threadId":"th-1"}})", "", "activity",
                         "closed session-1"},
        NotificationCase{R"({"method":"turn/plan/updated","params":{"threadId":"th-1","turnId":"tu-2","plan":[{"status":"completed","step":"Read"},{"step":"Write"}]}})",
                         "planDelta tu-1 turn-plan snapshot [[completed] Read\nWrite]", "activity", ""},
        NotificationCase{R"({"method":"account/updated","params":{"authMode":"chatgpt","planType":"plus"}})", "", "",
                         "account account/updated chatgpt"},
        // A thread no session is bound to: nothing reaches a session.
        NotificationCase{R"({"method":"item/completed","params":{"threadId":"th-x","turnId":"tu-x","item":{"type":"agentMessage","id":"m1","text":"stray"}}})",
                         "", "activity, forget m1", ""}));

TEST_F(CodexNotificationTranslationTest, AppliedChangesDecideTheNextTranslation)
{
    // The lambda reads the member table anew at each call, so the same notification can be
    // translated before and after a change is applied.
    const auto completedMessage = [this] {
        return codex_translation::notificationEffects(
            QStringLiteral("item/completed"),
            JsonObject(jsonFixture(
                R"({"threadId":"th-1","turnId":"tu-2","item":{"type":"agentMessage","id":"m7","text":"Done"}})")),
            table);
    };
    const DateTime now = DateTime::fromMicrosecondsSinceEpoch(0, true);
    const CodexNotificationEffects first = completedMessage();
    ASSERT_EQ(first.events.size(), 1u);
    // Applying records "m7" as reported. Without this step the second translation would meet the
    // same table as the first and give the event again.
    table.apply(first.changes, now);
    // The replay by reconcile of the same message is dropped.
    EXPECT_TRUE(completedMessage().events.empty());

    const CodexNotificationEffects capacity = codex_translation::notificationEffects(
        QStringLiteral("error"),
        JsonObject(jsonFixture(
            R"({"threadId":"th-1","turnId":"tu-2","error":{"message":"Selected model is at capacity. Please try a different model."}})")),
        table);
    // Applying keeps the error's text for the turn until its completion arrives.
    table.apply(capacity.changes, now);
    // The kept error makes a completion without one a capacity failure.
    const CodexTurnCompletion completion = table.receiveCompletion(
        JsonObject(jsonFixture(R"({"threadId":"th-1","turn":{"id":"tu-2","status":"failed"}})")));
    // The completion says only "failed" and carries no error, so both the kind and the text must
    // come from the notification applied before it.
    EXPECT_EQ(completion.kind, CodexTurnCompletion::Kind::capacity);
    EXPECT_EQ(completion.errorText, QStringLiteral("Selected model is at capacity. Please try a different model."));
}

} // namespace
