#pragma once

#include <QtWidgets/QWidget>

class ToviraLocalizationsContext;

// Shown while the stored credentials load: the plain page with the
// application icon (56 x 56) in its centre; no text, and no control but
// the window's own strip that moves and closes it.
class CredentialRestoreScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIconSize = 56;

    explicit CredentialRestoreScreen(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
};
