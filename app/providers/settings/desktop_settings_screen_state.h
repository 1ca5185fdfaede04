#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

struct DesktopSettingsDestination {
    QString id;
    // A localization key.
    QString title;

    friend bool operator==(const DesktopSettingsDestination &, const DesktopSettingsDestination &) = default;
};

// Which destination of the settings window is shown and which have been
// opened: an opened page stays alive, with its state and sub-pages, while
// another is shown.
class DesktopSettingsScreenState : public QObject {
    Q_OBJECT

public:
    // Any unknown initial destination opens "general".
    explicit DesktopSettingsScreenState(const QString &initialDestination, QObject *parent = nullptr);

    // In navigation order.
    static const QList<DesktopSettingsDestination> &destinations();
    static bool isDestination(const QString &id);
    // The page header's title; empty for "skills", whose page has no
    // header; "常规设置" for an unknown id.
    static QString pageTitle(const QString &id);

    const QString &selected() const { return m_selected; }
    const QStringList &opened() const { return m_opened; }
    // Nothing when already selected; an unknown id shows "general".
    void select(const QString &id);

Q_SIGNALS:
    void selectedChanged(const QString &id);

private:
    QString m_selected;
    QStringList m_opened;
};
