/*
 * Draws random bytes from OpenSSL and turns eight of them into a fraction.
 */
#include "core/secure_random.h"

#include "core/errors.h"

#include <openssl/rand.h>

#include <cstring>

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw StateError(QStringLiteral("The secure random source is unavailable"));
    return bytes;
}

double secureRandomUnit()
{
    const QByteArray bytes = secureRandomBytes(sizeof(quint64));
    quint64 value = 0;
    std::memcpy(&value, bytes.constData(), sizeof(value));
    // The shift leaves 53 bits, which a double holds exactly; the factor is 2^-53, so the largest
    // result is 1 - 2^-53.
    return double(value >> 11) * (1.0 / 9007199254740992.0);
}
