#pragma once

#include <QtCore/QByteArray>

// Bytes from the operating system's cryptographic random source. Raises
// StateError in the (practically impossible) case that it cannot deliver.
QByteArray secureRandomBytes(int count);
