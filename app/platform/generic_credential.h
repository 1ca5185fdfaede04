#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt.
#include <optional>
#include <string>

// The blob of one generic credential of the Windows credential store, given
// its target name (UTF-8), copied byte for byte. None when there is no such
// credential, its blob is empty, it cannot be read, or the system has no
// such store.
std::optional<std::string> readWindowsGenericCredential(const std::string &target);
