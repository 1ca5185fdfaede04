#pragma once

#include <QtCore/QString>

// The one test of whether an agent's error text means that its context window
// is full.
bool isKernelContextOverflowText(const QString &text);
