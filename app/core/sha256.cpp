/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, in one call for bytes in memory or
 * piece by piece through a context. The streaming way sets the context up in the constructor,
 * feeds it through addData() and closes it with result() or hexResult(). Both ways share one
 * fetched algorithm and one hex writer.
 */
#include "core/sha256.h"

#include "core/errors.h"

#include <QtCore/QFile>
#include <QtCore/QIODevice>

#include <openssl/evp.h>

namespace {

constexpr int kDigestLength = 32;

// Fetched once: looking the algorithm up by name on every digest costs more
// than hashing a few kilobytes.
const EVP_MD *sha256Algorithm()
{
    // A failed fetch is remembered as well, so each later call raises again instead of trying
    // anew.
    static const EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!algorithm)
        throw StateError(QStringLiteral("SHA-256 is unavailable in the crypto library"));
    return algorithm;
}

[[noreturn]] void digestFailed()
{
    throw StateError(QStringLiteral("SHA-256 digest failed"));
}

QString hexText(const unsigned char *digest)
{
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    QString text(2 * kDigestLength, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    // Two digits a byte, high half first: 0xA7 becomes "a7".
    for (int i = 0; i < kDigestLength; ++i) {
        *out++ = kHex[digest[i] >> 4];
        *out++ = kHex[digest[i] & 0xF];
    }
    return text;
}

} // namespace

void Sha256::ContextFree::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    // The context is null when its allocation failed, so it is tested before OpenSSL gets it.
    if (!m_context || EVP_DigestInit_ex2(m_context.get(), sha256Algorithm(), nullptr) != 1)
        digestFailed();
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView bytes)
{
    if (EVP_DigestUpdate(m_context.get(), bytes.data(), std::size_t(bytes.size())) != 1)
        digestFailed();
}

bool Sha256::addData(QIODevice &device)
{
    char buffer[1 << 15];
    qint64 count = 0;
    // The end (0) and a failed read (-1) both leave the loop; the device's atEnd() then decides
    // the answer.
    while ((count = device.read(buffer, sizeof buffer)) > 0)
        addData(QByteArrayView(buffer, count));
    return device.atEnd();
}

QByteArray Sha256::result()
{
    QByteArray digest(kDigestLength, Qt::Uninitialized);
    // Finalising closes the context. hexResult() comes through here too, so an object gives its
    // digest once, by one of the two.
    if (EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char *>(digest.data()), nullptr) != 1)
        digestFailed();
    return digest;
}

QString Sha256::hexResult()
{
    const QByteArray digest = result();
    return hexText(reinterpret_cast<const unsigned char *>(digest.constData()));
}

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(kDigestLength, Qt::Uninitialized);
    if (EVP_Digest(bytes.data(), std::size_t(bytes.size()), reinterpret_cast<unsigned char *>(digest.data()), nullptr,
                   sha256Algorithm(), nullptr)
        != 1)
        digestFailed();
    return digest;
}

QString sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[kDigestLength];
    if (EVP_Digest(bytes.data(), std::size_t(bytes.size()), digest, nullptr, sha256Algorithm(), nullptr) != 1)
        digestFailed();
    return hexText(digest);
}

QString sha256OfFile(const QString &path)
{
    QFile file(path);
    Sha256 hash;
    // Hashing starts only on an open file, and either failure takes its reason from the file's
    // errorString().
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(file))
        throw FileSystemError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString(), path);
    return hash.hexResult();
}
