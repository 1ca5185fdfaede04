#include "main/account_context.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/sqlite_connection_pool.h"
#include "providers/chat/message_provider.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "devcloud/fake_account_sync_server.h"
#include "support/fake_session_link.h"
#include "support/sync_event_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr const char *kContextAccount = "ann@example.com";

// Seals through the real cipher once the gate (when given) has opened, and
// notes the sealed text's start where the test reads the order of events.
QCoro::Task<QString> sealAfter(std::optional<Completer<void>> gate, LocalCacheCipher::Encryptor encrypt,
                               QStringList *events, QString text)
{
    if (gate)
        co_await *gate;
    QString sealed = co_await encrypt(text);
    events->append(QStringLiteral("sealed ") + text.left(12));
    co_return sealed;
}

// An account's context over the account stack, its API client signed in to
// the fake account-sync server, its sessions' links fakes. Seals of texts
// the test names wait for a gate, and every seal and every service's end is
// noted in one list, in order.
class AccountContextTest : public ::testing::Test, public AccountStack {
protected:
    AccountContextTest()
        : log(clock, EnvironmentMap{}, supportRoot.filePath(QStringLiteral("logs")))
        , api(cloud.url(), QString(),
              ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token-1")); },
                                .accountIdProvider =
                                    [] { return std::optional<QString>(QString::fromLatin1(kContextAccount)); },
                                .clock = &clock})
    {
    }

    AccountContextServices services()
    {
        AccountContextServices made{api, clock, preferences, snapshots, devices, log, archives, replyRules};
        made.encrypt = [this, encrypt = cipher.encryptor()](QString text) {
            const bool held = std::any_of(gated.begin(), gated.end(),
                                          [&text](const QString &start) { return text.startsWith(start); });
            return sealAfter(held ? std::optional<Completer<void>>(gate) : std::nullopt, encrypt, &events,
                             std::move(text));
        };
        made.decrypt = cipher.decryptor();
        made.applicationSupportRoot = supportRoot.path();
        made.sessionLink = [](const QString &) { return std::make_unique<FakeSessionLink>(); };
        made.serviceStopped = [this](const QString &name) { events.append(QStringLiteral("stopped ") + name); };
        return made;
    }

    // An assistant reply of session s1 for the next pull.
    void queueReply(qint64 seq, const QString &text)
    {
        Json payload = Json::object();
        payload["session_id"] = "s1";
        payload["sender"] = "assistant";
        payload["content"] = json::fromString(text);
        payload["message_seq"] = seq;
        payload["turn_id"] = "turn-1";
        EventSpec spec;
        spec.type = QStringLiteral("message.upsert");
        spec.seq = seq;
        spec.entityId = QStringLiteral("m%1").arg(seq);
        spec.payload = payload;
        spec.sessionId = QStringLiteral("s1");
        server.queueBatch(syncBatchJson({syncEventJson(spec)}, QStringLiteral("tok-%1").arg(seq)));
    }

    // The draft of s1 as a new handle of the account's file reads it.
    QString storedDraft()
    {
        SqliteConnectionPool connections;
        AccountLocalDatabaseOptions options;
        options.applicationSupportRoot = supportRoot.path();
        AccountLocalDatabase database(QString::fromLatin1(kContextAccount), connections, clock, options);
        const std::optional<QString> sealed = waitForTask(database.loadDraft(QStringLiteral("s1")));
        waitForTask(database.close());
        return sealed ? waitForTask(cipher.decryptor()(*sealed)).value_or(QString()) : QString();
    }

    FakeAccountSyncServer server{cloud};
    AgentDiagnosticLogService log;
    ApiService api;
    ReplyArchiveFolders archives{clock};
    api_routes::ReplyRuleRoutes replyRules{api, snapshots};
    QStringList events;
    // Texts whose seal waits for the gate, by how they start.
    QStringList gated;
    Completer<void> gate;
};

TEST_F(AccountContextTest, RefusesToOpenWithoutTheCipherOperations)
{
    for (const bool withoutEncrypt : {true, false}) {
        AccountContextServices missing = services();
        if (withoutEncrypt)
            missing.encrypt = nullptr;
        else
            missing.decrypt = nullptr;
        EXPECT_THROW(AccountContext(QString::fromLatin1(kContextAccount), missing), ArgumentError) << withoutEncrypt;
    }
    // Nothing was made on disk, and nothing was stopped that was not made.
    EXPECT_FALSE(QDir(supportRoot.filePath(QStringLiteral("Tovira/accounts"))).exists());
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(AccountContextTest, SavesOfOneSessionsDraftLandInTheOrderTheyWereMade)
{
    AccountContext context(QString::fromLatin1(kContextAccount), services());
    ASSERT_EQ(&context.draftStore(QStringLiteral("s1")), &context.draftStore(QStringLiteral(" s1 ")));

    // The first save is held in its seal while the second is made; through
    // two store objects the second would land first and be overwritten.
    gated = {QStringLiteral("first")};
    const auto first = startTask(context.draftStore(QStringLiteral("s1")).save(QStringLiteral("first")));
    const auto second = startTask(context.draftStore(QStringLiteral(" s1 ")).save(QStringLiteral("second")));
    drainEvents();
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(waitForTask(context.draftStore(QStringLiteral("s1")).load()), QStringLiteral("second"));
    waitForTask(context.dispose());
    EXPECT_EQ(storedDraft(), QStringLiteral("second"));
}

TEST_F(AccountContextTest, DisposesLastMadeFirstAndOnlyAfterTheWorkItAdmitted)
{
    auto context = std::make_unique<AccountContext>(QString::fromLatin1(kContextAccount), services());
    const QStringList made = context->serviceNames();
    waitForTask(context->start());
    ASSERT_TRUE(waitUntil([&] { return server.heldPolls() == 1; }));

    // Live work: a session whose chat state shows a synchronised reply, and
    // a draft and the chat state's cache saves held in their seals.
    MessageProvider &provider = context->openSession(QStringLiteral("s1"));
    EXPECT_EQ(&context->openSession(QStringLiteral(" s1 ")), &provider);
    queueReply(1, QStringLiteral("the reply"));
    server.releaseHeldPolls();
    ASSERT_TRUE(waitUntil([&] {
        const QList<PushMessage> shown = provider.timelineMessages();
        return std::any_of(shown.begin(), shown.end(),
                           [](const PushMessage &message) { return message.content == QStringLiteral("the reply"); });
    }));
    // The legacy cache is the list of the timeline's messages.
    gated = {QStringLiteral("[{\"id\":"), QStringLiteral("the draft")};
    const auto saving = startTask(context->draftStore(QStringLiteral("s1")).save(QStringLiteral("the draft")));
    events.clear();
    ASSERT_TRUE(waitUntil([&] { return server.heldPolls() == 1; }));
    const int abandoned = server.abandonedPolls();

    const auto disposing = startTask(context->dispose());
    drainEvents();
    clock.advance(1s);
    drainEvents();
    EXPECT_FALSE(disposing->done) << "went before its sessions' and drafts' saves landed";
    EXPECT_TRUE(events.filter(QStringLiteral("stopped")).isEmpty()) << events.join('\n').toStdString();
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return disposing->done; }));
    ASSERT_TRUE(saving->done);
    EXPECT_FALSE(saving->error);

    // The chat state's last save and the draft landed while their services
    // were still there; then every service went, last made first.
    QStringList stopped;
    for (const QString &event : std::as_const(events)) {
        if (event.startsWith(QStringLiteral("stopped ")))
            stopped.prepend(event.mid(8));
    }
    EXPECT_EQ(stopped, made);
    const qsizetype draftSave = events.indexOf(QStringLiteral("sealed the draft"));
    ASSERT_GE(draftSave, 0);
    EXPECT_LT(draftSave, events.indexOf(QStringLiteral("stopped drafts")));
    const qsizetype lastCacheSave = events.lastIndexOf(QRegularExpression(QStringLiteral("sealed \\[\\{.*")));
    ASSERT_GE(lastCacheSave, 0);
    EXPECT_LT(lastCacheSave, events.indexOf(QRegularExpression(QStringLiteral("stopped .*"))));
    EXPECT_TRUE(context->serviceNames().isEmpty());
    EXPECT_TRUE(context->openSessions().isEmpty());
    // Account sync let go of the poll it held.
    EXPECT_TRUE(waitUntil([&] { return server.abandonedPolls() == abandoned + 1; }));

    // Nothing uses any of them afterwards: no request, no seal, no write.
    LocalMessageStore cache(preferences, cipher.encryptor(), cipher.decryptor(), QStringLiteral("s1"));
    EXPECT_FALSE(waitForTask(cache.loadMessages()).isEmpty());
    ASSERT_TRUE(preferences.removeWithPrefix(QString::fromLatin1(LocalMessageStore::kKeyPrefix)));
    const int requests = cloud.requestCount();
    const QStringList before = events;
    clock.advance(60s);
    drainEvents();
    EXPECT_EQ(cloud.requestCount(), requests);
    EXPECT_EQ(events, before);
    EXPECT_TRUE(preferences.keys(QString::fromLatin1(LocalMessageStore::kKeyPrefix)).isEmpty());
    context.reset();
    EXPECT_EQ(storedDraft(), QStringLiteral("the draft"));
}

} // namespace
