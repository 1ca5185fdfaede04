/*
 * Keeps the settings window's current destination and the list of those opened so far. Both the
 * constructor and select check ids against the destinations table and fall back to "general", so
 * neither field holds an id outside the table.
 */
#include "providers/settings/desktop_settings_screen_state.h"

namespace {
const QString kGeneralDestination = QStringLiteral("general");
}

DesktopSettingsScreenState::DesktopSettingsScreenState(const QString &initialDestination, QObject *parent)
    : QObject(parent)
    , m_selected(isDestination(initialDestination) ? initialDestination : kGeneralDestination)
    , m_opened{m_selected}
{
}

const QList<DesktopSettingsDestination> &DesktopSettingsScreenState::destinations()
{
    static const QList<DesktopSettingsDestination> table{
        {QStringLiteral("general"), QStringLiteral("常规设置")},
        {QStringLiteral("account"), QStringLiteral("账号")},
        {QStringLiteral("cloud"), QStringLiteral("云开发")},
        {QStringLiteral("ai"), QStringLiteral("AI 设置")},
        {QStringLiteral("rules"), QStringLiteral("回复规则")},
        {QStringLiteral("skills"), QStringLiteral("技能商城")},
        {QStringLiteral("devices"), QStringLiteral("设备管理")},
    };
    return table;
}

bool DesktopSettingsScreenState::isDestination(const QString &id)
{
    for (const DesktopSettingsDestination &destination : destinations()) {
        if (destination.id == id)
            return true;
    }
    return false;
}

QString DesktopSettingsScreenState::pageTitle(const QString &id)
{
    if (id == QLatin1String("skills"))
        return {};
    for (const DesktopSettingsDestination &destination : destinations()) {
        if (destination.id == id)
            return destination.title;
    }
    return QStringLiteral("常规设置");
}

void DesktopSettingsScreenState::select(const QString &id)
{
    // The fallback is resolved before the comparison, so an unknown id does nothing while
    // "general" is shown, and switches to it from "ai".
    const QString target = isDestination(id) ? id : kGeneralDestination;
    if (target == m_selected)
        return;
    m_selected = target;
    // Each id is added once, in the order of first opening.
    if (!m_opened.contains(target))
        m_opened.append(target);
    // Sent after both fields are updated, and with the resolved id instead of the requested one.
    Q_EMIT selectedChanged(target);
}
