#pragma once

#include <string>
#include <vector>

// What the desktop self-update needs to know of the system it runs on. Texts
// are UTF-8.
struct DesktopUpdateProfile {
    // The manifest platforms whose installer this build can run, compared
    // trimmed and without case. None: the build has no self-update and every
    // check ends idle.
    std::vector<std::string> platformWords;
    // The installer fetched from the cloud's /dl/ when the manifest names none.
    std::string defaultInstallerName;
    // How an installer URL's path must end (compared lower-cased).
    std::string installerPathSuffix;
    // The installer's file name, matched exactly and with case.
    std::string installerNamePattern;

    // The Windows installer of this application.
    static DesktopUpdateProfile windows();
    // No self-update.
    static DesktopUpdateProfile none();
};

// This build's profile. Only Windows has one: the Windows installer is what
// the cloud offers, and a Linux build cannot run it.
DesktopUpdateProfile desktopUpdateProfile();

// The program that runs the updater script: Windows PowerShell under
// %SystemRoot% when it is there, else "powershell.exe" through the search
// path. Elsewhere there is no interpreter and the text is empty.
std::string desktopUpdateInterpreter();
