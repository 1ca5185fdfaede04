#pragma once

#include <QtCore/QByteArray>

class QIODevice;

// Writes every byte, or false. The toolkit reports a write that the disk cut
// short (it filled up half-way) as a partial count without an error, and
// errorString() then reads "Unknown error"; the rest is written again, so
// that the write that fails leaves the device's own reason (a full disk) in
// errorString().
bool writeFully(QIODevice &device, const char *data, qint64 size);
bool writeFully(QIODevice &device, const QByteArray &data);
