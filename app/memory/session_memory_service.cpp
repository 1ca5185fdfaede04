/*
 * Records finished conversation turns twice: in a short per-session file of recent turns, and as a
 * faceted memory in the project's index. recordTurn clips the texts and queues the work,
 * runRecording checks that the service still exists, and record does the writing. Retrievers are
 * opened on a project's first recording and then kept. The vocabulary is loaded separately and
 * should be ready before that, because a retriever keeps the vocabulary it was created with.
 */
#include "memory/session_memory_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "memory/faceted/retriever.h"
#include "memory/memory_files.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

// An owned copy of one turn with its texts already clipped, so the queued work does not depend on
// the caller's strings.
struct SessionMemoryService::PendingTurn {
    QString user;
    QString assistant;
    QString kernel;
    QString projectKey;
    QString sessionId;
    QString turnId;
};

namespace {

// A file that cannot be opened gives an empty list, so a session without a file reads as having no
// turns.
QList<QByteArray> nonBlankLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines.append(line);
    }
    return lines;
}

} // namespace

SessionMemoryService::SessionMemoryService(QString root, const Clock &clock, FailureReport reportFailure)
    : m_root(std::move(root))
    , m_clock(clock)
    , m_reportFailure(std::move(reportFailure))
{
}

SessionMemoryService::~SessionMemoryService() = default;

// Trims and lowers the name before hashing, so " Foo" and "foo" share a key. The hex digest can
// serve as a file name whatever characters the name contains.
QString SessionMemoryService::keyOf(const QString &name)
{
    return sha256Hex(name.trimmed().toLower().toUtf8());
}

QString SessionMemoryService::clipTurnText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() <= kTurnTextLimit)
        return trimmed;
    // The ellipsis comes on top of the limit, so a clipped text can be one code unit longer than
    // kTurnTextLimit.
    return leftCodeUnits(trimmed, kTurnTextLimit) + QChar(0x2026);
}

QString SessionMemoryService::summaryOf(const QString &userText, const QString &assistantText)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    // The reply is preferred; the user's text stands in when there is none. Runs of white space,
    // line breaks included, then shrink to one space before the length is measured.
    QString summary = (assistantText.isEmpty() ? userText : assistantText);
    summary.replace(whiteSpace, QStringLiteral(" "));
    if (summary.size() <= kSummaryLimit)
        return summary;
    // Three units are held back for the dots, so the summary stays within kSummaryLimit.
    return leftCodeUnits(summary, kSummaryLimit - 3) + QStringLiteral("...");
}

QString SessionMemoryService::recentTurnsPath(const QString &sessionId) const
{
    return QDir(m_root).filePath(QStringLiteral("sessions/") + keyOf(sessionId) + QStringLiteral(".jsonl"));
}

QString SessionMemoryService::projectIndexPath(const QString &projectKey) const
{
    return QDir(m_root).filePath(QStringLiteral("projects/") + keyOf(projectKey) + QStringLiteral(".jsonl"));
}

// Tells whether a retriever is open in this object, not whether a file exists on disk.
bool SessionMemoryService::hasProjectIndex(const QString &projectKey) const
{
    return m_retrievers.contains(projectKey);
}

SessionMemoryService::VocabularyLoader SessionMemoryService::assetVocabularyLoader()
{
    return [](QString fileName) -> QCoro::Task<std::optional<QString>> {
        QFile file(QStringLiteral(":/assets/memory_vocab/") + fileName);
        // A facet without a resource file yields nothing, which loadVocabulary treats as a facet
        // with no terms.
        if (!file.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        co_return QString::fromUtf8(file.readAll());
    };
}

QCoro::Task<void> SessionMemoryService::ensureVocabulary(VocabularyLoader loader)
{
    // Set only after a complete load, so once it is there later calls return at once and their
    // loader goes unused.
    if (m_vocabulary)
        co_return;
    // Nothing of this object is touched after the wait.
    auto start = [this, loader = std::move(loader)] { return loadVocabulary(loader); };
    co_await m_vocabularyFlight.run(std::move(start));
}

// Takes the loader by value so that the coroutine owns it across its waits, even after the
// starting lambda is gone.
QCoro::Task<void> SessionMemoryService::loadVocabulary(VocabularyLoader loader)
{
    const LifetimeToken alive = m_lifetime.token();
    auto vocabulary = std::make_shared<VocabularyManager>();
    for (const Dimension dimension : allDimensions()) {
        const QString fileName = dimensionKey(dimension) + QStringLiteral(".json");
        const std::optional<QString> text = co_await loader(fileName);
        // The service may be destroyed during the wait, so this comes before anything else after
        // it. No wait follows the last check, which is why the assignment at the end needs none of
        // its own.
        if (!alive)
            co_return;
        if (!text || text->isEmpty())
            continue;
        // A bad file costs at most its own facet: the terms read before the error stay, and the
        // loop goes on to the next facet.
        try {
            const std::optional<Json> document = json::parse(*text);
            if (!document)
                throw FormatError(QStringLiteral("not JSON"));
            vocabulary->loadDimData(dimension, *document);
        } catch (const std::exception &error) {
            qWarning().noquote() << "[session-memory] vocabulary" << fileName << "skipped:" << error.what();
        }
    }
    // Published whole, so no recording sees a half-filled vocabulary. Retrievers created earlier
    // keep theirs.
    m_vocabulary = std::move(vocabulary);
}

QCoro::Task<void> SessionMemoryService::recordTurn(QString userText, QString assistantText, QString kernel,
                                                   QString projectKey, QString sessionId, QString turnId)
{
    PendingTurn turn{clipTurnText(userText), clipTurnText(assistantText), std::move(kernel), std::move(projectKey),
                     std::move(sessionId), std::move(turnId)};
    // Tested after trimming, so a turn of nothing but white space is dropped. One with text on a
    // single side is recorded.
    if (turn.user.isEmpty() && turn.assistant.isEmpty())
        co_return;
    // Captures the token beside the raw pointer, because the operation may run when the service is
    // already gone.
    auto operation = [self = this, alive = m_lifetime.token(), turn = std::move(turn)] {
        return runRecording(self, alive, turn);
    };
    co_await m_writes.run(std::move(operation));
}

// Works through self and must test the token before using it. One test is enough, since record
// runs through without a wait.
QCoro::Task<void> SessionMemoryService::runRecording(SessionMemoryService *self, LifetimeToken alive, PendingTurn turn)
{
    if (!alive)
        co_return;
    try {
        self->record(turn);
    } catch (const std::exception &error) {
        // The failure is logged and goes no further, so a full disk, for instance, does not break
        // the conversation awaiting recordTurn.
        qWarning().noquote() << "[session-memory] record failed:" << error.what();
    }
}

void SessionMemoryService::record(const PendingTurn &turn)
{
    // Read once, so the session line and the memory carry the same moment.
    const DateTime now = m_clock.nowUtc();
    memory_files::ensureFolder(m_root);
    memory_files::ensureFolder(QDir(m_root).filePath(QStringLiteral("sessions")));

    const QString path = recentTurnsPath(turn.sessionId);
    const QList<MemoryTurn> recent = recentTurns(turn.sessionId);
    // Compares clipped texts with the last stored turn alone and ignores the turn id. Turns A, A
    // leave one line, while A, B, A leave three. A repeat skips the project index too.
    if (!recent.isEmpty() && recent.last() == MemoryTurn{turn.user, turn.assistant})
        return;

    Json line = Json::object();
    line["turn_id"] = json::fromString(turn.turnId);
    line["user"] = json::fromString(turn.user);
    line["assistant"] = json::fromString(turn.assistant);
    line["kernel"] = json::fromString(turn.kernel);
    line["at"] = json::fromString(now.toIso8601());
    // The session file comes first; if this throws, the project index is left untouched.
    memory_files::append(path, json::dump(line) + '\n');
    trimRecentTurns(path);

    FacetedRetriever &retriever = retrieverFor(turn.projectKey);
    const QString id = QStringLiteral("turn_") + keyOf(turn.turnId);
    // The id derives from the turn id, so recording the same turn again does not add it to the
    // index twice.
    if (retriever.store().contains(id))
        return;
    Json metadata = Json::object();
    metadata["session_id"] = json::fromString(turn.sessionId);
    metadata["turn_id"] = json::fromString(turn.turnId);
    metadata["kernel"] = json::fromString(turn.kernel);
    // The analysed text leaves out the USER and ASSISTANT labels, so they cannot match as facet
    // terms. Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5 seconds.
    retriever.addMemory(QStringLiteral("USER: ") + turn.user + QStringLiteral("\n\nASSISTANT: ") + turn.assistant, id,
                        metadata, turn.user + QLatin1Char('\n') + turn.assistant,
                        summaryOf(turn.user, turn.assistant), double(now.millisecondsSinceEpoch()) / 1000.0);
}

void SessionMemoryService::trimRecentTurns(const QString &path) const
{
    const QList<QByteArray> lines = nonBlankLines(path);
    if (lines.size() <= kRecentLinesLimit)
        return;
    QByteArray kept;
    // With 12 lines and 5 to keep, copying starts at index 7. kRecentLinesKept must not exceed
    // kRecentLinesLimit, which keeps this start from going below zero.
    for (qsizetype i = lines.size() - kRecentLinesKept; i < lines.size(); ++i)
        kept += lines[i] + '\n';
    memory_files::replace(path, kept);
}

FacetedRetriever &SessionMemoryService::retrieverFor(const QString &projectKey)
{
    if (const auto found = m_retrievers.constFind(projectKey); found != m_retrievers.constEnd())
        return **found;
    // A project whose index failed to open is not kept, so the next
    // recording of that project tries again.
    auto store = std::make_unique<MemoryStore>(projectIndexPath(projectKey));
    // Must come before initIdf, which reads the entries and raises StateError on a closed store.
    store->open();
    // Without a loaded vocabulary the retriever gets one of its own, holding just the time labels
    // its constructor adds.
    auto vocabulary = m_vocabulary ? m_vocabulary : std::make_shared<VocabularyManager>();
    // Captures a copy of the callback and not the service, so the retriever can report without
    // reaching back into it.
    FacetedRetriever::SaveFailureReport reportSaveFailure = [report = m_reportFailure](std::exception_ptr failure) {
        if (report)
            report(QStringLiteral("document_frequencies_not_saved"), failure);
    };
    auto retriever = std::make_shared<FacetedRetriever>(std::move(store), std::move(vocabulary), m_clock,
                                                        std::move(reportSaveFailure));
    retriever->initIdf();
    // The retriever lives on the heap, so the returned reference stays valid when the hash grows
    // and moves its pointers.
    m_retrievers.insert(projectKey, retriever);
    return *retriever;
}

// Returns the turns oldest first. A line that does not decode to an object is skipped and does not
// count toward the limit.
QList<MemoryTurn> SessionMemoryService::recentTurns(const QString &sessionId) const
{
    QList<MemoryTurn> turns;
    for (const QByteArray &line : nonBlankLines(recentTurnsPath(sessionId))) {
        const std::optional<Json> decoded = json::parse(line);
        if (!decoded || !decoded->is_object())
            continue;
        turns.append(MemoryTurn{json::text(*decoded, "user"), json::text(*decoded, "assistant")});
    }
    // Between trims the file may hold more lines than are kept, so the tail is cut here too: of 7
    // turns with 5 kept, the first 2 are dropped.
    if (turns.size() > kRecentLinesKept)
        turns = turns.mid(turns.size() - kRecentLinesKept);
    return turns;
}

// Has no wait of its own: the file is read in full on the thread that runs the coroutine.
QCoro::Task<QList<MemoryTurn>> SessionMemoryService::readRecentTurns(QString sessionId)
{
    co_return recentTurns(sessionId);
}
