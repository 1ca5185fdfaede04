#pragma once

#include "core/completer.h"
#include "core/lifetime.h"
#include "models/push_message.h"
#include "providers/chat/message_list_state.h"
#include "providers/chat/message_row_memo.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class AccountChatSyncSource;
class AgentDiagnosticLogService;
class ApiService;
class MessageWorkingState;

// What the history of a session is read through.
struct MessageHistoryServices {
    ApiService *api = nullptr;
    AccountChatSyncSource *accountSync = nullptr;
    AgentDiagnosticLogService *diagnostics = nullptr;
};

// The history of a session's timeline in the account database: the newest
// page, reloaded by one drain however many ask for it, the older pages
// paged in on request, and the catch-up of account sync. Each load merges
// the pages with what the timeline holds besides them.
class MessageHistoryLoader {
public:
    static constexpr std::chrono::seconds kCatchUpBudget{30};

    // The state, the working flag and the services must outlive it.
    MessageHistoryLoader(MessageListState &state, MessageWorkingState &working, MessageHistoryServices services,
                         QString sessionId, MessageListHooks hooks);
    MessageHistoryLoader(const MessageHistoryLoader &) = delete;
    MessageHistoryLoader &operator=(const MessageHistoryLoader &) = delete;

    bool hasMore() const { return m_hasMore; }
    bool loadingOlder() const { return m_loadingOlder; }
    bool isLoading() const { return m_loading; }
    // Whether the last load of the newest page found nothing.
    bool latestPageIsEmpty() const { return m_latestPageMessages.isEmpty(); }

    // Reloads the newest page, then wakes account sync and catches up.
    QCoro::Task<void> loadHistory(bool quiet);
    // True when an older page was added.
    QCoro::Task<bool> loadOlderHistory();
    // Joins the running drain or starts one; completes when it ends.
    QCoro::Task<void> loadAccountMessages(bool forceFresh = false);
    QCoro::Task<void> catchUpAccountMessages(bool forceFresh = false);

private:
    QCoro::Task<void> runPageLoadDrain(Completer<void> run);
    QCoro::Task<void> loadOnePage(bool forceFresh);
    QCoro::Task<void> runCatchUp(Completer<void> run, bool forceFresh);
    void rebuildTimeline();
    bool pagesHaveDistinctMergeKeys(const QList<PushMessage> &pages);
    void takeCursorFrom(bool hasMore, std::optional<qint64> nextBeforeCreatedAt, const QString &nextBeforeMessageId);

    MessageListState &m_state;
    MessageWorkingState &m_working;
    ApiService &m_api;
    AccountChatSyncSource &m_accountSync;
    AgentDiagnosticLogService &m_diagnostics;
    const QString m_sessionId;
    MessageListHooks m_hooks;
    bool m_loading = false;
    bool m_loadedOnce = false;
    bool m_loadingOlder = false;
    bool m_hasMore = true;
    QString m_olderCursorCreatedAt;
    QString m_olderCursorMessageId;
    std::optional<Completer<void>> m_pageLoadRun;
    std::optional<Completer<void>> m_catchUpRun;
    bool m_pageLoadPending = false;
    bool m_pendingForceFresh = false;
    // The newest page's rows, converted once while they stay the same.
    MessageRowMemo m_latestRows;
    QList<PushMessage> m_latestPageMessages;
    QList<PushMessage> m_olderMessages;
    bool m_olderLoaded = false;
    // The last rebuild's pages and result, kept while merging those pages
    // into that result again would give it back.
    struct SettledTimeline {
        QList<PushMessage> older;
        QList<PushMessage> latest;
        QList<PushMessage> messages;
        QSet<QString> knownIds;
    };
    std::optional<SettledTimeline> m_settled;
    // The pages last checked for distinct merge keys, and the answer.
    struct CheckedPages {
        QList<PushMessage> pages;
        bool distinct = false;
    };
    std::optional<CheckedPages> m_checkedPages;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
