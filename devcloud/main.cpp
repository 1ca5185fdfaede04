// tovira-devcloud: the development cloud on 127.0.0.1 (see devcloud/README.md).

#include "core/json.h"
#include "devcloud/dev_cloud.h"
#include "platform/open_file_limit.h"
#include "platform/termination_requests.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

// Tells a bad value from a good one through valid, which is written on every call. "0" is valid
// and gives 0; "70000" parses but is above 65535, so it gives nothing, as do "-1" and "http".
std::optional<quint16> portOption(const QString &text, bool *valid)
{
    bool parsed = false;
    const uint port = text.toUInt(&parsed);
    *valid = parsed && port <= 65535;
    return *valid ? std::optional<quint16>(quint16(port)) : std::nullopt;
}

} // namespace

// Exits with 2 for an option value it rejects, with 1 when the cloud does not start, and otherwise
// with the event loop's status.
int main(int argc, char **argv)
{
    raiseOpenFileLimit();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovira-devcloud"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A stateful development cloud on 127.0.0.1 for Tovira: accounts, sync, the session and worker links, the "
        "turn path and a fake model gateway. Prints one JSON line when it is ready."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("HTTP port (0: a free one)."), QStringLiteral("port"),
                                  QStringLiteral("0"));
    const QCommandLineOption httpsPort(QStringLiteral("https-port"),
                                       QStringLiteral("Also serve HTTPS on this port, with a certificate made at start."),
                                       QStringLiteral("port"));
    const QCommandLineOption tlsAuthority(QStringLiteral("tls-authority-out"),
                                          QStringLiteral("Write the HTTPS authority's certificate (PEM) here."),
                                          QStringLiteral("file"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Keep the state in this SQLite file."),
                                  QStringLiteral("file"));
    const QCommandLineOption account(QStringLiteral("account"), QStringLiteral("The development account's e-mail."),
                                     QStringLiteral("email"), QStringLiteral("dev@tovira.local"));
    const QCommandLineOption password(QStringLiteral("password"),
                                      QStringLiteral("The development account's password (default: made once)."),
                                      QStringLiteral("password"));
    const QCommandLineOption invite(QStringLiteral("invite-code"), QStringLiteral("The invite code registration takes."),
                                    QStringLiteral("code"));
    const QCommandLineOption admin(QStringLiteral("admin-token"),
                                   QStringLiteral("The secret of the /devcloud/ routes (default: random)."),
                                   QStringLiteral("token"));
    const QCommandLineOption accessTtl(QStringLiteral("access-ttl"), QStringLiteral("Access token lifetime in seconds."),
                                       QStringLiteral("seconds"), QStringLiteral("3600"));
    const QCommandLineOption lease(QStringLiteral("lease-seconds"),
                                   QStringLiteral("Seconds before an unacknowledged command is dispatched again."),
                                   QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption workerWait(QStringLiteral("worker-wait-seconds"),
                                        QStringLiteral("Seconds a reply waits for a worker of its account before it fails."),
                                        QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption fault(QStringLiteral("fault"),
                                   QStringLiteral("A fault switch \"METHOD PATH=KIND[:ARGUMENT][@TIMES]\"; repeatable."),
                                   QStringLiteral("switch"));
    parser.addOptions(
        {port, httpsPort, tlsAuthority, data, account, password, invite, admin, accessTtl, lease, workerWait, fault});
    // Handles --help and unknown options by itself: it prints its text and ends the process, so
    // the code below sees only a command line that parsed.
    parser.process(application);

    QTextStream err(stderr);
    DevCloudOptions options;
    bool valid = false;
    // The option defaults to "0", so this also runs when --port is absent. The fallback of
    // value_or is never served, because an invalid port returns just below.
    options.port = portOption(parser.value(port), &valid).value_or(0);
    if (!valid) {
        err << "tovira-devcloud: --port takes a port number\n";
        return 2;
    }
    // This option has no default, so httpsPort keeps its initial value unless the option is given.
    if (parser.isSet(httpsPort)) {
        options.httpsPort = portOption(parser.value(httpsPort), &valid);
        if (!valid) {
            err << "tovira-devcloud: --https-port takes a port number\n";
            return 2;
        }
    }
    options.tlsAuthorityFile = parser.value(tlsAuthority);
    options.dataFile = parser.value(data);
    options.accountEmail = parser.value(account);
    options.accountPassword = parser.value(password);
    options.inviteCode = parser.value(invite);
    options.adminToken = parser.value(admin);
    // Clamped to at least one second: 0 and negative numbers become 1, and so does text that is
    // not a number, since toInt then returns 0.
    options.accessTokenLifetime = std::chrono::seconds(std::max(1, parser.value(accessTtl).toInt()));
    options.leaseTimeout = std::chrono::seconds(std::max(1, parser.value(lease).toInt()));
    options.workerWaitLimit = std::chrono::seconds(std::max(1, parser.value(workerWait).toInt()));

    // Declared after the application object, so it is destroyed first, while Qt's application
    // still exists.
    DevCloud cloud(options);
    QString error;
    if (!cloud.start(&error)) {
        err << "tovira-devcloud: " << error << '\n';
        return 1;
    }
    // Switches are added before the ready line is printed, so a client that waits for that line
    // meets all of them from its first request. One that does not parse ends the program without a
    // ready line.
    for (const QString &text : parser.values(fault)) {
        const std::optional<DevCloudFaultSwitch> parsed = DevCloudFaultSwitch::parse(text, &error);
        if (!parsed) {
            err << "tovira-devcloud: " << error << '\n';
            return 2;
        }
        cloud.addFault(parsed->method, parsed->pattern, parsed->fault);
    }

    // One line that scripts and tests read; the rest of the output is for
    // people.
    Json ready = Json::object();
    ready["devcloud"] = "ready";
    // Read after the start, because with port 0 the caller can learn the real address only from
    // here.
    ready["url"] = json::fromString(cloud.url());
    // The key is present even when the address is empty, so readers can count on the same set of
    // keys.
    ready["https_url"] = json::fromString(cloud.httpsUrl());
    ready["account"] = json::fromString(cloud.accountEmail());
    ready["password"] = json::fromString(cloud.accountPassword());
    ready["invite_code"] = json::fromString(cloud.inviteCode());
    ready["admin_token"] = json::fromString(cloud.adminToken());
    std::fputs(json::dump(ready).constData(), stdout);
    std::fputs("\n", stdout);
    // Stdout is usually block-buffered when it goes to a pipe. Without the flush a waiting script
    // could see nothing while the event loop runs.
    std::fflush(stdout);
    // The text for people goes to stderr, which leaves the JSON line alone on stdout.
    err << "tovira-devcloud: serving " << cloud.url();
    if (!cloud.httpsUrl().isEmpty())
        err << " and " << cloud.httpsUrl();
    err << "\n  sign in as " << cloud.accountEmail() << " with the password " << cloud.accountPassword()
        << "\n  invite code for new accounts: " << cloud.inviteCode() << '\n';
    // The stream holds its text in a buffer and lives until main returns, so it is flushed before
    // the event loop starts.
    err.flush();
    // A request to end (a test's terminate, Ctrl+C) waits for the request
    // being handled: a finalization is never cut between its message and its
    // turn's state.
    watchTerminationRequests([&application] {
        // Queued, so quit runs on the application's thread from its event loop, whichever thread
        // the callback is on. A request that arrives before exec() is kept too: the queued call is
        // delivered once the loop runs, while a direct quit would have no loop to end.
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int status = QCoreApplication::exec();
    // The callback holds a reference to the application, so watching ends before that object goes
    // out of scope.
    stopWatchingTerminationRequests();
    return status;
}
