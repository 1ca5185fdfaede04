/*
 * Builds the devices page from a state object: the constructor connects the state, draws the page
 * once and starts the load. From then on a change in the state schedules a rebuild, and build()
 * turns what the state holds into a section for this device, a section for the signed-in ones and,
 * if needed, an error box. A click on a revoke button goes to the state, and its effect comes back
 * through the same change signal.
 */
#include "screens/settings/device_management_screen.h"

#include "providers/settings/device_management_screen_state.h"
#include "screens/settings/ai_settings_rows.h"
#include "screens/settings/settings_rows.h"
#include "theme/tovira_button_kind.h"

#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

DeviceManagementScreen::DeviceManagementScreen(SettingsPageServices &services, ToviraLocalizationsContext &l10n,
                                               QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(new DeviceManagementScreenState(services, this))
{
    connect(m_state, &DeviceManagementScreenState::changed, this, &DeviceManagementScreen::scheduleRebuild);
    connect(m_state, &DeviceManagementScreenState::closeRoute, this, &DeviceManagementScreen::closeRequested);
    // The first draw comes before the load, so the page starts with the state's initial values
    // instead of staying empty until the load is done.
    rebuildNow();
    runSettingsAction(m_state->load());
}

DeviceManagementScreen::~DeviceManagementScreen() = default;

void DeviceManagementScreen::build(QVBoxLayout *list)
{
    const DeviceManagementScreenState &state = *m_state;
    auto *current = new SettingsSection(text(QStringLiteral("当前设备")), {});
    auto *name = new InfoRow(text(QStringLiteral("设备名称")), state.deviceName());
    name->setObjectName(QStringLiteral("deviceNameRow"));
    current->addRow(name);
    // The kind is fixed here, not read from the state, but it goes through the same kindLabel() as
    // the listed devices, so both use the same wording.
    current->addRow(new InfoRow(text(QStringLiteral("设备类型")), text(DeviceManagementScreenState::kindLabel(QStringLiteral("desktop")))));
    auto *account = new InfoRow(text(QStringLiteral("账号状态")), text(state.accountText()));
    account->setObjectName(QStringLiteral("deviceAccountRow"));
    current->addRow(account);
    current->addRow(new InfoRow(text(QStringLiteral("同步方式")), text(QStringLiteral("跟随账号"))));
    list->addWidget(current);

    auto *signedIn = new SettingsSection(text(QStringLiteral("已登录设备")),
                                         text(QStringLiteral("移除后该设备需要重新登录才能继续同步。")));
    for (const AccountDevice &device : state.devices()) {
        auto *row = new SettingsNavRow(text(state.deviceTitle(device)),
                                       text(DeviceManagementScreenState::kindLabel(device.kind)) + QStringLiteral(" · ") + device.platform + QStringLiteral(" · ")
                                           + text(state.lastSeenText(device)),
                                       true);
        // The row itself takes no tap; the trailing button is what acts on the device.
        row->setTappable(false);
        row->setObjectName(QStringLiteral("deviceRow-") + device.id);
        auto *button = new QPushButton(text(state.revokeLabel(device)));
        button->setObjectName(QStringLiteral("deviceRevokeButton-") + device.id);
        setToviraButtonKind(button, ToviraButtonKind::text);
        // The device is captured by value: the loop variable refers to an element of the state's
        // list, and the click comes long after the loop has ended.
        connect(button, &QPushButton::clicked, this, [this, device] { runSettingsAction(m_state->revoke(device)); });
        row->setTrailing(button);
        signedIn->addRow(row);
    }
    if (state.devices().isEmpty()) {
        // An empty list is a message, not a row one could pick.
        auto *none = new PlainMessageRow(text(QStringLiteral("暂无其他设备")));
        none->setObjectName(QStringLiteral("noDevicesRow"));
        signedIn->addRow(none);
    }
    list->addWidget(signedIn);

    if (!state.errorText().isEmpty()) {
        auto *status = new StatusBox(state.errorText(), false);
        status->setObjectName(QStringLiteral("devicesStatusBox"));
        list->addWidget(status);
    }
}
