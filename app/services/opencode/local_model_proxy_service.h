#pragma once

#include "core/clock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <memory>

// Where the proxy forwards the model requests of one OpenCode server.
struct LocalModelProxyConfig {
    // The part of the request path after "/proxy" is appended to it.
    QString upstreamBaseUrl{};
    QString apiKey{};
    // true: the key goes in `x-api-key`; false: "Bearer <key>" in
    // `authorization`.
    bool useXApiKey = false;
    // Adds the running command's id and lease to forwarded requests.
    bool forwardCommandContext = false;

    friend bool operator==(const LocalModelProxyConfig &, const LocalModelProxyConfig &) = default;
};

// A small HTTP/1.1 server on 127.0.0.1 that stands between the local
// OpenCode servers and the real model upstream, so that the servers never
// see a real credential. Each server is given its own client token; the
// proxy keeps one configuration and one command context per token, so two
// servers never route through each other's upstream or lose each other's
// command context. Bodies stream both ways (a model's server-sent events
// pass through chunk by chunk); a request body may be at most 8 MiB.
//
// Its clients are local programs that read its token from a server's
// environment, so it trusts nothing of a request but the token: a request
// without it is refused on its head, before any of its body is read; a path
// is forwarded only when it stays below "/proxy/" however it is decoded; a
// head whose fields could be read two ways (a bare CR, a NUL, a folded
// line) is refused, and fields of the client's own hop are never passed on.
class LocalModelProxyService {
public:
    static constexpr qint64 kRequestBodyLimit = qint64(8) * 1024 * 1024;
    static constexpr std::chrono::seconds kConnectTimeout{20};
    static constexpr std::chrono::seconds kIdleTimeout{90};
    // The OpenCode servers of one machine send a handful of model requests
    // at a time: when this many connections are open, the oldest one still
    // without its head gives way to a new one (else the new one is closed),
    // and a request whose next bytes take longer than the idle limit is
    // abandoned (once forwarded, the upstream's time-outs apply).
    static constexpr int kMaxConnections = 128;
    static constexpr std::chrono::seconds kRequestIdleLimit{15};
    // A request's whole head must arrive within this of its connection.
    static constexpr std::chrono::seconds kHeadDeadline{10};

    // The clock runs the connection time-outs; `maxConnections` is the
    // listener's cap.
    explicit LocalModelProxyService(Clock &clock = Clock::system(), int maxConnections = kMaxConnections);
    ~LocalModelProxyService();
    LocalModelProxyService(const LocalModelProxyService &) = delete;
    LocalModelProxyService &operator=(const LocalModelProxyService &) = delete;

    // A new client token: 32 bytes of the secure random source in URL-safe
    // base64 without "=", 43 characters.
    static QString makeClientToken();

    // Requests with the token that arrive from now on go where the
    // configuration says. Listens first when nothing does, on a port the
    // system picks; StateError when it cannot.
    void configure(const QString &clientToken, LocalModelProxyConfig config);
    // Refuses the token's requests from now on.
    void forget(const QString &clientToken);
    // "http://127.0.0.1:<port>/proxy"; StateError "model proxy is not
    // running" when nothing listens.
    QString baseUrl() const;
    bool isListening() const;

    // Both trimmed; only when both are non-empty do the token's forwarded
    // requests carry them, else the context is cleared. A request takes the
    // context of the moment it arrives.
    void setKelvraCommandContext(const QString &clientToken, const QString &commandId, const QString &leaseToken);
    void clearKelvraCommandContext(const QString &clientToken);

    // Closes the server at once, dropping open exchanges, and forgets every
    // configuration and context. A later configure listens on a new port.
    void dispose();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
