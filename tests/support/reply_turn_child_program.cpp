/*
 * Returns a path compiled in through a macro holding a string literal.
 */
#include "support/reply_turn_child_program.h"

QString replyTurnChildProgram()
{
    return QStringLiteral(TOVIRA_REPLY_TURN_CHILD);
}
