#pragma once

#include "core/preference_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"
#include "support/execution_host_test_options.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/fake_reply_neighbours.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

// An execution host wired as the composition root wires it: the real reply
// dispatch, whose OpenCode runner is the host's OpenCode runtime, and the
// approval kernels the test hands in; fakes for every other neighbour. The
// test speaks to it as the cloud does, over the worker link of the fake
// cloud.
class ReplyHostFixture : public ::testing::Test, public WorkerReceiptFixture {
protected:
    ReplyHostFixture()
    {
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
    }

    // Fills in the workspace, preferences and archive folders of the
    // services, builds the host and starts it until the link is up.
    void startHost(ReplyDispatchServices services, std::shared_ptr<HostApprovalKernel> codexApprovals = {},
                   std::shared_ptr<HostApprovalKernel> devinApprovals = {})
    {
        services.workspace = workspace;
        services.preferences = &preferences;
        services.archiveFolders = &archiveFolders;
        dispatch = std::make_shared<ReplyDispatchService>(std::move(services));
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.replies = dispatch;
        neighbours.openCode = std::shared_ptr<HostOpenCodeRuntime>(dispatch, &dispatch->openCodeRunner());
        neighbours.codexApprovals = std::move(codexApprovals);
        neighbours.devinApprovals = std::move(devinApprovals);
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, neighbours,
                                                              executionHostTestOptions(*this, &clock));
        host->state().consoleWriter = [](const QString &) {};
        waitForTask(host->start());
        ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    }

    // Stops the host while the kernels it was given still live.
    void stopHost()
    {
        if (host)
            waitForTask(host->stop());
    }

    void sendFrame(const char *type, Json data) { endpoint.sendJson(0, Json{{"type", type}, {"data", std::move(data)}}); }

    // Reply command `commandId` of session s1, turn t1, assignment 1.
    void sendReply(const char *commandId, const char *kernel, const char *text)
    {
        sendFrame("worker_command", Json{{"id", commandId},
                                         {"session_id", "s1"},
                                         {"command", "reply"},
                                         {"lease_token", "l1"},
                                         {"kernel_type", kernel},
                                         {"execution_assignment_generation", 1},
                                         {"params", {{"turn_id", "t1"}, {"text", text}}}});
    }

    // The data of the frames of that type the host sent, oldest first.
    QList<Json> sent(const char *type) const
    {
        QList<Json> data;
        for (const Json &frame : endpoint.receivedOfType(0, QString::fromLatin1(type)))
            data.append(frame["data"]);
        return data;
    }

    FakeExecutionHostNeighbours fakes;
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    std::shared_ptr<FakeReplyWorkspace> workspace =
        std::make_shared<FakeReplyWorkspace>(dir.filePath(QStringLiteral("projects")));
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders{clock};
    std::shared_ptr<ReplyDispatchService> dispatch;
    std::unique_ptr<OpenCodeExecutionHostService> host;
};
