#pragma once

#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The timeline of one session's chat as the provider and the objects it owns
// share it: the messages, the ids already held, the texts of the last
// failures and whether the provider is disposed. The provider owns it; the
// objects it hands it to change it in place.
struct MessageListState {
    QList<PushMessage> messages;
    QSet<QString> knownIds;
    // A load or stream failure shown until the next good load or send.
    std::optional<QString> errorText;
    // The last send's failure; it outranks every other error.
    QString sendFailureText;
    bool disposed = false;
};

// What an object the provider owns asks of the provider.
struct MessageListHooks {
    // The timeline or a flag changed: listeners hear it unless disposed.
    std::function<void()> listChanged;
    // Rewrite the legacy local cache from the current timeline.
    std::function<void()> persistCache;
    // Work nobody awaits, tied to the provider's lifetime; its failure is
    // recorded under `event`.
    std::function<void(const char *event, QCoro::Task<void> task)> runInBackground;
};
