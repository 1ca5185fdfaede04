#include "devcloud/dev_cloud.h"

#include "core/atomic_file.h"
#include "core/secure_random.h"
#include "core/sqlite_database.h"
#include "devcloud/dev_cloud_parts.h"
#include "devcloud/fake_model_server.h"
#include "devcloud/loopback_tls.h"

#include <QtCore/QRegularExpression>

// Members are destroyed from the last to the first, so the core, which the parts refer to, goes
// after all of them. A new part belongs below the parts it takes by reference.
struct DevCloud::Impl {
    devcloud::Core core;
    std::unique_ptr<devcloud::Sync> sync;
    std::unique_ptr<devcloud::Accounts> accounts;
    std::unique_ptr<devcloud::Links> links;
    std::unique_ptr<devcloud::Sessions> sessions;
    std::unique_ptr<devcloud::Uploads> uploads;
    std::unique_ptr<devcloud::Turns> turns;
    std::unique_ptr<devcloud::CloudMachines> cloudMachines;
    std::unique_ptr<devcloud::Voice> voice;
    std::unique_ptr<devcloud::ComputerControl> computerControl;
    std::unique_ptr<devcloud::FixedRoutes> fixedRoutes;
    std::unique_ptr<devcloud::Skills> skills;
    std::unique_ptr<devcloud::DiagnosticStreams> diagnosticStreams;
    std::vector<std::unique_ptr<FakeModelServer>> models;
    std::unique_ptr<devcloud::Admin> admin;
    QString password;
    QString inviteCode;
    bool started = false;

    void addFault(const DevCloudFaultSwitch &fault)
    {
        for (const auto &server : core.servers)
            server->addFault(fault.method, fault.pattern, fault.fault);
    }
};

// Only stores the options: no file is opened and no port is taken until start.
DevCloud::DevCloud(DevCloudOptions options)
    : d(std::make_unique<Impl>())
{
    d->core.options = std::move(options);
}

DevCloud::~DevCloud()
{
    // The parts hold references into the core and into one another: the
    // links and the servers' handlers go before what they call.
    d->admin.reset();
    d->models.clear();
    d->voice.reset();
    d->links.reset();
    for (const auto &server : d->core.servers)
        server->clearFaults();
    // Left to the destruction of Impl, the servers would go with the core, after the parts that
    // their handlers call. Clearing them here ends the handlers while sync, accounts, sessions and
    // turns still exist.
    d->core.servers.clear();
}

// Each step needs the ones before it: the parts read the database and put routes on the servers,
// and the account is made through the accounts part. Every failure goes through the fail lambda,
// which accepts a null error, and leaves started false.
bool DevCloud::start(QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (d->started)
        return fail(QStringLiteral("the development cloud is started already"));
    DevCloudOptions &options = d->core.options;

    try {
        if (options.dataFile.isEmpty()) {
            // A SQLite database in memory belongs to its one connection, so accounts, tokens and
            // devices are gone once the core closes it.
            d->core.db = std::make_unique<SqliteDatabase>(QStringLiteral(":memory:"));
            d->core.db->migrate(devcloud::schema());
        } else {
            d->core.db = SqliteDatabase::openDurable(options.dataFile, std::chrono::seconds(5), devcloud::schema());
        }
    } catch (const std::exception &failure) {
        return fail(QStringLiteral("cannot open the state %1: %2").arg(options.dataFile, QString::fromUtf8(failure.what())));
    }

    auto http = std::make_unique<FakeCloud>(options.port);
    if (!http->isListening())
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(options.port));
    http->setRecording(false);
    // The HTTP server has to be the first entry and the HTTPS server the second: url() reads the
    // front and httpsUrl() reads index 1.
    d->core.servers.push_back(std::move(http));
    // The test is for a value being present, not for a port other than 0: a port of 0 still makes
    // an HTTPS server, on a free port.
    if (options.httpsPort) {
        const LoopbackTlsIdentity &identity = LoopbackTlsIdentity::loopback();
        auto https = std::make_unique<FakeCloud>(*options.httpsPort, identity.serverCertificatePem, identity.serverPrivateKeyPem);
        if (!https->isListening())
            return fail(QStringLiteral("cannot listen with TLS on 127.0.0.1:%1").arg(*options.httpsPort));
        https->setRecording(false);
        d->core.servers.push_back(std::move(https));
        if (!options.tlsAuthorityFile.isEmpty()) {
            try {
                atomic_file::write(options.tlsAuthorityFile, identity.authorityCertificatePem);
            } catch (const std::exception &failure) {
                return fail(QStringLiteral("cannot write %1: %2").arg(options.tlsAuthorityFile, QString::fromUtf8(failure.what())));
            }
        }
    }

    // A request body is read whole before it is answered: routes that take
    // small ones refuse a large one from its head, so that it holds up
    // nobody.
    for (const auto &server : d->core.servers)
        server->setDefaultBodyLimit(devcloud::Core::kJsonBodyLimit);

    // Sixteen random bytes make a token of 32 hexadecimal digits. An empty option never stays an
    // empty token.
    d->core.adminToken = options.adminToken.isEmpty() ? QString::fromLatin1(secureRandomBytes(16).toHex()) : options.adminToken;
    // Built in the order of their needs: each constructor takes references to parts made above it,
    // such as Turns, which needs sync, sessions, uploads and links.
    d->sync = std::make_unique<devcloud::Sync>(d->core);
    d->accounts = std::make_unique<devcloud::Accounts>(d->core, *d->sync);
    d->links = std::make_unique<devcloud::Links>(d->core);
    d->sessions = std::make_unique<devcloud::Sessions>(d->core, *d->sync, *d->links);
    d->uploads = std::make_unique<devcloud::Uploads>(d->core, *d->sync, *d->sessions);
    d->turns = std::make_unique<devcloud::Turns>(d->core, *d->sync, *d->sessions, *d->uploads, *d->links);
    d->cloudMachines = std::make_unique<devcloud::CloudMachines>(d->core, *d->sessions, *d->uploads, *d->turns);
    d->computerControl = std::make_unique<devcloud::ComputerControl>(d->core, *d->links);
    d->voice = std::make_unique<devcloud::Voice>(d->core, *d->sessions);
    d->fixedRoutes = std::make_unique<devcloud::FixedRoutes>(d->core);
    d->skills = std::make_unique<devcloud::Skills>(d->core, *d->sessions, *d->turns);
    d->diagnosticStreams = std::make_unique<devcloud::DiagnosticStreams>(d->core, *d->sessions, *d->turns, *d->links);
    std::vector<FakeModelServer *> models;
    // The model gateway of the platform's own kernel, and the plain "/v1"
    // API that agent programs are pointed at.
    const QStringList gateway{QStringLiteral("/api/llm/v1"), QStringLiteral("/api/llm/execution/v1"), QStringLiteral("/v1")};
    for (const auto &server : d->core.servers) {
        d->models.push_back(std::make_unique<FakeModelServer>(*server, gateway));
        // The plain pointer stays good when d->models grows, because the vector moves the owning
        // pointers and not the model servers themselves.
        models.push_back(d->models.back().get());
    }
    // The lambdas hold the bare Impl pointer. That is enough because Impl owns the admin part and
    // so outlives it.
    d->admin = std::make_unique<devcloud::Admin>(
        d->core, *d->turns, models, [impl = d.get()](const DevCloudFaultSwitch &fault) { impl->addFault(fault); },
        [impl = d.get()] {
            for (const auto &server : impl->core.servers)
                server->clearFaults();
        });

    // Mounting waits until every part is built, since some need a part made after them: the fixed
    // routes and voice are built before the admin part and receive it only here.
    d->sync->mount();
    d->accounts->mount();
    d->links->mount(*d->accounts);
    d->sessions->mount();
    d->uploads->mount();
    d->turns->mount();
    d->cloudMachines->mount();
    d->computerControl->mount();
    d->skills->mount();
    d->diagnosticStreams->mount();
    d->admin->mount();
    d->fixedRoutes->mount(*d->admin);
    d->voice->mount(*d->admin, *d->turns);

    try {
        // These are copies that ensureDevelopmentAccount fills in by reference when they are
        // empty, so accountPassword() and inviteCode() return the values really in use while the
        // options stay as given.
        d->password = options.accountPassword;
        d->inviteCode = options.inviteCode;
        d->accounts->ensureDevelopmentAccount(options.accountEmail, d->password, d->inviteCode);
    } catch (const std::exception &failure) {
        return fail(QStringLiteral("cannot make the development account: ") + QString::fromUtf8(failure.what()));
    }
    d->started = true;
    return true;
}

QString DevCloud::url() const
{
    return d->core.servers.empty() ? QString() : d->core.servers.front()->url();
}

QString DevCloud::httpsUrl() const
{
    return d->core.servers.size() > 1 ? d->core.servers[1]->url() : QString();
}

// Returns the normalised form under which the account is stored, which may differ from the text in
// the options. It works before start too.
QString DevCloud::accountEmail() const
{
    return devcloud::accountKey(d->core.options.accountEmail);
}

QString DevCloud::accountPassword() const
{
    return d->password;
}

QString DevCloud::inviteCode() const
{
    return d->inviteCode;
}

QString DevCloud::adminToken() const
{
    return d->core.adminToken;
}

// Reaches the servers that exist at the time of the call. Before start there are none, so the
// fault would be lost.
void DevCloud::addFault(const QByteArray &method, const QString &pattern, const FakeFault &fault)
{
    d->addFault(DevCloudFaultSwitch{method, pattern, fault});
}

void DevCloud::clearFaults()
{
    for (const auto &server : d->core.servers)
        server->clearFaults();
}

// Call this only after a successful start, because the list is empty until then. It returns the
// HTTP server's model server; the HTTPS server has a separate one.
FakeModelServer &DevCloud::models()
{
    return *d->models.front();
}

std::optional<DevCloudFaultSwitch> DevCloudFaultSwitch::parse(const QString &text, QString *error)
{
    // For "GET /api/v1/sync=fail:503@2" the groups are GET, /api/v1/sync, fail, 503 and 2. The
    // path group is greedy, so the last fitting equals sign divides path from kind: "GET
    // /a=b=drop" gives the path /a=b.
    static const QRegularExpression form(
        QStringLiteral(R"(^\s*([A-Za-z]+)\s+(/\S*)\s*=\s*([a-z]+)(?::(\d+))?(?:@(\d+))?\s*$)"));
    const QRegularExpressionMatch match = form.match(text);
    const auto fail = [error](const QString &reason) -> std::optional<DevCloudFaultSwitch> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    if (!match.hasMatch())
        return fail(QStringLiteral("a fault is \"METHOD PATH=KIND[:ARGUMENT][@TIMES]\": ") + text);
    const std::optional<FakeFault::Kind> kind = FakeFault::kindFromName(match.captured(3));
    if (!kind)
        return fail(QStringLiteral("unknown fault kind: ") + match.captured(3));
    DevCloudFaultSwitch parsed;
    parsed.method = match.captured(1).toUpper().toLatin1();
    parsed.pattern = match.captured(2);
    parsed.fault.kind = *kind;
    if (match.hasCaptured(4) && !match.captured(4).isEmpty()) {
        const qint64 argument = match.captured(4).toLongLong();
        // The meaning of the number depends on the kind. Kinds that have no use for one refuse it,
        // so "drop:5" is an error and not silently a plain drop. Without a number the defaults of
        // FakeFault stand.
        switch (*kind) {
        case FakeFault::Kind::fail:
            if (argument < 100 || argument > 599)
                return fail(QStringLiteral("a failure's status is 100 to 599: ") + match.captured(4));
            parsed.fault.status = int(argument);
            break;
        case FakeFault::Kind::delay:
            parsed.fault.delay = std::chrono::milliseconds(argument);
            break;
        case FakeFault::Kind::oversized:
            parsed.fault.size = argument;
            break;
        case FakeFault::Kind::drop:
        case FakeFault::Kind::duplicate:
        case FakeFault::Kind::malformed:
            return fail(QStringLiteral("this fault kind takes no argument: ") + text);
        }
    }
    if (match.hasCaptured(5) && !match.captured(5).isEmpty())
        parsed.fault.times = match.captured(5).toInt();
    return parsed;
}
