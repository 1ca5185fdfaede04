#pragma once

#include <QtCore/QString>

// A failure's text form (errorTextForm) as a user reads it: the kind's name
// in front ("Bad state: ", "FormatException: ", "Exception: ",
// "Unsupported operation: ") goes, as often as it came (a failure that came
// back through the cloud carries it once more). Only a leading name goes:
// removed anywhere, "Exception: " would cut "FormatException: x" down to
// "Formatx".
QString withoutFailureKind(const QString &textForm);
