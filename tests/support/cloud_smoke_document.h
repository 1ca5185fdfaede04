#pragma once

#include "core/json.h"
#include "support/dev_cloud_process.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// What a cloud development self-test document must hold, against the
// development cloud and its cloud machine.
struct CloudSmokeExpectation {
    bool ok = true;
    QString stage = QStringLiteral("complete");
    // "kelvra" or "codex"; empty where the document names no kernel.
    QString kernel = QStringLiteral("kelvra");
    // The probe's session and command, and the quota that was read.
    bool probe = true;
    bool commandId = true;
    // The machine's workspace, the returned file: on a pass only.
    bool assignment = true;
    bool cleaned = true;
    // Exact; empty: no error key.
    QString error;
    // Recovery-only mode: the clean-up values instead of a probe.
    QString cleanupSession;
    QString cleanupCommand;

    // A recovery-only run that waited for the command and deleted the session.
    static CloudSmokeExpectation recovery(const QString &session, const QString &command)
    {
        CloudSmokeExpectation expected;
        expected.stage = QStringLiteral("recovery_complete");
        expected.kernel.clear();
        expected.probe = false;
        expected.commandId = false;
        expected.assignment = false;
        expected.cleanupSession = session;
        expected.cleanupCommand = command;
        return expected;
    }
};

// Checks the document's keys (their order too) and values.
inline void expectCloudSmokeDocument(const Json &document, const CloudSmokeExpectation &expected)
{
    ASSERT_TRUE(document.is_object()) << document.dump();
    const bool codex = expected.kernel == QLatin1String("codex");
    QStringList keys{QStringLiteral("ok"), QStringLiteral("started_at"), QStringLiteral("finished_at"),
                     QStringLiteral("stage")};
    if (expected.probe || !expected.cleanupSession.isEmpty())
        keys << QStringLiteral("session_id");
    if (expected.commandId || !expected.cleanupCommand.isEmpty())
        keys << QStringLiteral("command_id");
    if (expected.assignment)
        keys << QStringLiteral("workspace_id") << QStringLiteral("worker_kind") << QStringLiteral("file_name")
             << QStringLiteral("file_size");
    if (expected.probe)
        keys << QStringLiteral("quota_bytes");
    if (!expected.kernel.isEmpty())
        keys << QStringLiteral("kernel_type");
    if (codex)
        keys << QStringLiteral("model_id") << QStringLiteral("reasoning_effort");
    keys << QStringLiteral("isolated_session_cleaned");
    if (!expected.error.isEmpty())
        keys << QStringLiteral("error");
    QStringList actual;
    for (const auto &[key, value] : document.items())
        actual << QString::fromStdString(key);
    EXPECT_EQ(actual, keys) << document.dump(2);

    EXPECT_EQ(document.value("ok", !expected.ok), expected.ok);
    EXPECT_EQ(json::text(document, "stage"), expected.stage);
    static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$)"));
    EXPECT_TRUE(time.match(json::text(document, "started_at")).hasMatch()) << document.dump();
    EXPECT_TRUE(time.match(json::text(document, "finished_at")).hasMatch()) << document.dump();
    EXPECT_EQ(document.value("isolated_session_cleaned", !expected.cleaned), expected.cleaned);
    EXPECT_EQ(json::text(document, "error"), expected.error);

    if (!expected.probe) {
        EXPECT_EQ(json::text(document, "session_id"), expected.cleanupSession);
        EXPECT_EQ(json::text(document, "command_id"), expected.cleanupCommand);
        return;
    }
    static const QRegularExpression session(QStringLiteral(R"(^session_desktop_cloud_smoke_(\d+_[0-9a-z]+)$)"));
    const QRegularExpressionMatch probe = session.match(json::text(document, "session_id"));
    ASSERT_TRUE(probe.hasMatch()) << document.dump();
    if (expected.commandId) {
        EXPECT_TRUE(json::text(document, "command_id").startsWith(QStringLiteral("cmd_"))) << document.dump();
    }
    EXPECT_EQ(json::integerOr(document, "quota_bytes", 0), 5368709120LL);
    EXPECT_EQ(json::text(document, "kernel_type"), expected.kernel);
    if (codex) {
        // The machine's catalogue has one default model, with "low" the
        // lightest of its efforts.
        EXPECT_EQ(json::text(document, "model_id"), QStringLiteral("devcloud-codex"));
        EXPECT_EQ(json::text(document, "reasoning_effort"), QStringLiteral("low"));
    }
    if (expected.assignment) {
        static const QRegularExpression workspace(QStringLiteral("^cloud_workspace_[0-9a-f]{16}$"));
        EXPECT_TRUE(workspace.match(json::text(document, "workspace_id")).hasMatch()) << document.dump();
        EXPECT_EQ(json::text(document, "worker_kind"), QStringLiteral("cloud_vm"));
        EXPECT_EQ(json::text(document, "file_name"), QStringLiteral("desktop-cloud-smoke.txt"));
        // The marker the probe asked for and a line end, nothing else.
        const QString written = QStringLiteral("KELVRA_DESKTOP_CLOUD_FILE_") + probe.captured(1) + QLatin1Char('\n');
        EXPECT_EQ(json::integerOr(document, "file_size", 0), written.toUtf8().size());
    }
}

// A probe an earlier run left behind, whose agent never answered: its
// session bound to the cloud project, its turn running on the cloud machine
// for good (the cloud holds the switch "VM /cloud-vm/reply=drop@1"). Gives
// the turn's command id; empty when the cloud refused a step.
inline QString startStuckCloudProbe(DevCloudProcess &cloud, const QString &token, const QString &sessionId)
{
    const std::string id = sessionId.toStdString();
    if (cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", id}}).status != 200)
        return QString();
    const Json binding{{"session_id", id}, {"binding_type", "cloud_project"}};
    if (cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/meta"), binding).status != 200)
        return QString();
    const Json command{{"session_id", id}, {"command", "reply"}, {"params", R"({"text":"hello"})"},
                       {"client_message_id", "cm-stuck"}};
    return json::text(cloud.sendAs(token, "POST", QStringLiteral("/api/commands"), command).json(), "command_id");
}
