#pragma once

#include "l10n/tovira_localizations.h"
#include "providers/settings/settings_text.h"

#include <QtCore/QPointer>
#include <QtWidgets/QScrollArea>

#include <qcoro/qcorotask.h>

#include <optional>

class QVBoxLayout;
class ToviraLocalizationsContext;

// A settings page's scrolling list, built anew from its state on every
// change and language switch. The rebuild is posted, so a row may ask for
// it from its own tap handler, and several changes in a row build once;
// the scroll position survives it.
class SettingsPageView : public QScrollArea {
    Q_OBJECT

public:
    SettingsPageView(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);

    // Builds at once; tests and the first show call it.
    void rebuildNow();

protected:
    void scheduleRebuild();
    // A width that crosses the desktop threshold builds the rows again in
    // the other presentation.
    void resizeEvent(QResizeEvent *event) override;
    QString text(const QString &key, const ToviraTextArgs &args = {}) const;
    QString text(const SettingsText &shown) const;
    ToviraLocalizationsContext &l10n() const { return m_l10n; }
    // Adds the page's sections to the list.
    virtual void build(QVBoxLayout *list) = 0;
    // From build(): once the list stands, scrolls so that this widget (an
    // action's result, say) is in view.
    void revealAfterBuild(QWidget *widget) { m_reveal = widget; }
    // Reveals a result once per new text: true when `shown` differs from
    // the text revealed last (kept in `revealed`); an empty text resets it.
    static bool isNewResult(const QString &shown, QString &revealed);

private:
    QPointer<QWidget> m_reveal;
    ToviraLocalizationsContext &m_l10n;
    bool m_rebuildPosted = false;
    // The presentation of the last build; none before the first.
    std::optional<bool> m_builtDesktop;
};

// Runs a page action started from a tap; the states guard themselves
// against their page going away, and a failure they let through is printed.
void runSettingsAction(QCoro::Task<void> action);
