#pragma once

#include <QtCore/QString>

// The codec of kernel model ids that carry a reasoning-effort and a speed
// suffix: base, then optionally "-" and an effort word ("none", "low",
// "medium", "high", "xhigh", "max"), then optionally "-" and a speed word
// ("fast", "priority"). The words are case-sensitive. None of the operations
// fails.
class DevinModelId {
public:
    struct Parts {
        QString base;
        // "effort-speed", the effort or the speed alone, or "".
        QString suffix;

        friend bool operator==(const Parts &, const Parts &) = default;
    };

    static Parts split(const QString &id);
    // base-effort; the trimmed base alone when either is empty or the effort
    // is "default".
    static QString compose(const QString &base, const QString &effort);
    // A sort key: effort rank times ten plus one for fast, two for priority;
    // -1 for no suffix.
    static int effortRank(const QString &suffix);
};
