/*
 * Seals text into printable envelopes with AES-256-GCM and opens them again. Both directions first
 * await one shared key, which the first caller makes the loader read from the credential store or
 * create there. Sealing then draws a nonce, encrypts, and wraps nonce, ciphertext and tag as
 * base64url inside JSON; opening undoes those layers in reverse and gives none as soon as one does
 * not fit. If the store fails, a random key held in memory takes over and a flag records it.
 */
#include "services/desktop/local_cache_cipher.h"

#include "core/credential_store.h"
#include "core/json.h"
#include "core/secure_random.h"
#include "core/text.h"

#include <QtCore/QLoggingCategory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace {

Q_LOGGING_CATEGORY(lcCipher, "tovira.cache_cipher")

constexpr int kKeyLength = 32;
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;

// Owns one OpenSSL context for the length of a call, so the early returns in seal and open need no
// cleanup. The pointer is null when allocation fails; both functions test it before use, and
// freeing null is harmless.
struct CipherContext {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

auto *ucharData(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}
auto *ucharData(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

struct Sealed {
    QByteArray ciphertext;
    QByteArray tag;
};

// Encrypts in one pass. GCM works as a stream, so the ciphertext is as long as the plaintext: 5
// bytes in, 5 bytes out, plus a separate 16-byte tag. The key must be 32 bytes and the nonce 12,
// because OpenSSL reads that many from the bare pointers and nothing here checks them. None means
// that an OpenSSL call failed.
std::optional<Sealed> seal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext)
{
    CipherContext c;
    Sealed out;
    out.ciphertext.resize(plaintext.size());
    out.tag.resize(kTagLength);
    int length = 0;
    int finalLength = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, ucharData(key), ucharData(nonce)) != 1)
        return std::nullopt;
    // GCM needs no update call for an empty text (and an empty QByteArray
    // has no buffer to pass).
    if (!plaintext.isEmpty()
        && EVP_EncryptUpdate(c.ctx, ucharData(out.ciphertext), &length, ucharData(plaintext), int(plaintext.size())) != 1)
        return std::nullopt;
    // The final call has no bytes left to give in this mode, but it must run before the tag can be
    // read. A length other than 0 is treated as a failure.
    unsigned char tail[16];
    if (EVP_EncryptFinal_ex(c.ctx, tail, &finalLength) != 1 || finalLength != 0
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, out.tag.data()) != 1)
        return std::nullopt;
    return out;
}

// Reverses seal. The tag is taken by value because the OpenSSL control call wants a writable
// pointer.
std::optional<QByteArray> open(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext,
                               QByteArray tag)
{
    // These sizes come from the envelope, so they are checked before OpenSSL reads 12 and 16 bytes
    // from the buffers.
    if (nonce.size() != kNonceLength || tag.size() != kTagLength)
        return std::nullopt;
    CipherContext c;
    QByteArray plaintext(ciphertext.size(), Qt::Uninitialized);
    int length = 0;
    int finalLength = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, ucharData(key), ucharData(nonce)) != 1)
        return std::nullopt;
    // What this call decrypts is not yet authenticated; it must not leave the function before the
    // final call has accepted the tag.
    if (!ciphertext.isEmpty()
        && EVP_DecryptUpdate(c.ctx, ucharData(plaintext), &length, ucharData(ciphertext), int(ciphertext.size())) != 1)
        return std::nullopt;
    unsigned char tail[16];
    // The tag is checked in the final call: a wrong key or a changed byte fails here.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1
        || EVP_DecryptFinal_ex(c.ctx, tail, &finalLength) != 1 || finalLength != 0)
        return std::nullopt;
    plaintext.resize(length);
    return plaintext;
}

} // namespace

// Shared between the cipher and the running load, so that the load can still deliver its result
// into valid memory if the cipher is destroyed meanwhile.
struct LocalCacheCipher::KeyState {
    // Empty until the first call of key(); afterwards the one result on which later callers wait
    // too.
    std::optional<Completer<QByteArray>> loading;
    bool processOnly = false;
};

LocalCacheCipher::LocalCacheCipher(CredentialStore &credentials)
    : m_credentials(credentials)
    , m_key(std::make_shared<KeyState>())
{
}

LocalCacheCipher::~LocalCacheCipher() = default;

bool LocalCacheCipher::usesProcessOnlyKey() const
{
    // Also false before the first encrypt or decrypt and while the key is still loading.
    return m_key->processOnly;
}

QCoro::Task<QByteArray> LocalCacheCipher::key()
{
    if (!m_key->loading) {
        // The completer must exist before the load starts, since the load completes it through the
        // shared state and may do so before it first suspends. It also marks the load as started:
        // a second caller arriving during the wait skips this block and gets the same key.
        m_key->loading.emplace();
        loadOrCreateKey(m_credentials, m_key);
    }
    const Completer<QByteArray> loading = *m_key->loading;
    co_return co_await loading;
}

QCoro::Task<void> LocalCacheCipher::loadOrCreateKey(CredentialStore &credentials, std::shared_ptr<KeyState> state)
{
    const QString name = QString::fromLatin1(kKeyName);
    QString failure;
    // A read that throws and a write that throws end in the same fallback below. A stored value
    // that is absent, empty, undecodable or not 32 bytes is no failure: it is replaced by a new
    // key, and envelopes sealed under an earlier key then decrypt to none.
    try {
        const std::optional<QString> stored = co_await credentials.read(name);
        if (stored && !stored->isEmpty()) {
            const auto decoded = base64UrlDecode(stored->toLatin1());
            if (decoded && decoded->size() == kKeyLength) {
                state->loading->complete(*decoded);
                co_return;
            }
        }
        const QByteArray fresh = secureRandomBytes(kKeyLength);
        const QString encoded = QString::fromLatin1(base64UrlEncode(fresh));
        // The write comes before the key is handed out, so waiters receive a new key as a lasting
        // one only after the store has taken it.
        co_await credentials.write(name, encoded);
        state->loading->complete(fresh);
        co_return;
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    // The cache stays usable for this run, but what it seals now cannot be
    // read by a later process; say so once, loudly. The key itself is never
    // written anywhere.
    qCCritical(lcCipher).noquote() << "Credential store unavailable; private cache text is sealed with a key for this"
                                      " process only:"
                                   << failure;
    // Set before completing, so that a caller resumed by the key already sees the right answer
    // from usesProcessOnlyKey().
    state->processOnly = true;
    state->loading->complete(secureRandomBytes(kKeyLength));
}

QCoro::Task<QString> LocalCacheCipher::encrypt(QString text)
{
    const QByteArray keyBytes = co_await key();
    // A new nonce for each text: repeating one under the same key would break GCM's secrecy and
    // its tag. Equal texts therefore give different envelopes.
    const QByteArray nonce = secureRandomBytes(kNonceLength);
    const auto sealed = seal(keyBytes, nonce, text.toUtf8());
    if (!sealed)
        throw StateError(QStringLiteral("AES-GCM encryption failed"));
    Json envelope = Json::object();
    envelope["n"] = base64UrlEncode(nonce).toStdString();
    envelope["c"] = base64UrlEncode(sealed->ciphertext).toStdString();
    envelope["m"] = base64UrlEncode(sealed->tag).toStdString();
    // The parts are raw bytes, which JSON cannot hold, hence the inner base64url; the 12-byte
    // nonce becomes 16 characters. The outer layer turns the JSON into one plain ASCII token after
    // the prefix.
    co_return QString::fromLatin1(kEnvelopePrefix) + QString::fromLatin1(base64UrlEncode(json::dump(envelope)));
}

QCoro::Task<std::optional<QString>> LocalCacheCipher::decrypt(QString text)
{
    const QString prefix = QString::fromLatin1(kEnvelopePrefix);
    if (!text.startsWith(prefix, Qt::CaseSensitive))
        co_return std::nullopt;
    const auto body = base64UrlDecode(text.mid(prefix.size()).toLatin1());
    if (!body || !decodeUtf8Strict(*body))
        co_return std::nullopt;
    const auto envelope = json::parse(*body);
    if (!envelope || !envelope->is_object())
        co_return std::nullopt;

    // The key is awaited only once the text has proved to be a JSON object, so foreign text does
    // not start a load from the credential store.
    const QByteArray keyBytes = co_await key();
    const auto member = [&](const char *name) -> std::optional<QByteArray> {
        const auto value = json::string(*envelope, name);
        if (!value)
            return std::nullopt;
        return base64UrlDecode(value->toLatin1());
    };
    const auto ciphertext = member("c");
    const auto nonce = member("n");
    const auto tag = member("m");
    if (!ciphertext || !nonce || !tag)
        co_return std::nullopt;
    const auto plaintext = open(keyBytes, *nonce, *ciphertext, *tag);
    if (!plaintext)
        co_return std::nullopt;
    co_return decodeUtf8Strict(*plaintext);
}

LocalCacheCipher::Encryptor LocalCacheCipher::encryptor()
{
    // The function value holds a bare pointer to this cipher, which must outlive it and the tasks
    // it starts.
    return [this](QString text) { return encrypt(std::move(text)); };
}

LocalCacheCipher::Decryptor LocalCacheCipher::decryptor()
{
    return [this](QString text) { return decrypt(std::move(text)); };
}
