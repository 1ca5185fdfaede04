// A session's chat state with 10,000 messages: one full timeline rebuild
// (rows read, deduplicated, merged with the live messages and sorted) after
// the newest message changed, a reload of a page that did not change (as the
// catch-up after a reload reads it), and one streamed delta applied to it,
// next to a bare copy and sort of the same messages in a std::vector. The
// source's pages are made outside the timed region, and their copy is
// printed on its own line.

#include "bench_timer.h"

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/local_message_store.h"
#include "providers/chat/chat_session_cloud.h"
#include "providers/chat/message_provider.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

constexpr int kMessages = 10'000;
constexpr int kDeltas = 1'000;

// Answers every page with the same rows at once. The real source builds a
// fresh page for every read (from SQLite or its cached form) and hands it
// over; this one hands over the copies made ready for it, and copies its
// page only when none is left.
class PageSource final : public AccountChatSyncSource {
public:
    AccountMessagePage page;
    std::deque<AccountMessagePage> ready;
    long reads = 0;

    QCoro::Task<AccountLocalDatabase *> database() override { co_return nullptr; }
    Broadcast<AccountSyncNotice> &notices() override { return m_notices; }
    QCoro::Task<void> start() override { co_return; }
    void wake() override {}
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds) override { co_return true; }
    qint64 noticeCount() const override { return 0; }
    QCoro::Task<AccountMessagePage> sessionMessagePage(QString, AccountMessagePageRequest) override
    {
        ++reads;
        if (!ready.empty()) {
            AccountMessagePage answer = std::move(ready.front());
            ready.pop_front();
            co_return answer;
        }
        // A copy: co_return moves from what it is given.
        const AccountMessagePage answer = page;
        co_return answer;
    }
    QCoro::Task<void> enqueueTurn(AccountTurnRequest) override { co_return; }
    QCoro::Task<void> enqueueTurnInput(AccountTurnInputRequest) override { co_return; }
    QCoro::Task<bool> waitForOutboxAcceptance(QString) override { co_return true; }
    std::optional<AccountOutboxDelay> outboxDelay(const QString &) const override { return std::nullopt; }
    void connectionRestored() override {}
    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest) override
    {
        co_return AccountAttachmentUpload{};
    }
    QCoro::Task<void> cancelPendingAttachment(QString, QString) override { co_return; }
    QCoro::Task<void> importLegacyMessages(QString, QList<PushMessage>) override { co_return; }
    QCoro::Task<std::optional<Json>> latestTurn(QString) override { co_return std::nullopt; }
    QCoro::Task<QString> latestSendFailure(QString) override { co_return QString(); }

private:
    Broadcast<AccountSyncNotice> m_notices;
};

class QuietLink final : public SessionLink {
public:
    void connect() override {}
    void dispose() override {}
    Broadcast<WsStatus> &status() override { return m_status; }
    Broadcast<PushMessage> &messages() override { return m_messages; }
    Broadcast<AgentApprovalItem> &approvals() override { return m_approvals; }
    Broadcast<ComputerControlRunState> &computerControlStates() override { return m_runs; }
    Broadcast<ProjectBindingProposalItem> &projectBindingProposals() override { return m_proposals; }
    Broadcast<AgentTurnState> &agentTurns() override { return m_turns; }

private:
    Broadcast<WsStatus> m_status;
    Broadcast<PushMessage> m_messages;
    Broadcast<AgentApprovalItem> m_approvals;
    Broadcast<ComputerControlRunState> m_runs;
    Broadcast<ProjectBindingProposalItem> m_proposals;
    Broadcast<AgentTurnState> m_turns;
};

// A conversation: user and agent messages in turns, a few seconds apart.
std::vector<Json> sessionRows()
{
    std::vector<Json> rows;
    rows.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        const bool user = i % 2 == 0;
        const std::string turn = "turn_" + std::to_string(i / 2);
        rows.push_back(Json::object({{"message_id", "msg_" + std::to_string(i)},
                                     {"message_seq", i + 1},
                                     {"client_message_id", user ? "client_" + std::to_string(i) : ""},
                                     {"turn_id", turn},
                                     {"sender", user ? "user" : "assistant"},
                                     {"status", "committed"},
                                     {"body", std::string(user ? 80 : 600, 'x')},
                                     {"metadata_json", R"({"kernel_type":"codex"})"},
                                     {"created_at", 1'700'000'000'000 + qint64(i) * 3000},
                                     {"attachment_id", ""}}));
    }
    return rows;
}

template<typename Ready>
void spinUntil(Ready ready)
{
    while (!ready())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QCoro::Task<void> reload(MessageProvider &provider, bool &done)
{
    co_await provider.loadHistory(true);
    done = true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir logDir;
    VirtualClock clock;
    AgentDiagnosticLogService diagnostics(clock, EnvironmentMap{}, logDir.path());
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher(credentials);
    MemoryPreferenceStore preferences;
    ApiServiceOptions apiOptions;
    apiOptions.accountIdProvider = [] { return std::optional<QString>(QStringLiteral("bench@example.com")); };
    apiOptions.clock = &clock;
    ApiService api(QStringLiteral("http://127.0.0.1:9"), QString(), apiOptions);
    PageSource source;
    source.page.rows = sessionRows();

    MessageProviderServices services;
    services.api = &api;
    services.accountSync = &source;
    services.startReliableSender = []() -> QCoro::Task<void> { co_return; };
    services.sendFile = [](FileSendTask) -> QCoro::Task<void> { co_return; };
    services.localStore = std::make_shared<LocalMessageStore>(preferences, cipher.encryptor(), cipher.decryptor(),
                                                             QStringLiteral("bench"));
    services.clock = &clock;
    services.diagnostics = &diagnostics;
    services.cloud = ChatSessionCloud::forApi(api, [] { return QString(); });
    auto sink = [](ReplyArchiveEntry) -> QCoro::Task<std::optional<ReplyArchiveRecord>> { co_return std::nullopt; };
    MessageProvider provider(services, sink, QStringLiteral("bench"), std::make_unique<QuietLink>());
    spinUntil([&] { return provider.timelineMessages().size() == kMessages; });

    const QList<PushMessage> loaded = provider.timelineMessages();
    const std::vector<PushMessage> bare(loaded.cbegin(), loaded.cend());
    const auto copyAndSort = [&] {
        std::vector<PushMessage> copy = bare;
        std::stable_sort(copy.begin(), copy.end(),
                         [](const PushMessage &a, const PushMessage &b) { return a.createdAt < b.createdAt; });
        keep(copy);
    };

    std::printf("session: %d messages, %d streamed deltas per stream\n", kMessages, kDeltas);
    // The pages a reload reads are copied before the timed region: making a
    // page is the source's work, not the chat state's.
    const long readsBefore = source.reads;
    {
        bool done = false;
        reload(provider, done);
        spinUntil([&] { return done; });
    }
    const long readsPerReload = std::max(1L, source.reads - readsBefore);
    const auto timedReload = [&] {
        for (long i = 0; i < readsPerReload; ++i)
            source.ready.push_back(source.page);
        const double start = threadMicroseconds();
        bool done = false;
        reload(provider, done);
        spinUntil([&] { return done; });
        const double spent = threadMicroseconds() - start;
        source.ready.clear();
        return spent;
    };
    Figures rebuild{1e300, 1e300};
    Figures unchanged{1e300, 1e300};
    for (int round = 0; round < 25; ++round) {
        // The newest reply's text changed, as a reload after a notice finds
        // it: the whole timeline is merged again.
        source.page.rows.back()["body"] = std::string(600, 'x') + " " + std::to_string(round);
        rebuild.ours = std::min(rebuild.ours, timedReload());
        unchanged.ours = std::min(unchanged.ours, timedReload());
        rebuild.baseline = std::min(rebuild.baseline, microsecondsPerCallInRound(copyAndSort, 1));
        unchanged.baseline = rebuild.baseline;
    }
    std::printf("(%ld page reads per reload, each page copied before the timed region)\n", readsPerReload);
    printFigures("full rebuild", "vector copy + sort", rebuild);
    printFigures("reload, page unchanged", "vector copy + sort", unchanged);
    printFigures("  page copy, not timed above", "vector copy + sort",
                 compare(
                     [&] {
                         const AccountMessagePage copy = source.page;
                         keep(copy);
                     },
                     copyAndSort));

    int stream = 0;
    PushMessage delta = PushMessage::fromJson(Json::object({{"session_id", "bench"},
                                                            {"conversation_id", "turn_live"},
                                                            {"msg_type", "stream"},
                                                            {"sender", "pc"},
                                                            {"is_final", false},
                                                            {"content", "a few more words "},
                                                            {"created_at", "2030-01-01T00:00:00Z"}}));
    const Figures deltas = compare(
        [&] {
            delta.streamId = QStringLiteral("stream_%1").arg(++stream);
            for (int i = 0; i < kDeltas; ++i)
                provider.addLocalMessage(delta);
        },
        copyAndSort);
    printFigures("one streamed delta", "vector copy + sort", Figures{deltas.ours / kDeltas, deltas.baseline});
    provider.dispose();
    return 0;
}
