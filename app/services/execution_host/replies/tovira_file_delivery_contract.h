#pragma once

#include <QtCore/QString>

// The instructions by which an ACP or Devin agent hands files to the
// conversation: the native send-file tool, else the project outbox the host
// uploads from.
class ToviraFileDeliveryContract {
public:
    ToviraFileDeliveryContract() = delete;

    // The six contract lines alone.
    static QString contract();
    // The contract, then the trimmed request after "User request:"; the
    // contract alone for a blank text.
    static QString compose(const QString &text);
};
