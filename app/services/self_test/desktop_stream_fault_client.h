#pragma once

#include "core/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <chrono>

class Clock;

// What the stream self-test's fault-injecting client saw of the pushes.
struct DesktopStreamFaultMetrics {
    qint64 attempts = 0;
    qint64 preSendFailures = 0;
    qint64 postCommitAckLosses = 0;
    qint64 insertedAcknowledgements = 0;
    qint64 duplicateAcknowledgements = 0;
    qint64 maxRequestLatencyMs = 0;

    // Keys in the document's order.
    Json toJson() const;

    friend bool operator==(const DesktopStreamFaultMetrics &, const DesktopStreamFaultMetrics &) = default;
};

// An HTTP client that loses some of the cloud pushes on purpose, so that
// the durable agent-event queue has to retry them: a few attempts fail
// before they are sent, and a few lose their answer after the cloud has
// committed them, so the retry comes back as a duplicate. Every other
// request goes out unchanged. It is itself the client it wraps: what it
// lets through, its own QNetworkAccessManager side sends.
//
// The API client hands requests to createRequest(), which is this client's
// send.
class FaultInjectingClient final : public QNetworkAccessManager {
public:
    explicit FaultInjectingClient(Clock &clock, QObject *parent = nullptr);
    ~FaultInjectingClient() override;

    const DesktopStreamFaultMetrics &metrics() const { return m_metrics; }

    // Whether attempt n (counted from 1) fails before it is sent, or loses
    // its answer after the cloud committed it.
    static bool failsBeforeSending(qint64 attempt);
    static bool losesAcknowledgement(qint64 attempt);
    // The wait before attempt n goes out: ((17 × n) mod 43) + 5 ms.
    static std::chrono::milliseconds delayBefore(qint64 attempt);

    // Counts one answer of a push: only a 2xx answer with a JSON object
    // body whose "inserted" is a boolean counts.
    void recordAcknowledgement(int status, const QByteArray &body);

    // Aborts what is under way; later requests fail with "client is closed".
    void close();

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;

private:
    class FaultReply;
    void deliver(FaultReply *reply, qint64 attempt, QByteArray body);

    Clock &m_clock;
    DesktopStreamFaultMetrics m_metrics;
    QList<QPointer<QNetworkReply>> m_underWay;
    bool m_closed = false;
};
