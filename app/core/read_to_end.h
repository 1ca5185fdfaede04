#pragma once

#include <QtCore/QByteArray>

#include <optional>

class QIODevice;

// The rest of an open device's bytes, or none when a read fails. Each read
// reports its own failure, so nothing depends on the device's sticky state.
std::optional<QByteArray> readToEnd(QIODevice &device);
