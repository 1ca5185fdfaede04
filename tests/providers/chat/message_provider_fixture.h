#pragma once

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "providers/chat/message_provider.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/fake_account_sync_coordinator.h"
#include "support/fake_chat_session_cloud.h"
#include "support/fake_session_link.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

// One session's chat state over a fake account sync and a fake link, on a
// virtual clock, with its legacy cache in memory. Sessions are "s1".
class MessageProviderFixture : public ::testing::Test {
protected:
    static constexpr const char *kSession = "s1";

    MessageProviderFixture();
    ~MessageProviderFixture() override;

    // Builds the provider, counts its notifications and waits until its
    // start-up has run through the catch-up.
    MessageProvider &create();
    // Builds it without waiting.
    MessageProvider &createOnly();
    // Waits until every page request so far was answered and the posted
    // events ran.
    void settle();
    void seedLegacyCache(const QList<PushMessage> &messages);
    QList<PushMessage> legacyCache();
    QStringList timelineIds() const;

    // A row of the account database's page: message columns, the body and
    // optional attachment columns over `extra`.
    static Json row(const QString &id, const QString &body, qint64 createdAtMs, qint64 seq = 0,
                    const Json &extra = Json::object());
    static AccountMessagePage page(std::vector<Json> rows, bool hasMore = false,
                                   std::optional<qint64> nextBeforeCreatedAt = std::nullopt,
                                   const QString &nextBeforeMessageId = {});

    VirtualClock clock;
    TempDir logDir;
    AgentDiagnosticLogService diagnostics{clock, EnvironmentMap{}, logDir.path()};
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferences;
    ApiService api;
    FakeAccountSyncCoordinator sync{clock};
    std::shared_ptr<FakeChatSessionCloud> cloud = std::make_shared<FakeChatSessionCloud>();
    FakeSessionLink *link = nullptr;

    int senderStarts = 0;
    QList<FileSendTask> fileSends;
    // What the next file hand-over does, instead of succeeding.
    std::function<void(FileSendTask &)> onSendFile;
    QList<ReplyArchiveEntry> archived;
    // The next archive write fails.
    bool failNextArchive = false;
    // Saves of the provider's legacy cache so far.
    int cacheSaves = 0;
    // When set, the provider's restore of a non-empty legacy cache waits for
    // it, which keeps the provider in its start-up buffering.
    std::optional<Completer<void>> restoreGate;

    std::unique_ptr<MessageProvider> provider;
    int notifications = 0;
    BroadcastSubscription listener;
};
