#pragma once

#include <QtCore/QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;
class ToviraLocalizationsContext;

// The tray icon (the application's icon, tool tip "Tovira") and its menu
// ("显示窗口", a separator, "退出"), labelled in the current language and
// relabelled when it changes. Where the desktop has no tray, the menu still
// exists and the icon is simply not shown.
class ToviraTray : public QObject {
    Q_OBJECT

public:
    explicit ToviraTray(ToviraLocalizationsContext &l10n, QObject *parent = nullptr);
    ~ToviraTray() override;

    // Shows the icon where the desktop has a tray.
    void show();
    bool isIconVisible() const;
    QMenu *menu() const { return m_menu.get(); }

Q_SIGNALS:
    // The key of the chosen item: "show" or "quit".
    void menuItemChosen(const QString &key);
    // The left button on the icon.
    void iconClicked();

private:
    void relabel();

    ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};
