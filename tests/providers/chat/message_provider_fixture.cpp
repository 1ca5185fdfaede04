/*
 * Builds a MessageProvider on fakes and brings it to a settled state for provider tests. The
 * services handed over count or store what the provider does in the fixture's members. createOnly
 * just builds the provider, create also waits for the first pull and lets the pages through, and
 * settle repeats that last part after later steps. The legacy cache helpers open their own store
 * on the same preferences, cipher and session, so a cache seeded before the provider is created is
 * there for it to restore.
 */
#include "message_provider_fixture.h"

#include "core/errors.h"
#include "services/account_sync/local_message_store.h"

namespace {

// The options carry the address of the clock, so the clock must outlive the ApiService built from
// them.
ApiServiceOptions providerApiOptions(Clock &clock)
{
    ApiServiceOptions options;
    options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token")); };
    options.accountIdProvider = [] { return std::optional<QString>(QStringLiteral("person@example.com")); };
    options.clock = &clock;
    return options;
}

// Holds a restore back until the test opens the gate. The parameters are taken by value because
// the coroutine goes on after its caller has returned, and references could dangle during the
// wait.
QCoro::Task<std::optional<QString>> decryptAfter(Completer<void> gate, LocalCacheCipher::Decryptor decrypt,
                                                 QString text)
{
    co_await gate;
    const std::optional<QString> opened = co_await decrypt(std::move(text));
    co_return opened;
}

} // namespace

MessageProviderFixture::MessageProviderFixture()
    : api(QStringLiteral("http://127.0.0.1:9"), QString(), providerApiOptions(clock))
{
}

// The order matters. The listener is cancelled first so that closing down no longer counts as a
// notification, and the provider is disposed and freed while the services it points to still
// exist. The last drain lets queued work run before the members go.
MessageProviderFixture::~MessageProviderFixture()
{
    listener.cancel();
    if (provider)
        provider->dispose();
    provider.reset();
    drainEvents();
}

MessageProvider &MessageProviderFixture::createOnly()
{
    MessageProviderServices services;
    services.api = &api;
    services.accountSync = &sync;
    services.startReliableSender = [this]() -> QCoro::Task<void> {
        ++senderStarts;
        co_return;
    };
    services.sendFile = [this](FileSendTask task) -> QCoro::Task<void> {
        fileSends.push_back(task);
        // The task is stored before the hook runs, so the hook already finds this send in the
        // list.
        if (onSendFile)
            onSendFile(fileSends.last());
        co_return;
    };
    // A save seals the list once; a restore opens it, after the gate when
    // there is one.
    LocalCacheCipher::Encryptor encrypt = [this, encrypt = cipher.encryptor()](QString text) {
        ++cacheSaves;
        return encrypt(std::move(text));
    };
    LocalCacheCipher::Decryptor decrypt = [this, decrypt = cipher.decryptor()](QString text) {
        // The gate is looked at on each decryption, not when the store is built, so it applies to
        // restores that start while it is set.
        return restoreGate ? decryptAfter(*restoreGate, decrypt, std::move(text)) : decrypt(std::move(text));
    };
    services.localStore = std::make_shared<LocalMessageStore>(preferences, std::move(encrypt), std::move(decrypt),
                                                             QString::fromLatin1(kSession));
    services.clock = &clock;
    services.diagnostics = &diagnostics;
    services.cloud = cloud;
    auto fakeLink = std::make_unique<FakeSessionLink>();
    // The pointer is taken before the move below empties fakeLink. The provider owns the link from
    // then on, so the pointer is good only while the provider lives.
    link = fakeLink.get();
    auto sink = [this](ReplyArchiveEntry entry) -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
        // Reading the flag also clears it, so one request fails and the next succeeds. The entry
        // of the failed call is not added to archived.
        if (std::exchange(failNextArchive, false))
            throw FileSystemError(QStringLiteral("disk full"), QStringLiteral("replies"));
        archived.push_back(entry);
        co_return ReplyArchiveRecord{};
    };
    provider = std::make_unique<MessageProvider>(services, sink, QString::fromLatin1(kSession), std::move(fakeLink));
    // Added after construction, so notifications sent while the provider is being built are not
    // counted.
    listener = provider->addListener([this] { ++notifications; });
    return *provider;
}

MessageProvider &MessageProviderFixture::create()
{
    MessageProvider &created = createOnly();
    // Until the provider has asked for a page, settle has nothing to release. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(waitUntil([&] { return sync.pullCount >= 1; }));
    settle();
    return created;
}

// Releasing a page may lead the provider to ask for another, so events are drained after each one
// until releasePage reports none left. With holdPages set the loop does not run, and the pages
// wait for the test to release them.
void MessageProviderFixture::settle()
{
    drainEvents();
    while (!sync.holdPages && sync.releasePage())
        drainEvents();
    drainEvents();
}

void MessageProviderFixture::seedLegacyCache(const QList<PushMessage> &messages)
{
    LocalMessageStore store(preferences, cipher.encryptor(), cipher.decryptor(), QString::fromLatin1(kSession));
    waitForTask(store.saveMessages(messages));
}

QList<PushMessage> MessageProviderFixture::legacyCache()
{
    LocalMessageStore store(preferences, cipher.encryptor(), cipher.decryptor(), QString::fromLatin1(kSession));
    return waitForTask(store.loadMessages());
}

// Keeps the timeline's own order, so comparing the list checks the order as well. A provider must
// have been created first.
QStringList MessageProviderFixture::timelineIds() const
{
    QStringList ids;
    for (const PushMessage &message : provider->timelineMessages())
        ids.push_back(message.id);
    return ids;
}

// Builds a committed assistant message whose turn is named after its id: m1 gets turn_m1. Fields
// in extra are applied last, so they replace a default of the same name or add a new one, for
// example a sender of "user" in place of "assistant".
Json MessageProviderFixture::row(const QString &id, const QString &body, qint64 createdAtMs, qint64 seq,
                                 const Json &extra)
{
    Json row = Json::object({{"message_id", id.toStdString()},
                             {"session_id", kSession},
                             {"message_seq", seq},
                             {"client_message_id", ""},
                             {"client_turn_id", ""},
                             {"turn_id", "turn_" + id.toStdString()},
                             {"sender", "assistant"},
                             {"status", "committed"},
                             {"body", body.toStdString()},
                             {"metadata_json", ""},
                             {"created_at", createdAtMs},
                             {"attachment_id", ""}});
    for (const auto &[key, value] : extra.items())
        row[key] = value;
    return row;
}

AccountMessagePage MessageProviderFixture::page(std::vector<Json> rows, bool hasMore,
                                                std::optional<qint64> nextBeforeCreatedAt,
                                                const QString &nextBeforeMessageId)
{
    AccountMessagePage page;
    page.rows = std::move(rows);
    page.hasMore = hasMore;
    page.nextBeforeCreatedAt = nextBeforeCreatedAt;
    page.nextBeforeMessageId = nextBeforeMessageId;
    return page;
}
