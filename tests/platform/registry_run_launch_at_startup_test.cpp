/*
 * Checks which reg.exe commands manage the Run value and in what order, with no real registry
 * behind them. The entry hands each command to the runner, which logs it, applies it to a set of
 * value names and returns an exit code, 0 for success. A value under an older name also counts as
 * enabled until enabling replaces it.
 */
#include "platform/registry_run_launch_at_startup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The Run key's values behind reg.exe; every command is recorded as one line.
struct Registry {
    std::set<std::string> values;
    bool refuseAdd = false;
    std::vector<std::string> commands;

    LaunchAtStartup::Runner runner()
    {
        // Holds a pointer to this Registry, which therefore must not move and must outlive the
        // entry; the tests declare it first, so it is destroyed last.
        return [this](const std::string &program, const std::vector<std::string> &arguments) {
            std::string line = program;
            for (const std::string &argument : arguments)
                line += " [" + argument + "]";
            commands.push_back(line);
            const std::string &verb = arguments.at(0);
            // The commands share one layout: verb, key, /v, value name. A shorter one makes at
            // throw.
            const std::string &name = arguments.at(3);
            if (verb == "QUERY")
                return values.count(name) ? 0 : 1;
            if (verb == "ADD") {
                if (refuseAdd)
                    return 5;
                values.insert(name);
                return 0;
            }
            return values.erase(name) ? 0 : 1;
        };
    }
};

const std::string kKey = "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]";

TEST(RegistryRunLaunchAtStartupTest, EnablingWritesTheQuotedPathAndDeletesTheOlderValue)
{
    Registry registry;
    registry.values = {"Kelvra"};
    RegistryRunLaunchAtStartup entry("C:\\Program Files\\Tovira\\tovira.exe", registry.runner());

    EXPECT_TRUE(entry.isEnabled());
    entry.setEnabled(true);
    EXPECT_TRUE(entry.isEnabled());
    // The first isEnabled asks for both names, as only the older one is there. Enabling adds the
    // new value before it deletes the older, so there is no moment without a start entry. The last
    // isEnabled finds the first name and stops.
    EXPECT_EQ(registry.commands,
              (std::vector<std::string>{
                  "reg.exe [QUERY] " + kKey + " [/v] [Tovira]",
                  "reg.exe [QUERY] " + kKey + " [/v] [Kelvra]",
                  "reg.exe [ADD] " + kKey + " [/v] [Tovira] [/t] [REG_SZ] [/d] "
                                            "[\"C:\\Program Files\\Tovira\\tovira.exe\" --minimized] [/f]",
                  "reg.exe [DELETE] " + kKey + " [/v] [Kelvra] [/f]",
                  "reg.exe [QUERY] " + kKey + " [/v] [Tovira]",
              }));
    EXPECT_EQ(registry.values, std::set<std::string>{"Tovira"});
}

TEST(RegistryRunLaunchAtStartupTest, DisablingDeletesBothValuesAndARefusedAddReadsAsDisabled)
{
    Registry registry;
    registry.values = {"Tovira", "Kelvra"};
    RegistryRunLaunchAtStartup entry("C:\\tovira.exe", registry.runner());
    entry.setEnabled(false);
    // Compared before isEnabled adds its own queries to the log.
    EXPECT_EQ(registry.commands, (std::vector<std::string>{"reg.exe [DELETE] " + kKey + " [/v] [Tovira] [/f]",
                                                           "reg.exe [DELETE] " + kKey + " [/v] [Kelvra] [/f]"}));
    EXPECT_FALSE(entry.isEnabled());

    // The add now returns 5 and stores nothing. The state is read back from the registry, so the
    // entry does not claim to be enabled just because it was asked to be.
    registry.refuseAdd = true;
    entry.setEnabled(true);
    EXPECT_FALSE(entry.isEnabled());
}

} // namespace
