#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QLabel>

#include <optional>

class ToviraLocalizationsContext;
struct ToviraDesktopTheme;

// The "草稿" mark of a session row with an unsent draft: one line, size
// 10.5, weight 500, in the given colour (the theme's error colour unless
// given). Its text follows the language setting.
class SessionDraftLabel : public QLabel {
    Q_OBJECT
public:
    SessionDraftLabel(const ToviraLocalizationsContext &l10n, const ToviraDesktopTheme &theme,
                      std::optional<QColor> colour = std::nullopt, QWidget *parent = nullptr);

    QColor colour() const { return m_colour; }

private:
    void retranslate();

    const ToviraLocalizationsContext &m_l10n;
    QColor m_colour;
};
