/*
 * Collects the rest of a device block by block, telling a failed read from the end by the sign of
 * the count.
 */
#include "core/read_to_end.h"

#include <QtCore/QIODevice>

namespace {

constexpr qsizetype kReadBlock = 64 * 1024;

} // namespace

std::optional<QByteArray> readToEnd(QIODevice &device)
{
    QByteArray content;
    // A sequential device cannot tell how much is still to come.
    if (!device.isSequential())
        content.reserve(qsizetype(qMax<qint64>(0, device.size() - device.pos())));
    QByteArray block(kReadBlock, Qt::Uninitialized);
    while (true) {
        const qint64 got = device.read(block.data(), block.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return content;
        content.append(block.constData(), qsizetype(got));
    }
}
