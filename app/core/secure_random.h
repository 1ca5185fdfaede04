#pragma once

#include <QtCore/QByteArray>

// Bytes from the operating system's cryptographic random source. Raises
// StateError in the (practically impossible) case that it cannot deliver.
QByteArray secureRandomBytes(int count);

// A draw from the same source, uniform over [0, 1): every double with the
// spacing of the top 53 bits of a random 64-bit word is equally likely.
double secureRandomUnit();
