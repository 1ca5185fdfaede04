// The first reply of the platform's model: from sending a session's first
// prompt to the first text of the answer, on the stock OpenCode server whose
// model requests go to the development cloud's fake model.
//
//   ours, started ahead: the runtime manager started the folder's server and
//       the client made the OpenCode session and opened the event stream
//       when the session was selected; the user then types for a while
//       (3 s, the same on both sides) and sends; the clock runs from the
//       send;
//   ours, cold:  nothing ahead: the clock runs from the start of the server;
//   bare, ahead: the same server started by hand (the same command and
//       folders), asked for its health every 10 ms, the session and event
//       stream made, then the prompt sent straight to it;
//   bare, cold:  the same from the start of the bare server.
//
// Every sample has folders of its own, as a first start of the program has.
// The server is a child of this program and runs on the cores it may use:
// pinned to one core, the server's threads share it too.
//
//   platform_first_reply_bench [samples] [opencode program]
//
// The program defaults to the one scripts/install-real-agents installs.

#include "core/json.h"
#include "services/opencode/opencode_api_service.h"
#include "services/opencode/opencode_runtime_manager.h"

#include "devcloud/fake_cloud.h"
#include "devcloud/fake_model_server.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Runs the loop until the task is done; its value, or none on failure.
template<typename T>
std::optional<T> finish(QCoro::Task<T> task)
{
    std::optional<T> value;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T> *into, bool *ended) -> QCoro::Task<void> {
        try {
            *into = co_await std::move(inner);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "failed: %s\n", error.what());
        }
        *ended = true;
    };
    QCoro::Task<void> running = wrapper(std::move(task), &value, &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return value;
}

// Whether an event carries text of the assistant's answer.
bool isAnswerText(const Json &event, QSet<QString> &assistantMessages)
{
    const QString type = json::text(event, "type");
    const Json properties = event.value("properties", Json::object());
    if (type == QLatin1String("message.updated")) {
        const Json info = properties.value("info", Json::object());
        if (json::text(info, "role") == QLatin1String("assistant"))
            assistantMessages.insert(json::text(info, "id"));
        return false;
    }
    const Json part = properties.value("part", Json::object());
    const QString message =
        json::text(part, "messageID").isEmpty() ? json::text(properties, "messageID") : json::text(part, "messageID");
    if (!assistantMessages.contains(message))
        return false;
    if (type == QLatin1String("message.part.delta"))
        return true;
    return type == QLatin1String("message.part.updated") && json::text(part, "type") == QLatin1String("text")
           && !json::text(part, "text").isEmpty();
}

struct Bench {
    QString program;
    FakeCloud cloud;
    FakeModelServer model{cloud, {QStringLiteral("/api/llm/v1")}};
};

// How long a user types between choosing the session and sending.
constexpr qint64 kTypingMs = 3000;

// Milliseconds from the clock's start to the first text; -1 on failure.
double waitForFirstText(OpenCodeApiService &api, const QString &sessionId, const QElapsedTimer &clock,
                        const std::function<void()> &send, bool typeFirst)
{
    auto subscription = std::make_shared<OpenCodeEventSubscription>();
    double firstText = -1;
    bool open = false;
    QSet<QString> assistant;
    QCoro::Task<void> reading = api.subscribeEvents(
        [&](const Json &event) {
            open = true;
            if (firstText < 0 && isAnswerText(event, assistant))
                firstText = double(clock.nsecsElapsed()) / 1e6;
        },
        subscription);
    QElapsedTimer watchdog;
    watchdog.start();
    while (!open && watchdog.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    (void)sessionId;
    if (typeFirst) {
        QElapsedTimer typing;
        typing.start();
        while (typing.elapsed() < kTypingMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    send();
    while (firstText < 0 && watchdog.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    subscription->cancel();
    return firstText;
}

double oursSample(Bench &bench, bool ahead)
{
    QTemporaryDir data;
    QTemporaryDir project;
    OpenCodeRuntimeManagerOptions options;
    options.kelvraServerUrlProvider = [&bench] { return bench.cloud.url(); };
    options.kelvraAuthTokenProvider = [] { return QStringLiteral("user-token"); };
    options.settings.kelvraModels = [] { return QStringList{QStringLiteral("fake-model")}; };
    options.dataDir = data.path();
    options.appDir = data.filePath(QStringLiteral("app"));
    options.environment = EnvironmentMap{{QStringLiteral("KELVRA_OPENCODE_PATH"), bench.program},
                                         {QStringLiteral("PATH"), qEnvironmentVariable("PATH")},
                                         {QStringLiteral("HOME"), data.path()}};
    OpenCodeRuntimeManager manager(std::move(options));
    QElapsedTimer clock;
    clock.start();
    double result = -1;
    const std::optional<OpenCodeRuntime> runtime = finish(
        manager.ensureStarted(QStringLiteral("fake-model"), AiModelRoute::kelvraCloud, project.path(), QString()));
    if (runtime) {
        const auto api = std::static_pointer_cast<OpenCodeApiService>(manager.createApiClient(*runtime));
        const std::optional<QString> sessionId = finish(api->createSession());
        if (sessionId) {
            const QString session = *sessionId;
            const auto send = [&] {
                if (ahead)
                    clock.restart();
                QCoro::Task<void> sending =
                    api->sendPrompt({}, QStringLiteral("kelvra/fake-model"), session, QStringLiteral("Say hello"), false);
                // The answer comes on the event stream.
                static std::vector<QCoro::Task<void>> held;
                held.push_back(std::move(sending));
            };
            result = waitForFirstText(*api, session, clock, send, ahead);
        }
    }
    manager.stopAll();
    manager.dispose();
    return result;
}

// The bare server: the same program, command and folders, started by hand.
double bareSample(Bench &bench, bool ahead)
{
    QTemporaryDir data;
    QTemporaryDir project;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    const QString root = data.filePath(QStringLiteral("opencode"));
    for (const char *folder : {"config-home/opencode", "data-home", "cache-home", "state-home"})
        QDir().mkpath(root + u'/' + QLatin1String(folder));
    const std::string gateway = QString(bench.cloud.url() + QStringLiteral("/api/llm/v1")).toStdString();
    const Json config{{"$schema", "https://opencode.ai/config.json"},
                      {"model", "kelvra/fake-model"},
                      {"small_model", "kelvra/fake-model"},
                      {"provider",
                       {{"kelvra",
                         {{"npm", "@ai-sdk/openai-compatible"},
                          {"name", "Tovira"},
                          {"models", {{"fake-model", {{"name", "fake-model"}, {"tool_call", true}}}}},
                          {"options",
                           {{"apiKey", "user-token"},
                            {"baseURL", gateway}}}}}}}};
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), data.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config-home"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data-home"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache-home"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state-home"));
    environment.insert(QStringLiteral("OPENCODE_CONFIG_DIR"), root + QStringLiteral("/config-home/opencode"));
    environment.insert(QStringLiteral("OPENCODE_DISABLE_AUTOUPDATE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("OPENCODE_CONFIG_CONTENT"), QString::fromStdString(config.dump()));
    environment.insert(QStringLiteral("OPENCODE_MODEL"), QStringLiteral("kelvra/fake-model"));
    environment.insert(QStringLiteral("OPENCODE_SERVER_PASSWORD"), QStringLiteral("pw"));
    QProcess server;
    server.setProcessEnvironment(environment);
    server.setWorkingDirectory(project.path());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    server.start(bench.program, {QStringLiteral("serve"), QStringLiteral("--hostname=127.0.0.1"),
                                 QStringLiteral("--port=") + QString::number(port)});
    OpenCodeApiService api(QStringLiteral("http://127.0.0.1:") + QString::number(port), project.path(),
                           QStringLiteral("opencode"), QStringLiteral("pw"));
    bool healthy = false;
    while (!healthy && clock.elapsed() < 30000) {
        // Asked briefly: a request the server takes while it starts may
        // never be answered.
        healthy = finish(api.healthCheck(std::chrono::milliseconds(100))).value_or(false);
        if (!healthy) {
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 10)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
    }
    double result = -1;
    if (healthy) {
        const std::optional<QString> sessionId = finish(api.createSession());
        if (sessionId) {
            const QString session = *sessionId;
            QNetworkAccessManager network;
            const auto send = [&] {
                if (ahead)
                    clock.restart();
                QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(port)
                                             + QStringLiteral("/session/") + session + QStringLiteral("/prompt_async")));
                request.setRawHeader("Authorization", "Basic " + QByteArray("opencode:pw").toBase64());
                request.setRawHeader("x-opencode-directory", project.path().toUtf8());
                request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
                const Json body{{"parts", Json::array({Json{{"type", "text"}, {"text", "Say hello"}}})},
                                {"model", {{"providerID", "kelvra"}, {"modelID", "fake-model"}}}};
                QNetworkReply *reply = network.post(request, QByteArray::fromStdString(body.dump()));
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            };
            result = waitForFirstText(api, session, clock, send, ahead);
        }
    }
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();
    server.waitForFinished(5000);
    return result;
}

double median(std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int samples = arguments.size() > 1 ? std::max(1, arguments[1].toInt()) : 3;
    QString program = arguments.size() > 2 ? arguments[2] : QString();
    if (program.isEmpty()) {
        const QString cache = qEnvironmentVariable("TOVIRA_REAL_AGENTS_DIR",
                                                   QDir::homePath() + QStringLiteral("/.cache/tovira/real-agents"));
        program = cache + QStringLiteral("/node_modules/opencode-linux-x64/bin/opencode");
    }
    if (!QFileInfo(program).isExecutable()) {
        std::printf("no OpenCode program at %s (scripts/install-real-agents installs it)\n", qPrintable(program));
        return 1;
    }
    Bench bench;
    bench.program = program;
    std::vector<double> oursAhead, oursCold, bareAhead, bareCold;
    for (int round = 0; round < samples; ++round) {
        oursAhead.push_back(oursSample(bench, true));
        bareAhead.push_back(bareSample(bench, true));
        oursCold.push_back(oursSample(bench, false));
        bareCold.push_back(bareSample(bench, false));
        std::printf("round %d: ours ahead %.0f, bare ahead %.0f, ours cold %.0f, bare cold %.0f ms\n", round + 1,
                    oursAhead.back(), bareAhead.back(), oursCold.back(), bareCold.back());
        std::fflush(stdout);
    }
    std::printf("first platform reply, send to first text, median of %d\n", samples);
    std::printf("  ours, server started ahead   %8.0f ms   bare, started ahead   %8.0f ms   ratio %5.2fx\n",
                median(oursAhead), median(bareAhead), median(oursAhead) / median(bareAhead));
    std::printf("  ours, from the server start  %8.0f ms   bare, from its start  %8.0f ms   ratio %5.2fx\n",
                median(oursCold), median(bareCold), median(oursCold) / median(bareCold));
    return 0;
}
