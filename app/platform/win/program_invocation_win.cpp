#include "platform/program_invocation.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

bool endsWithIgnoringCase(const std::string &text, const std::string &suffix)
{
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

} // namespace

ProgramInvocation programInvocation(const std::string &program, const std::vector<std::string> &arguments)
{
    if (!endsWithIgnoringCase(program, ".cmd") && !endsWithIgnoringCase(program, ".bat"))
        return {program, arguments};
    // cmd.exe keeps the quotes around the script path (which the process
    // layer adds when the path holds a blank) only while nothing in it reads
    // as an operator or a variable.
    if (program.find_first_of("\"%^&|<>!") != std::string::npos)
        throw std::invalid_argument("batch script path holds a character the command interpreter would interpret");
    std::vector<std::string> shellArguments{"/d", "/c", program};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    return {"cmd.exe", shellArguments};
}
