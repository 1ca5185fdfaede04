#pragma once

#include "models/push_session.h"

#include <QtCore/QList>
#include <QtCore/QString>

// What a main screen built anew (a language switch) takes over from the one
// it replaces: the session shown, and those made there that no load of the
// account's list has shown yet.
struct ShellCarriedSessions {
    QString selectedSessionId;
    QList<PushSession> madeNotYetLoaded;
};
