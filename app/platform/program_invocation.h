#pragma once

#include <string>
#include <vector>

// The program and argument list that start `program` with `arguments`
// (texts in UTF-8; this header stays free of Qt so that the Windows
// implementation builds against the standard library alone). Arguments
// always travel as a list, never spliced into a command text. On Windows a
// batch script (.cmd or .bat) cannot be started by itself: it is handed,
// quoted as one argument, to the command interpreter; a script path holding
// a character the interpreter would read as an operator raises
// std::invalid_argument. Elsewhere the program is started directly.
struct ProgramInvocation {
    std::string program;
    std::vector<std::string> arguments;
};

ProgramInvocation programInvocation(const std::string &program, const std::vector<std::string> &arguments);
