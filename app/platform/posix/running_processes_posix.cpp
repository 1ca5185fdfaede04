#include "platform/running_processes.h"

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>

namespace {

// The file name of the process's program as it was started: the last
// component of its first argument.
std::string programNameOf(const std::string &pid)
{
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    const std::string first = arguments.substr(0, arguments.find('\0'));
    const std::size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

bool isProcessId(const char *name)
{
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::vector<std::int64_t>> runningProcessIds(const std::string &imageName)
{
    DIR *processes = opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::vector<std::int64_t> ids;
    while (const dirent *entry = readdir(processes)) {
        if (!isProcessId(entry->d_name))
            continue;
        // A process that ended while the table was read has no name left.
        if (programNameOf(entry->d_name) == imageName)
            ids.push_back(std::stoll(entry->d_name));
    }
    closedir(processes);
    return ids;
}
