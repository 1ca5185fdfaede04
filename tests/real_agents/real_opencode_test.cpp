/*
 * Runs a real OpenCode server process through the runtime manager, with a fake cloud and a
 * scripted fake model behind it, and follows one prompt out to the model and its answer back. The
 * first test works on the API client and reads the raw event stream; the second puts a turn relay
 * between the stream and two collecting sinks. Both need the same order: start the runtime, create
 * a session, begin listening, script the model and set the command context, and only then send the
 * prompt. Each ends by stopping the runtime and waiting until no process is left with the test's
 * home folder.
 */
#include "real_agent_install.h"

#include "core/errors.h"
#include "services/opencode/opencode_api_service.h"
#include "services/opencode/opencode_runtime_manager.h"

#include "devcloud/fake_cloud.h"
#include "devcloud/fake_model_server.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The real OpenCode server, started by the runtime manager on the
// account's model route, whose upstream is a fake model gateway.
class RealOpenCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = realOpenCodeProgram();
        // A skip returns from here with the manager still null. TearDown runs after a skip too,
        // which is why it tests the pointer.
        if (!program.isAvailable())
            GTEST_SKIP() << program.unavailableReason.toStdString();
        OpenCodeRuntimeManagerOptions options;
        options.kelvraServerUrlProvider = [this] { return cloud.url(); };
        options.kelvraAuthTokenProvider = [] { return q("user-token"); };
        options.settings.kelvraModels = [] { return QStringList{q("fake-model")}; };
        options.dataDir = data.path();
        options.appDir = data.filePath(q("app"));
        // HOME points at a folder of this test's own, and that is how processesWithHome() later
        // picks out the server's processes from the others on the machine.
        options.environment = EnvironmentMap{{q("KELVRA_OPENCODE_PATH"), program.path},
                                             {q("PATH"), qEnvironmentVariable("PATH")},
                                             {q("HOME"), home.path()}};
        manager = std::make_unique<OpenCodeRuntimeManager>(std::move(options));
    }

    void TearDown() override
    {
        if (manager) {
            manager->stopAll();
            manager->dispose();
        }
    }

    RealAgentProgram program;
    FakeCloud cloud;
    // Built from the cloud, so it has to be declared after it.
    FakeModelServer model{cloud, {q("/api/llm/v1")}};
    TempDir data;
    TempDir home;
    TempDir project;
    // Declared last and so destroyed first, while the cloud that its URL provider reads and the
    // folders it was given still exist.
    std::unique_ptr<OpenCodeRuntimeManager> manager;
};

TEST_F(RealOpenCodeTest, ARealTurnReachesTheModelThroughTheProxyAndStreamsBackAsEvents)
{
    const OpenCodeRuntime runtime =
        waitForTask(manager->ensureStarted(q("fake-model"), AiModelRoute::kelvraCloud, project.path(), QString()), 60s);
    EXPECT_EQ(manager->stateOf(project.path()), OpenCodeRuntimeState::running);
    // The cast is unchecked: it holds only while the manager builds its clients as
    // OpenCodeApiService.
    const auto client = std::static_pointer_cast<OpenCodeApiService>(manager->createApiClient(runtime));
    EXPECT_TRUE(waitForTask(client->healthCheck()));
    // The server answers every read that has it load ahead what the first
    // prompt needs.
    EXPECT_TRUE(waitForTask(client->warmUp(q("kelvra/fake-model")), 30s));
    const QString sessionId = waitForTask(client->createSession(), 30s);
    ASSERT_FALSE(sessionId.isEmpty());

    // The subscription's callback appends to this list by reference, so the reading has to be over
    // before the list goes out of scope.
    QList<Json> events;
    const auto subscription = std::make_shared<OpenCodeEventSubscription>();
    auto reading = startTask(client->subscribeEvents([&](const Json &event) { events.append(event); }, subscription));
    // Waiting for the first event proves the stream is open before the prompt goes out, so the
    // turn's events cannot slip by unseen.
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }, 15s));
    EXPECT_EQ(events.first()["type"], "server.connected");

    model.script({FakeModelReply::text({q("Hello "), q("through the proxy")})});
    // The context is set under the project's path before the prompt; both ids must come back as
    // headers on the model call checked below.
    manager->setKelvraCommandContext(project.path(), q("cmd-1"), q("lease-1"));
    // The client's prompt, as the stock server takes it.
    waitForTask(client->sendPrompt({}, q("kelvra/fake-model"), sessionId, q("Say hello"), false), 30s);
    const auto streamedText = [&] {
        for (const Json &event : events) {
            const QString type = json::text(event, "type");
            if (type != q("message.part.delta") && type != q("message.part.updated"))
                continue;
            // Searches the whole event as text, so it does not matter which field holds the reply.
            // The words are the second scripted piece in full, so they can match a single delta as
            // well as the grown text.
            if (QString::fromUtf8(json::dump(event)).contains(q("through the proxy")))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(streamedText, 60s)) << events.size() << " events";
    const QList<FakeRequest> calls = model.chatCompletionsRequests();
    ASSERT_FALSE(calls.isEmpty());
    // The list need only be non-empty and the latest call is the one examined, so additional model
    // calls before it do no harm.
    EXPECT_EQ(calls.last().path, "/api/llm/v1/chat/completions");
    EXPECT_EQ(calls.last().header("authorization"), QByteArray("Bearer user-token"));
    EXPECT_EQ(calls.last().header("x-kelvra-command-id"), QByteArray("cmd-1"));
    EXPECT_EQ(calls.last().header("x-kelvra-command-lease"), QByteArray("lease-1"));

    // The configuration folder came prepared: the server did not try to
    // install its plugin package there on the way to the first session.
    const QString serverRoot = data.filePath(q("opencode"));
    EXPECT_FALSE(QFileInfo::exists(serverRoot + q("/config-home/opencode/node_modules/@opencode-ai")));
    QString serverLog;
    for (const QFileInfo &file : QDir(serverRoot + q("/data-home/opencode/log")).entryInfoList(QDir::Files)) {
        QFile log(file.filePath());
        if (log.open(QIODevice::ReadOnly))
            serverLog += QString::fromUtf8(log.readAll());
    }
    // Without this check, a missing or unreadable log would let the next expectation pass on an
    // empty string.
    EXPECT_FALSE(serverLog.isEmpty());
    EXPECT_FALSE(serverLog.contains(q("dependency install"))) << str(serverLog);

    EXPECT_FALSE(waitForError(client->abortSession(sessionId), 30s));
    subscription->cancel();
    // Cancelling only asks the reader to end. Waiting for it makes sure that the callback is
    // finished with the event list.
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    EXPECT_FALSE(reading->error);

    const auto pid = manager->processIdOf(project.path());
    ASSERT_TRUE(pid);
    waitForTask(manager->stop(project.path()));
    EXPECT_EQ(manager->stateOf(project.path()), OpenCodeRuntimeState::stopped);
    // Looks for processes by home folder rather than by the one process id, so children of the
    // server count as well.
    EXPECT_TRUE(waitUntil([&] { return processesWithHome(home.path()).isEmpty(); }, 15s));
}

TEST_F(RealOpenCodeTest, TheRelayTurnsARealTurnsEventsIntoChatMessagesAndEndsItWhenTheSessionGoesIdle)
{
    const OpenCodeRuntime runtime =
        waitForTask(manager->ensureStarted(q("fake-model"), AiModelRoute::kelvraCloud, project.path(), QString()), 60s);
    const std::shared_ptr<OpenCodeApiClient> client = manager->createApiClient(runtime);
    const QString sessionId = waitForTask(client->createSession(), 30s);
    ASSERT_FALSE(sessionId.isEmpty());

    QList<PushMessage> published;
    QList<ReplyArchiveEntry> archived;
    OpenCodeRuntimeServices::MessageSink publish = [&published](PushMessage message) -> QCoro::Task<void> {
        published.append(message);
        co_return;
    };
    // The archive sink keeps the entry for the test and answers with no record.
    OpenCodeRuntimeServices::ArchiveSink archive =
        [&archived](ReplyArchiveEntry entry) -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
        archived.append(entry);
        co_return std::nullopt;
    };
    const std::shared_ptr<OpenCodeTurnRelay> relay =
        manager->createEventRelay(q("chat_1"), client, sessionId, publish, archive, {});
    // The relay listens and the turn is open before the prompt is sent, so the turn's completion
    // has something to complete.
    waitForTask(relay->start(), 30s);
    const Completer<void> turn = relay->beginTurn(q("cmd-1"));

    model.script({FakeModelReply::text({q("Hello "), q("through the proxy")})});
    manager->setKelvraCommandContext(project.path(), q("cmd-1"), q("lease-1"));
    waitForTask(client->sendPrompt({}, q("kelvra/fake-model"), sessionId, q("Say hello"), false), 30s);
    waitForTask(turn.task(), 60s);
    // Both sinks are coroutines, so the relay is flushed before the test reads what they
    // collected.
    waitForTask(relay->flush());

    EXPECT_EQ(relay->takeCompletedFinalText(), q("Hello through the proxy"));
    ASSERT_EQ(archived.size(), 1);
    EXPECT_EQ(archived[0].turnId, q("cmd-1"));
    QStringList finals;
    bool streamed = false;
    for (const PushMessage &message : published) {
        EXPECT_EQ(message.sessionId, q("chat_1"));
        EXPECT_EQ(message.opencodeSessionId, sessionId);
        // Final texts and stream pieces are told apart by type: the two pieces must end up as
        // exactly one final "Hello through the proxy", while a single non-empty text delta is
        // enough to prove streaming.
        if (message.msgType == u"text" && message.commandName == u"opencode")
            finals.append(message.content);
        streamed = streamed || (message.msgType == u"stream" && message.stage == u"text" && !message.delta.isEmpty());
    }
    EXPECT_EQ(finals, QStringList({q("Hello through the proxy")}));
    EXPECT_TRUE(streamed) << published.size() << " messages";

    // The relay goes first, while the server whose events it reads is still running.
    waitForTask(relay->dispose());
    waitForTask(manager->stop(project.path()));
    EXPECT_TRUE(waitUntil([&] { return processesWithHome(home.path()).isEmpty(); }, 15s));
}

} // namespace
