#pragma once

#include <QtCore/QString>

// The path of the desktop execution host that the turn-end crash test
// kills (support/reply_turn_child).
QString replyTurnChildProgram();
