/*
 * Keeps a session's messages as one sealed JSON text in the preference store. Saving compacts the
 * list, dumps it, seals it and writes it under the session's key; loading runs the same path
 * backwards and compacts again, so entries stored before compaction are brought into the same
 * bounds. The whole list is replaced on each write, and nothing here orders two overlapping saves.
 */
#include "services/account_sync/local_message_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/text.h"

#include <QtCore/QDebug>

#include <nlohmann/json.hpp>

namespace {

const QString kMessagesNotPersisted = QStringLiteral("Local messages were not persisted");
const QString kMessagesNotRemoved = QStringLiteral("Local messages were not removed");

} // namespace

LocalMessageStore::LocalMessageStore(PreferenceStore &preferences, LocalCacheCipher::Encryptor encrypt,
                                     LocalCacheCipher::Decryptor decrypt, QString sessionId)
    : m_preferences(preferences)
    , m_encrypt(std::move(encrypt))
    , m_decrypt(std::move(decrypt))
    , m_sessionId(std::move(sessionId))
{
}

QString LocalMessageStore::key() const
{
    return QLatin1String(kKeyPrefix) + m_sessionId;
}

QString LocalMessageStore::compactActivityContent(const QString &text)
{
    // Keeps the end of the text, so the latest output survives the cut.
    return rightCodeUnits(text, kMaxActivityContent);
}

bool LocalMessageStore::needsCompaction(const PushMessage &message)
{
    // The size counts UTF-16 code units, and a content of exactly 65,536 is left whole. Other
    // render targets are never cut, however long they are.
    return message.renderTarget == QStringLiteral("activity") && message.content.size() > kMaxActivityContent;
}

QList<PushMessage> LocalMessageStore::compactMessages(const QList<PushMessage> &messages)
{
    QList<PushMessage> compacted;
    for (const PushMessage &message : messages) {
        if (message.isHeartbeat())
            continue;
        if (!needsCompaction(message)) {
            compacted.append(message);
            continue;
        }
        // The cut is made on the JSON form, so the content and the fields tied to it change
        // together before fromJson builds the message anew.
        Json wire = message.toJson();
        wire["content"] = json::fromString(compactActivityContent(message.content));
        wire.erase("delta");
        // A cut text no longer matches its hash, which the reader would
        // refuse.
        if (auto metadata = wire.find("metadata"); metadata != wire.end() && metadata->is_object())
            metadata->erase("final_content_sha256");
        compacted.append(PushMessage::fromJson(wire));
    }
    // Counted after the heartbeats are gone, so they take no places. With 620 messages left,
    // mid(120) keeps indexes 120 to 619, still in their order.
    if (compacted.size() > kMaxMessages)
        compacted = compacted.mid(compacted.size() - kMaxMessages);
    return compacted;
}

QCoro::Task<void> LocalMessageStore::saveMessages(QList<PushMessage> messages)
{
    Json list = Json::array();
    for (const PushMessage &message : compactMessages(messages))
        list.push_back(message.toJson());
    // Copies, so a store value that is gone before the seal completes is no
    // harm.
    PreferenceStore &preferences = m_preferences;
    const QString key = this->key();
    const auto encrypt = m_encrypt;
    const QString sealed = co_await encrypt(json::dumpText(list));
    if (!preferences.setString(key, sealed))
        throw StateError(kMessagesNotPersisted);
}

QCoro::Task<QList<PushMessage>> LocalMessageStore::loadMessages()
{
    PreferenceStore &preferences = m_preferences;
    const QString key = this->key();
    const auto encrypt = m_encrypt;
    const auto decrypt = m_decrypt;
    const std::optional<QString> stored = preferences.string(key);
    if (!stored || stored->isEmpty())
        co_return {};
    try {
        const std::optional<QString> opened = co_await decrypt(*stored);
        // No value from decrypt means the stored text is taken as plain JSON and parsed as it
        // stands. The flag then forces the sealed rewrite below even when compaction changes
        // nothing.
        const bool wasPlain = !opened;
        std::optional<Json> decoded = json::parse(opened ? *opened : *stored);
        if (!decoded || !decoded->is_array())
            co_return {};
        QList<PushMessage> messages;
        bool changes = false;
        for (const Json &element : *decoded) {
            // One element that is no object makes the whole list unreadable. The return comes
            // before the rewrite, so the stored value stays as it was.
            if (!element.is_object())
                co_return {};
            PushMessage message = PushMessage::fromJson(element);
            // Noted per message because a cut text does not alter the count: three messages with
            // one long activity text still compact to three. The size comparison further down
            // catches the messages dropped beyond the limit.
            changes = changes || message.isHeartbeat() || needsCompaction(message);
            messages.append(std::move(message));
        }
        QList<PushMessage> compacted = compactMessages(messages);
        changes = changes || compacted.size() != messages.size();
        if (wasPlain || changes) {
            Json list = Json::array();
            for (const PushMessage &message : compacted)
                list.push_back(message.toJson());
            const QString sealed = co_await encrypt(json::dumpText(list));
            if (!preferences.setString(key, sealed))
                throw StateError(kMessagesNotPersisted);
        }
        co_return compacted;
    } catch (const std::exception &error) {
        // Unreadable local history reads as none; the next save replaces it.
        qWarning().noquote() << "[local-messages] load failed:" << error.what();
        co_return {};
    }
}

QCoro::Task<void> LocalMessageStore::clear()
{
    // The co_return below makes this a coroutine, so the error is kept in the task and reaches
    // whoever awaits it, not the plain call.
    if (!m_preferences.remove(key()))
        throw StateError(kMessagesNotRemoved);
    co_return;
}

QCoro::Task<void> LocalMessageStore::clearAll(PreferenceStore &preferences)
{
    if (!preferences.removeWithPrefix(QLatin1String(kKeyPrefix)))
        throw StateError(kMessagesNotRemoved);
    co_return;
}
