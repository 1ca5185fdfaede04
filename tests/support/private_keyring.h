#pragma once

#include "support/private_session_bus.h"
#include "support/temp_dir.h"

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

// A real Secret Service (gnome-keyring) on a private session bus, started on
// demand by the bus with a login keyring unlocked by a fixed password. The
// keyring keeps its files below the HOME of the environment it is started
// with.
class PrivateKeyring {
public:
    PrivateKeyring();
    // Ends the keyring before its files can go, so that it writes nothing
    // more into them.
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring &) = delete;
    PrivateKeyring &operator=(const PrivateKeyring &) = delete;

    // Prepares the environment for the keyring and its clients (see
    // prepare()) and starts the bus; gives why not, or nothing.
    QString start(QProcessEnvironment &environment);

    // Makes an environment one that reaches this keyring: the bus address,
    // the runtime folder, no desktop session that would send QtKeychain to
    // another wallet, and GLib's event loop (the Secret Service answers
    // through it).
    void prepare(QProcessEnvironment &environment) const;

    // Ends the keyring now; true once it has gone (or never ran).
    bool stop();

private:
    TempDir m_dir;
    PrivateSessionBus m_bus;
};
