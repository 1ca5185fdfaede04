#pragma once

#include "models/push_message.h"
#include "services/desktop/local_cache_cipher.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class PreferenceStore;

// The older per-session message cache: the visible timeline of one session
// as one sealed JSON list under "chat_messages_<session id>". Also the one
// place of the rule that bounds a long activity text.
class LocalMessageStore {
public:
    static constexpr const char *kKeyPrefix = "chat_messages_";
    static constexpr qsizetype kMaxMessages = 500;
    static constexpr qsizetype kMaxActivityContent = 65'536;

    LocalMessageStore(PreferenceStore &preferences, LocalCacheCipher::Encryptor encrypt,
                      LocalCacheCipher::Decryptor decrypt, QString sessionId);

    // The session id as given, neither trimmed nor hashed.
    QString key() const;

    // The text, or its newest 65,536 code units (65,535 when the cut would
    // start on the low half of a surrogate pair).
    static QString compactActivityContent(const QString &text);
    // Without heartbeats, with long activity texts cut, the newest 500.
    static QList<PushMessage> compactMessages(const QList<PushMessage> &messages);

    // Raises when sealing or the write fails.
    QCoro::Task<void> saveMessages(QList<PushMessage> messages);
    // Never fails: anything unreadable gives an empty list. A plain JSON
    // value, or one that compaction changes, is rewritten sealed.
    QCoro::Task<QList<PushMessage>> loadMessages();
    QCoro::Task<void> clear();
    // Every key with the prefix, at sign-out.
    static QCoro::Task<void> clearAll(PreferenceStore &preferences);

private:
    static bool needsCompaction(const PushMessage &message);

    PreferenceStore &m_preferences;
    LocalCacheCipher::Encryptor m_encrypt;
    LocalCacheCipher::Decryptor m_decrypt;
    QString m_sessionId;
};
