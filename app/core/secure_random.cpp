#include "core/secure_random.h"

#include "core/errors.h"

#include <openssl/rand.h>

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw StateError(QStringLiteral("The secure random source is unavailable"));
    return bytes;
}
