#include "providers/app/app_sign_in_state.h"

QString toviraRootKey(const AppSignInState &state)
{
    if (!state.loaded)
        return QStringLiteral("loading");
    if (state.signedIn)
        return QStringLiteral("signed-in:") + state.email;
    if (state.restorable)
        return QStringLiteral("restoring:") + state.email;
    return QStringLiteral("signed-out");
}

ToviraFirstScreen toviraFirstScreen(const AppSignInState &state, bool cloudMachine)
{
    if (cloudMachine)
        return ToviraFirstScreen::none;
    if (!state.loaded)
        return ToviraFirstScreen::credentialRestore;
    // A restorable session shows the main screen at once; its access token
    // is refreshed in the background.
    if (state.signedIn || state.restorable)
        return ToviraFirstScreen::mainScreen;
    return ToviraFirstScreen::signInGate;
}
