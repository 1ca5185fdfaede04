#pragma once

#include "core/completer.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class CredentialStore;

// The one cipher through which private text of the local stores passes
// before it is written. A text becomes a self-describing envelope
// "tce1:<base64url of {"n":nonce,"c":ciphertext,"m":tag}>" sealed with
// AES-256-GCM under a key made once per installation and kept in the
// credential store.
class LocalCacheCipher {
public:
    static constexpr const char *kKeyName = "local_cache.aes_key.v1";
    static constexpr const char *kEnvelopePrefix = "tce1:";

    explicit LocalCacheCipher(CredentialStore &credentials);
    ~LocalCacheCipher();
    LocalCacheCipher(const LocalCacheCipher &) = delete;
    LocalCacheCipher &operator=(const LocalCacheCipher &) = delete;

    QCoro::Task<QString> encrypt(QString text);
    // The plaintext, or none for anything that is not an envelope sealed
    // with this installation's key. Never raises.
    QCoro::Task<std::optional<QString>> decrypt(QString text);

    // The two operations as function values, the form the stores take.
    using Encryptor = std::function<QCoro::Task<QString>(QString)>;
    using Decryptor = std::function<QCoro::Task<std::optional<QString>>(QString)>;
    Encryptor encryptor();
    Decryptor decryptor();

    // True once the key has been loaded and it is one that will not outlive
    // this process (the credential store failed).
    bool usesProcessOnlyKey() const;

private:
    struct KeyState;
    QCoro::Task<QByteArray> key();
    static QCoro::Task<void> loadOrCreateKey(CredentialStore &credentials, std::shared_ptr<KeyState> state);

    CredentialStore &m_credentials;
    std::shared_ptr<KeyState> m_key;
};
