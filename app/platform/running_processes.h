#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ids of the running processes whose program file is named `imageName`
// (UTF-8; compared without regard to case on Windows, exactly elsewhere),
// read from the system's process table without starting a program. None
// when the table cannot be read.
std::optional<std::vector<std::int64_t>> runningProcessIds(const std::string &imageName);
