#pragma once

#include <QtGui/QColor>

// The page behind the credential-restore screen and the sign-in gate: a
// shade of its own, lighter than the theme's page background.
inline QColor signInPageBackground()
{
    return QColor::fromRgba(0xFFFAFBF7);
}
