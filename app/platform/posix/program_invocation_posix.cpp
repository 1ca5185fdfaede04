/*
 * Passes the program and its argument list through unchanged, without an interpreter.
 */
#include "platform/program_invocation.h"

ProgramInvocation programInvocation(const std::string &program, const std::vector<std::string> &arguments)
{
    return {program, arguments};
}
