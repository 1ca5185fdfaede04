#pragma once

#include <QtWidgets/QWidget>

// Shown while the stored credentials load: the plain page with the
// application icon (56 x 56) in its centre; no text and no control.
class CredentialRestoreScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIconSize = 56;

    explicit CredentialRestoreScreen(QWidget *parent = nullptr);
};
