/*
 * Tracks the WebSocket links of sessions and workers and sends frames to them. A handshake filter
 * checks the request and records the link as not yet open, the opened callback marks it open, and
 * the closed callback removes it. The send and query methods consider open links only and look
 * across the servers, since a client may connect to either. Frames from workers, and the end of
 * their links, go on to the one registered worker listener.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sqlite_database.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace devcloud {

Links::Links(Core &core)
    : m_core(core)
{
}

Links::~Links()
{
    // The endpoints' listeners call into this object: end them first.
    m_sessionEndpoints.clear();
    m_workerEndpoints.clear();
}

void Links::mount(Accounts &accounts)
{
    // The link maps and the endpoints are parallel vectors indexed by server. Each pass has to add
    // one entry to all four, or the indexes captured by the callbacks would point at the wrong
    // server.
    for (std::size_t server = 0; server < m_core.servers.size(); ++server) {
        FakeCloud &cloud = *m_core.servers[server];
        m_sessionLinks.emplace_back();
        m_workerLinks.emplace_back();

        auto session = std::make_unique<FakeWebSocketEndpoint>(cloud, "/ws", FakeWebSocketEndpoint::Scope::ownPath);
        session->setRecording(false);
        session->setHandshakeFilter([this, server, &accounts](const FakeRequest &handshake) {
            return sessionHandshake(server, handshake, accounts);
        });
        FakeWebSocketEndpoint::Listener sessionListener;
        sessionListener.opened = [this, server](int index) {
            // The entry was made by the handshake. Until open is set here, sendToSession passes
            // the link over, so "connected" is the first frame this class sends on it.
            if (const auto it = m_sessionLinks[server].find(index); it != m_sessionLinks[server].end()) {
                it->second.open = true;
                m_sessionEndpoints[server]->sendJson(index, Json{{"type", "connected"}, {"data", Json::object()}});
            }
        };
        sessionListener.closed = [this, server](int index) { m_sessionLinks[server].erase(index); };
        session->setListener(std::move(sessionListener));
        m_sessionEndpoints.push_back(std::move(session));

        auto worker = std::make_unique<FakeWebSocketEndpoint>(cloud, "/ws/worker", FakeWebSocketEndpoint::Scope::ownPath);
        worker->setRecording(false);
        // The worker link has heartbeats of its own; a "ping" frame is not
        // part of its protocol.
        worker->setAnswerPings(false);
        worker->setHandshakeFilter([this, server](const FakeRequest &handshake) { return workerHandshake(server, handshake); });
        FakeWebSocketEndpoint::Listener workerListener;
        workerListener.opened = [this, server](int index) {
            if (const auto it = m_workerLinks[server].find(index); it != m_workerLinks[server].end()) {
                it->second.open = true;
                // One counter runs across the servers, so links opened on different servers can be
                // compared: the larger number is the newer link.
                it->second.openedAt = ++m_openCount;
            }
        };
        workerListener.text = [this, server](int index, const QByteArray &text) { workerText(server, index, text); };
        workerListener.closed = [this, server](int index) {
            const auto it = m_workerLinks[server].find(index);
            if (it == m_workerLinks[server].end())
                return;
            // Copied before the erase, which destroys the entry. The erase in turn comes before
            // the listener call, so a listener that asks isWorkerOnline() no longer counts this
            // link.
            const QString workerId = it->second.key;
            m_workerLinks[server].erase(it);
            if (m_workerListener.closed)
                m_workerListener.closed(workerId);
        };
        worker->setListener(std::move(workerListener));
        m_workerEndpoints.push_back(std::move(worker));
    }
}

// Returns 0 to accept the connection, or the HTTP status to refuse it with. A refused handshake
// leaves no entry behind.
int Links::sessionHandshake(std::size_t server, const FakeRequest &handshake, Accounts &accounts)
{
    const std::optional<Accounts::Ticket> ticket = accounts.takeTicket(handshake.query(QStringLiteral("ticket")).value_or(QString()));
    if (!ticket)
        return 401;
    // The filter runs right after the endpoint numbered the connection.
    const int index = m_sessionEndpoints[server]->connectionCount() - 1;
    // The key is the session id here and the worker id on worker links. The link starts out not
    // open.
    m_sessionLinks[server][index] = Connection{server, index, ticket->email, ticket->sessionId, 0, false};
    return 0;
}

int Links::workerHandshake(std::size_t server, const FakeRequest &handshake)
{
    const std::optional<Caller> caller = m_core.caller(handshake);
    if (!caller)
        return 401;
    const QString workerId = handshake.query(QStringLiteral("worker_id")).value_or(QString()).trimmed();
    const QString headerId = QString::fromUtf8(handshake.header("X-Kelvra-Worker-ID").value_or(QByteArray())).trimmed();
    // The worker has to name itself in both the query and the header, and the two must agree. This
    // is checked before the database is asked whether the worker belongs to the caller's account,
    // which would give 403.
    if (workerId.isEmpty() || headerId != workerId)
        return 400;
    SqliteStatement query = m_core.db->prepare("SELECT 1 FROM workers WHERE worker_id = ? AND email = ?");
    query.bind(1, workerId).bind(2, caller->email);
    if (!query.step())
        return 403;
    const int index = m_workerEndpoints[server]->connectionCount() - 1;
    m_workerLinks[server][index] = Connection{server, index, caller->email, workerId, 0, false};
    return 0;
}

void Links::workerText(std::size_t server, int index, const QByteArray &text)
{
    const auto it = m_workerLinks[server].find(index);
    if (it == m_workerLinks[server].end())
        return;
    const std::optional<Json> frame = json::parse(text);
    // Text that is not a JSON object is dropped without an answer, and the link stays up.
    if (!frame || !frame->is_object())
        return;
    // A copy, so the id stays valid even if the listener's work ends up removing this link.
    const QString workerId = it->second.key;
    if (m_workerListener.frame)
        m_workerListener.frame(workerId, *frame);
}

// Each open link of the session gets the frame, so several windows on one session all see it. With
// no such link the frame is dropped, not queued.
void Links::sendToSession(const QString &email, const QString &sessionId, const Json &frame)
{
    for (std::size_t server = 0; server < m_sessionLinks.size(); ++server) {
        for (const auto &[index, connection] : m_sessionLinks[server]) {
            if (connection.open && connection.email == email && connection.key == sessionId)
                m_sessionEndpoints[server]->sendJson(index, frame);
        }
    }
}

bool Links::sendToWorker(const QString &workerId, const Json &frame)
{
    // The latest link of the worker: an older one may linger until the
    // worker's next connection attempt closes it.
    const Connection *latest = nullptr;
    // With two open links numbered 3 and 5, the one numbered 5 is chosen. The pointer into the map
    // stays valid because nothing is added or removed before the send.
    for (const auto &links : m_workerLinks) {
        for (const auto &[index, connection] : links) {
            if (connection.open && connection.key == workerId && (!latest || connection.openedAt > latest->openedAt))
                latest = &connection;
        }
    }
    if (!latest)
        return false;
    m_workerEndpoints[latest->server]->sendJson(latest->index, frame);
    // True says that an open link was found and given the frame, not that the worker has received
    // it.
    return true;
}

bool Links::isWorkerOnline(const QString &workerId) const
{
    for (const auto &links : m_workerLinks) {
        for (const auto &[index, connection] : links) {
            if (connection.open && connection.key == workerId)
                return true;
        }
    }
    return false;
}

qint64 Links::workerLinkOpening(const QString &workerId) const
{
    // Stays 0 when the worker has no open link. A reconnect gives a larger number, so comparing
    // two results shows whether the worker has opened a newer link in between.
    qint64 latest = 0;
    for (const auto &links : m_workerLinks) {
        for (const auto &[index, connection] : links) {
            if (connection.open && connection.key == workerId)
                latest = std::max(latest, connection.openedAt);
        }
    }
    return latest;
}

void Links::closeWorkerLinks(const QString &workerId, const QString &email)
{
    // Gathered first: a close may change the links while they are walked.
    std::vector<std::pair<std::size_t, int>> closing;
    for (std::size_t server = 0; server < m_workerLinks.size(); ++server) {
        for (const auto &[index, connection] : m_workerLinks[server]) {
            // The account has to match as well, so a worker id alone does not close a link that
            // belongs to another account.
            if (connection.open && connection.key == workerId && connection.email == email)
                closing.emplace_back(server, index);
        }
    }
    for (const auto &[server, index] : closing)
        m_workerEndpoints[server]->close(index);
}

QStringList Links::onlineWorkers(const QString &email) const
{
    std::vector<const Connection *> open;
    for (const auto &links : m_workerLinks) {
        for (const auto &[index, connection] : links) {
            if (connection.open && connection.email == email)
                open.push_back(&connection);
        }
    }
    // Newest link first. The loop below keeps a worker's first appearance, so each is listed once,
    // at the place of its newest link: openings A=1, B=2, A=3 give A, B.
    std::sort(open.begin(), open.end(), [](const Connection *a, const Connection *b) { return a->openedAt > b->openedAt; });
    QStringList workers;
    for (const Connection *connection : open) {
        if (!workers.contains(connection->key))
            workers.push_back(connection->key);
    }
    return workers;
}

void Links::setWorkerListener(WorkerListener listener)
{
    // The callbacks read this member when an event arrives, so it may be set after mount().
    // Setting it again replaces the earlier listener.
    m_workerListener = std::move(listener);
}

} // namespace devcloud
