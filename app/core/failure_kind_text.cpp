/*
 * Strips the known kind names from the front of a failure text until none is left.
 */
#include "core/failure_kind_text.h"

QString withoutFailureKind(const QString &textForm)
{
    QString text = textForm;
    // "Bad state: Exception: x" becomes "Exception: x" in the first pass and "x" in the second;
    // the third removes nothing and ends the loop.
    for (bool removed = true; removed;) {
        removed = false;
        for (const QLatin1String kind : {QLatin1String("Exception: "), QLatin1String("Bad state: "),
                                         QLatin1String("FormatException: "),
                                         QLatin1String("Unsupported operation: ")}) {
            if (text.startsWith(kind)) {
                text.remove(0, kind.size());
                removed = true;
            }
        }
    }
    return text;
}
