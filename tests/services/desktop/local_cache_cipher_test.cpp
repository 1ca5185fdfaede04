/*
 * Checks the cipher that seals cached text into envelopes: a "tce1:" prefix followed by base64url
 * JSON with members n, c and m. The tests seal text, take envelopes apart or damage them, and
 * expect either the exact text back or no value, never an error. The key lives in a credential
 * store, so several ciphers over one store stand for successive runs of the program, and a second
 * store stands for another installation. Failing stores show the fallback to a key held only in
 * memory.
 */
#include "services/desktop/local_cache_cipher.h"

#include "core/json.h"
#include "core/memory_credential_store.h"
#include "core/text.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString encrypt(LocalCacheCipher &cipher, const QString &text)
{
    return waitForTask(cipher.encrypt(text));
}

std::optional<QString> decrypt(LocalCacheCipher &cipher, const QString &text)
{
    return waitForTask(cipher.decrypt(text));
}

Json envelopeBody(const QString &envelope)
{
    // Skips the five characters of the prefix. Neither result is checked, so this is only for
    // envelopes that encrypt has just made.
    return *json::parse(*base64UrlDecode(envelope.mid(5).toLatin1()));
}

QString makeEnvelope(const QByteArray &body)
{
    // Wraps the given bytes as they are, which lets a test build a well-formed envelope around a
    // malformed body.
    return QStringLiteral("tce1:") + QString::fromLatin1(base64UrlEncode(body));
}

// Has to equal the name the cipher stores its key under, since the tests read and overwrite that
// entry directly.
const QString kKey = QStringLiteral("local_cache.aes_key.v1");

} // namespace

TEST(LocalCacheCipherTest, RoundTripsTextIncludingTheEmptyText)
{
    MemoryCredentialStore store;
    LocalCacheCipher cipher(store);
    for (const QString &text : {QStringLiteral("hello"), QString(), QStringLiteral("新会话 · emoji 😀\n\"quoted\"")}) {
        const QString envelope = encrypt(cipher, text);
        EXPECT_TRUE(envelope.startsWith(QStringLiteral("tce1:")));
        EXPECT_EQ(decrypt(cipher, envelope), text);
    }

    const Json body = envelopeBody(encrypt(cipher, QString()));
    EXPECT_EQ(json::dumpText(body).left(6), QStringLiteral(R"({"n":")")); // members n, c, m in order, no spaces
    // An empty text gives an empty ciphertext, yet the nonce and tag keep their full 12 and 16
    // bytes.
    EXPECT_EQ(json::text(body, "c"), QString());
    EXPECT_EQ(base64UrlDecode(json::text(body, "n").toLatin1())->size(), 12);
    EXPECT_EQ(base64UrlDecode(json::text(body, "m").toLatin1())->size(), 16);
    const QStringList keys{QStringLiteral("n"), QStringLiteral("c"), QStringLiteral("m")};
    QStringList written;
    // Iteration follows the order in the envelope; sorted members would come out as c, m, n and
    // fail the comparison.
    for (const auto &item : body.items())
        written << QString::fromStdString(item.key());
    EXPECT_EQ(written, keys);
}

TEST(LocalCacheCipherTest, FreshNoncesMakeEveryEnvelopeDifferent)
{
    MemoryCredentialStore store;
    LocalCacheCipher cipher(store);
    const QString first = encrypt(cipher, QStringLiteral("same"));
    const QString second = encrypt(cipher, QStringLiteral("same"));
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(cipher, first), QStringLiteral("same"));
    EXPECT_EQ(decrypt(cipher, second), QStringLiteral("same"));
}

TEST(LocalCacheCipherTest, AnythingButAnEnvelopeOfThisKeyGivesNone)
{
    MemoryCredentialStore store;
    LocalCacheCipher cipher(store);

    // Texts that are not envelopes at all do not even touch the key.
    for (const QString &text : {QStringLiteral("plain text"), QString(), QStringLiteral("tce1"),
                                makeEnvelope("[]").toUpper()}) {
        EXPECT_EQ(decrypt(cipher, text), std::nullopt) << text.toStdString();
    }
    // Valid only before the first encrypt, which creates and stores a key.
    EXPECT_TRUE(store.values().isEmpty());

    const QString good = encrypt(cipher, QStringLiteral("secret"));
    Json body = envelopeBody(good);
    // Works on a copy, so each damaged envelope differs from the good one in a single member.
    const auto withMember = [&](const char *name, const Json &value) {
        Json changed = body;
        changed[name] = value;
        return makeEnvelope(json::dump(changed));
    };
    QByteArray tamperedCiphertext = *base64UrlDecode(json::text(body, "c").toLatin1());
    // Flipping one bit keeps the length and the encoding valid, so only the check of the tag can
    // reject it.
    tamperedCiphertext[0] = char(tamperedCiphertext[0] ^ 1);
    Json missingTag = body;
    missingTag.erase("m");

    // These cover a prefix in the wrong case, bodies that are not objects or not JSON, invalid
    // UTF-8, and members that are missing, altered or of the wrong type. "AAAA" decodes to 3 bytes
    // where the tag needs 16. Cutting the last four characters removes at least the closing brace.
    const QString broken[] = {
        QStringLiteral("TCE1:") + good.mid(5),
        makeEnvelope("[]"),
        makeEnvelope("\"text\""),
        makeEnvelope("{not json"),
        makeEnvelope("{\"n\":\"\xff\"}"),
        QStringLiteral("tce1:***"),
        makeEnvelope(json::dump(missingTag)),
        withMember("c", json::fromString(QString::fromLatin1(base64UrlEncode(tamperedCiphertext)))),
        withMember("m", json::fromString(QStringLiteral("AAAA"))),
        withMember("n", Json(5)),
        withMember("c", json::fromString(QStringLiteral("not base64!"))),
        good.left(good.size() - 4),
    };
    for (const QString &text : broken)
        EXPECT_EQ(decrypt(cipher, text), std::nullopt) << text.toStdString();

    // Sealed by another installation: another key.
    MemoryCredentialStore otherStore;
    LocalCacheCipher other(otherStore);
    EXPECT_EQ(decrypt(other, good), std::nullopt);
}

TEST(LocalCacheCipherTest, KeepsTheStoredKeyAndReplacesOneOfTheWrongLength)
{
    MemoryCredentialStore store;
    QString envelope;
    {
        LocalCacheCipher first(store);
        envelope = encrypt(first, QStringLiteral("kept"));
    }
    const QString storedKey = store.values().value(kKey);
    EXPECT_EQ(base64UrlDecode(storedKey.toLatin1())->size(), 32);
    // 32 bytes take 43 base64 characters, and one padding character makes 44.
    EXPECT_EQ(storedKey.size(), 44);

    LocalCacheCipher second(store);
    EXPECT_EQ(decrypt(second, envelope), QStringLiteral("kept"));
    EXPECT_EQ(store.values().value(kKey), storedKey);

    // Decodes without trouble but is half the needed length, so it must be replaced rather than
    // used.
    waitForTask(store.write(kKey, QString::fromLatin1(base64UrlEncode(QByteArray(16, 'k')))));
    LocalCacheCipher third(store);
    EXPECT_EQ(decrypt(third, envelope), std::nullopt);
    EXPECT_EQ(base64UrlDecode(store.values().value(kKey).toLatin1())->size(), 32);
    // The replacement was stored, so this is not the fallback for a failing store.
    EXPECT_FALSE(third.usesProcessOnlyKey());
}

TEST(LocalCacheCipherTest, ConcurrentFirstCallsLoadTheKeyOnce)
{
    MemoryCredentialStore store;
    store.setHold(true);
    LocalCacheCipher cipher(store);
    // Both calls start while the store is held, so the second begins before the first has its key.
    // If each made a key of its own, the later one would overwrite the earlier and one text would
    // become unreadable.
    auto first = cipher.encrypt(QStringLiteral("a"));
    auto second = cipher.encrypt(QStringLiteral("b"));
    store.setHold(false);
    const QString a = waitForTask(std::move(first));
    const QString b = waitForTask(std::move(second));

    // Both were sealed under the one key that was stored.
    LocalCacheCipher fresh(store);
    EXPECT_EQ(decrypt(fresh, a), QStringLiteral("a"));
    EXPECT_EQ(decrypt(fresh, b), QStringLiteral("b"));
}

namespace {
// Global because Qt's message handler is a plain function pointer and cannot carry state.
QStringList g_criticalMessages;
void captureCritical(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg)
        g_criticalMessages << message;
}
} // namespace

TEST(LocalCacheCipherTest, FailingCredentialStoreGivesAProcessOnlyKeyThatIsNeverStored)
{
    // First round: neither reading nor writing works. Second round: the store reads as empty but
    // the new key cannot be saved. Both must end with the same fallback.
    for (const bool failReads : {true, false}) {
        MemoryCredentialStore store;
        store.setFailReads(failReads);
        store.setFailWrites(true);
        g_criticalMessages.clear();
        const auto previous = qInstallMessageHandler(captureCritical);
        LocalCacheCipher cipher(store);
        const QString one = encrypt(cipher, QStringLiteral("one"));
        const QString two = encrypt(cipher, QStringLiteral("two"));
        // Restored before the checks, so messages from here on reach the usual handler again.
        qInstallMessageHandler(previous);

        EXPECT_TRUE(cipher.usesProcessOnlyKey());
        EXPECT_EQ(decrypt(cipher, one), QStringLiteral("one"));
        EXPECT_EQ(decrypt(cipher, two), QStringLiteral("two"));
        EXPECT_TRUE(store.values().isEmpty());
        // Two texts were sealed but only one message appeared. Each round has a new cipher and
        // expects one message again.
        ASSERT_EQ(g_criticalMessages.size(), 1) << "logged once per process";

        // A later process cannot read what this one sealed.
        store.setFailReads(false);
        store.setFailWrites(false);
        LocalCacheCipher later(store);
        EXPECT_EQ(decrypt(later, one), std::nullopt);
    }
}
