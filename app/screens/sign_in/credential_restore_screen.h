#pragma once

#include <QtWidgets/QWidget>

class ToviraAppState;
class ToviraLocalizationsContext;

// Shown while the stored credentials load: the plain page with the
// application icon (56 x 56) in its centre, and no control but the window's
// own strip that moves and closes it. While a read of the stored sign-in
// fails (and is retried), one line under the icon says so; the cause is
// left to the console.
class CredentialRestoreScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIconSize = 56;

    CredentialRestoreScreen(ToviraAppState &state, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
};
