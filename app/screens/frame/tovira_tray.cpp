/*
 * Builds the tray icon and its context menu from the item table in ToviraAppState, and turns
 * clicks into signals. An item's key does three jobs: it names the QAction, finds that action
 * again when the language changes, and is what menuItemChosen carries.
 */
#include "screens/frame/tovira_tray.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/app/tovira_app_state.h"
#include "theme/tovira_icons.h"

#include <QtCore/QTextStream>
#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

ToviraTray::ToviraTray(ToviraLocalizationsContext &l10n, QObject *parent)
    : QObject(parent)
    , m_l10n(l10n)
    , m_menu(std::make_unique<QMenu>())
    , m_icon(std::make_unique<QSystemTrayIcon>())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    for (const ToviraTrayMenuItem &item : ToviraAppState::trayMenuItems()) {
        if (item.key.isEmpty()) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        action->setObjectName(item.key);
        // Copied so that the lambda owns its key; the item it came from need not outlive this
        // loop.
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] { Q_EMIT menuItemChosen(key); });
    }
    m_icon->setIcon(toviraAppIcon());
    m_icon->setToolTip(QStringLiteral("Tovira"));
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Double clicks, middle clicks and context menu requests arrive here with other reasons
        // and are ignored.
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT iconClicked();
    });
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &ToviraTray::relabel);
    relabel();
}

ToviraTray::~ToviraTray()
{
    // The icon goes before the menu it points to, since members are destroyed in reverse order of
    // declaration.
    m_icon->hide();
}

void ToviraTray::show()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QTextStream(stdout) << QStringLiteral("[tray] no system tray on this desktop; running without a tray icon")
                            << Qt::endl;
        return;
    }
    m_icon->show();
}

bool ToviraTray::isIconVisible() const
{
    return m_icon->isVisible();
}

void ToviraTray::relabel()
{
    for (const ToviraTrayMenuItem &item : ToviraAppState::trayMenuItems()) {
        if (item.key.isEmpty())
            continue;
        // Both passes skip the empty keys, which stand for separators and have no named action to
        // find.
        if (QAction *action = m_menu->findChild<QAction *>(item.key))
            action->setText(m_l10n.tr(item.label));
    }
}
