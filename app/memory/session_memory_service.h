#pragma once

#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class FacetedRetriever;
class VocabularyManager;

struct MemoryTurn {
    QString user;
    QString assistant;

    friend bool operator==(const MemoryTurn &, const MemoryTurn &) = default;
};

// Remembers finished turns on this machine: per session a short JSON-lines
// file of the latest turns (<root>/sessions/<key>.jsonl), per project a
// faceted index of all of them (<root>/projects/<key>.jsonl). The composition
// root holds the process's one service, rooted at the data folder's "memory".
class SessionMemoryService {
public:
    static constexpr qsizetype kTurnTextLimit = 6000;
    static constexpr qsizetype kSummaryLimit = 160;
    static constexpr int kRecentLinesKept = 20;
    static constexpr int kRecentLinesLimit = 40;

    // A vocabulary file name in, its text out; none when it cannot be read.
    using VocabularyLoader = std::function<QCoro::Task<std::optional<QString>>(QString)>;

    // Told of a failure the service gets over by itself (the document
    // frequencies of an index not saved), with an event name; the
    // composition root records it in the diagnostic log.
    using FailureReport = std::function<void(QString event, std::exception_ptr failure)>;

    SessionMemoryService(QString root, const Clock &clock, FailureReport reportFailure);
    ~SessionMemoryService();
    SessionMemoryService(const SessionMemoryService &) = delete;
    SessionMemoryService &operator=(const SessionMemoryService &) = delete;

    const QString &root() const { return m_root; }

    // The application's own vocabularies, compiled in under
    // ":/assets/memory_vocab/".
    static VocabularyLoader assetVocabularyLoader();
    // Once per service: asks the loader for "<facet key>.json" of every
    // facet in order. Missing files are skipped; a file that goes wrong
    // part way keeps what was read before the fault.
    QCoro::Task<void> ensureVocabulary(VocabularyLoader loader);

    // Never fails: a failed recording is printed and the next one runs
    // normally. Recordings run one after another in call order.
    QCoro::Task<void> recordTurn(QString userText, QString assistantText, QString kernel, QString projectKey,
                                 QString sessionId, QString turnId);
    // The last 20 turns of the session, oldest first.
    QCoro::Task<QList<MemoryTurn>> readRecentTurns(QString sessionId);

    // Lower-case hex SHA-256 of the name trimmed and lower-cased.
    static QString keyOf(const QString &name);
    // Trimmed; beyond 6,000 code units cut there and "…" appended.
    static QString clipTurnText(const QString &text);
    // White space runs made one blank; beyond 160 code units the first 157
    // and "...".
    static QString summaryOf(const QString &userText, const QString &assistantText);

    QString recentTurnsPath(const QString &sessionId) const;
    QString projectIndexPath(const QString &projectKey) const;
    // Whether a retriever of the project is open in this process.
    bool hasProjectIndex(const QString &projectKey) const;

private:
    struct PendingTurn;
    static QCoro::Task<void> runRecording(SessionMemoryService *self, LifetimeToken alive, PendingTurn turn);
    void record(const PendingTurn &turn);
    QList<MemoryTurn> recentTurns(const QString &sessionId) const;
    void trimRecentTurns(const QString &path) const;
    FacetedRetriever &retrieverFor(const QString &projectKey);
    QCoro::Task<void> loadVocabulary(VocabularyLoader loader);

    QString m_root;
    const Clock &m_clock;
    FailureReport m_reportFailure;
    std::shared_ptr<VocabularyManager> m_vocabulary;
    QHash<QString, std::shared_ptr<FacetedRetriever>> m_retrievers;
    SerialChain m_writes;
    SingleFlight<void> m_vocabularyFlight;
    Lifetime m_lifetime;
};
