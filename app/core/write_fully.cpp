/*
 * Calls device.write() again on the unwritten rest until nothing is left.
 */
#include "core/write_fully.h"

#include <QtCore/QIODevice>

bool writeFully(QIODevice &device, const char *data, qint64 size)
{
    qint64 written = 0;
    while (written < size) {
        const qint64 step = device.write(data + written, size - written);
        // Zero counts as failure too, or the loop might never end.
        if (step <= 0)
            return false;
        written += step;
    }
    return true;
}

bool writeFully(QIODevice &device, const QByteArray &data)
{
    return writeFully(device, data.constData(), data.size());
}
