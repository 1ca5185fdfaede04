#pragma once

#include <QtCore/QString>

// What the application root needs to know of the account service to choose
// its first screen: a value read at each change, so that the choice is a
// pure function of it.
struct AppSignInState {
    // The stored credentials have been read.
    bool loaded = false;
    // Access token and e-mail present and the access token not expired.
    bool signedIn = false;
    // A refresh token and an e-mail are stored (a session the refresh can
    // bring back).
    bool restorable = false;
    QString email;
    // A read of the stored credentials failed and is being retried (only
    // while not loaded).
    bool credentialLoadFailed = false;

    friend bool operator==(const AppSignInState &, const AppSignInState &) = default;
};

// The screens the application root can show first.
enum class ToviraFirstScreen {
    // Nothing: a cloud machine draws no screen at all.
    none,
    credentialRestore,
    signInGate,
    mainScreen,
};

// The key of the screen tree: a change builds every screen anew, so another
// account (or a sign-out and sign-in) never sees the previous one's state.
QString toviraRootKey(const AppSignInState &state);

ToviraFirstScreen toviraFirstScreen(const AppSignInState &state, bool cloudMachine);
