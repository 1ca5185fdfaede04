#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "services/account_sync/account_chat_sync_source.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <deque>
#include <map>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

// The account-sync coordinator as a session's chat state sees it, in
// memory: pages come from what the test set (and can be held until the test
// releases them), notices are emitted on demand, a queued turn or input
// joins the newest page and emits a notice, and every call is counted and
// recorded. The acceptance wait ends after 15 s on the given clock, as
// the coordinator's does.
class FakeAccountSyncCoordinator final : public AccountChatSyncSource {
public:
    explicit FakeAccountSyncCoordinator(Clock &clock);
    ~FakeAccountSyncCoordinator() override;

    // --- what the test controls ---

    // The answer to a request without a cursor.
    AccountMessagePage newestPage;
    // Answers to requests before a cursor, keyed by the cursor's message id.
    std::map<QString, AccountMessagePage> olderPages;
    // Makes every page request wait until releasePage().
    bool holdPages = false;
    // The next page request fails with this text.
    std::optional<QString> failNextPage;
    std::optional<Json> turnRow;
    QString sendFailure;
    bool caughtUp = true;
    // The next enqueue fails with this text.
    std::optional<QString> failNextEnqueue;
    // Why an item waits after a failed delivery, by its event id.
    std::map<QString, AccountOutboxDelay> delays;

    void emitNotice(QSet<QString> sessionIds = {});
    // Answers the oldest held page request with the page its request asks
    // for as it is now; false when none is held.
    bool releasePage();
    qsizetype heldPageCount() const { return qsizetype(m_heldPages.size()); }
    // Ends the acceptance wait of the id, as taken or as rejected for good
    // with the text; a wait that starts later ends at once.
    void accept(const QString &eventId);
    void reject(const QString &eventId, const QString &error);

    // --- what the test reads ---

    std::vector<AccountMessagePageRequest> pageRequests;
    QList<QPair<QString, QList<PushMessage>>> legacyImports;
    std::vector<AccountTurnRequest> turns;
    std::vector<AccountTurnInputRequest> turnInputs;
    QStringList acceptanceWaits;
    int startCount = 0;
    int wakeCount = 0;
    int pullCount = 0;
    int connectionRestoredCount = 0;

    // --- AccountChatSyncSource ---

    QCoro::Task<AccountLocalDatabase *> database() override;
    Broadcast<AccountSyncNotice> &notices() override { return m_notices; }
    QCoro::Task<void> start() override;
    void wake() override { ++wakeCount; }
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) override;
    qint64 noticeCount() const override { return m_noticeCount; }
    QCoro::Task<AccountMessagePage> sessionMessagePage(QString sessionId, AccountMessagePageRequest request = {}) override;
    QCoro::Task<void> enqueueTurn(AccountTurnRequest request) override;
    QCoro::Task<void> enqueueTurnInput(AccountTurnInputRequest request) override;
    QCoro::Task<bool> waitForOutboxAcceptance(QString eventId) override;
    std::optional<AccountOutboxDelay> outboxDelay(const QString &eventId) const override
    {
        const auto found = delays.find(eventId);
        return found == delays.end() ? std::nullopt : std::optional(found->second);
    }
    void connectionRestored() override { ++connectionRestoredCount; }
    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) override;
    QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) override;
    QCoro::Task<void> importLegacyMessages(QString sessionId, QList<PushMessage> messages) override;
    QCoro::Task<std::optional<Json>> latestTurn(QString sessionId) override;
    QCoro::Task<QString> latestSendFailure(QString sessionId) override;

private:
    struct HeldPage {
        AccountMessagePageRequest request;
        Completer<AccountMessagePage> answer;
    };

    AccountMessagePage pageFor(const AccountMessagePageRequest &request) const;
    // As the coordinator does: the user's message, queued, joins the newest
    // page under "local_" + the client id.
    void storeQueuedUserMessage(const QString &clientId, const QString &text, const DateTime &createdAt);
    Completer<bool> &acceptanceOf(const QString &eventId);

    Clock &m_clock;
    Broadcast<AccountSyncNotice> m_notices;
    qint64 m_noticeCount = 0;
    std::deque<HeldPage> m_heldPages;
    std::map<QString, Completer<bool>> m_acceptances;
};
