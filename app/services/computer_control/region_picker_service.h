#pragma once

#include "core/environment.h"

#include <QtCore/QString>

// Locates the screen-region selector program that ships with the
// application; it never starts it.
class RegionPickerService {
public:
    static constexpr const char *kPathVariable = "SCREEN_REGION_SELECTOR_EXE";
    // Folders searched from the executable's own upwards, itself included.
    static constexpr int kSearchedFolders = 8;

    explicit RegionPickerService(QString exePath = resolveDefaultExePath());

    const QString &exePath() const { return m_exePath; }

    // For this process: its environment and its executable's folder.
    static QString resolveDefaultExePath();
    // The variable's file when it names one (its value untrimmed), else the
    // first "runtime/tools/<program>" from the executable's folder upwards,
    // else that path in the executable's own folder.
    static QString resolveExePath(const EnvironmentMap &environment, const QString &executableFolder);

private:
    QString m_exePath;
};
