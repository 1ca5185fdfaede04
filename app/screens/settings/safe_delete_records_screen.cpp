/*
 * Lists recorded delete operations and lets the user restore them. The state object holds the
 * records, the error text and the id of the restore in progress; its changed signal schedules a
 * rebuild, and build draws the page anew from those values. A click on a restore button goes back
 * to the state as a coroutine run by runSettingsAction. UndoRecordsScreen puts the same list under
 * a bar whose back button pops the page stack.
 */
#include "screens/settings/safe_delete_records_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/settings/safe_delete_records_screen_state.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"
#include "theme/tovira_button_kind.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

SafeDeleteRecordsScreen::SafeDeleteRecordsScreen(SettingsPageServices &services, SettingsPrompts &prompts,
                                                 ToviraLocalizationsContext &l10n, QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(new SafeDeleteRecordsScreenState(services, prompts, this))
{
    setObjectName(QStringLiteral("safeDeleteRecordsScreen"));
    // Connected before load starts, so a change reported during loading already reaches the page.
    connect(m_state, &SafeDeleteRecordsScreenState::changed, this, &SafeDeleteRecordsScreen::scheduleRebuild);
    rebuildNow();
    runSettingsAction(m_state->load());
}

SafeDeleteRecordsScreen::~SafeDeleteRecordsScreen() = default;

void SafeDeleteRecordsScreen::build(QVBoxLayout *list)
{
    const SafeDeleteRecordsScreenState &state = *m_state;
    // An error does not end the build: the box stands above the records, or above the empty page.
    if (!state.errorText().isEmpty()) {
        auto *status = new StatusBox(text(state.errorText()), false);
        status->setObjectName(QStringLiteral("safeDeleteStatusBox"));
        list->addWidget(status);
    }
    if (state.records().isEmpty()) {
        auto *empty = new EmptySettingsPage(text(QStringLiteral("暂无可撤销记录")));
        empty->setMinimumHeight(240);
        list->addWidget(empty);
        return;
    }
    auto *section = new SettingsSection({}, {});
    for (const SafeDeleteOperationRecord &record : state.records()) {
        const SettingsText title = SafeDeleteRecordsScreenState::recordTitle(record);
        auto *row = new SettingsNavRow(text(title.key, title.args), SafeDeleteRecordsScreenState::recordSubtitle(record),
                                       true);
        row->setTappable(false);
        row->setObjectName(QStringLiteral("safeDeleteRow-") + record.operationId);
        QWidget *trailing = nullptr;
        // One restore at a time: while A is being restored, A's row shows the busy indicator and
        // the buttons of B and C are disabled. With no restore running, records not yet restored
        // can be clicked.
        if (record.operationId == state.restoringId()) {
            trailing = new SettingsBusyIndicator;
        } else {
            auto *button = new QPushButton(record.restored ? text(QStringLiteral("已恢复")) : text(QStringLiteral("恢复")));
            setToviraButtonKind(button, ToviraButtonKind::text);
            button->setEnabled(!record.restored && state.restoringId().isEmpty());
            // The record is captured by value, since the loop's reference points into the state's
            // list, which may have changed by the time of the click.
            connect(button, &QPushButton::clicked, this, [this, record] { runSettingsAction(m_state->restore(record)); });
            trailing = button;
        }
        trailing->setObjectName(QStringLiteral("safeDeleteRestoreButton-") + record.operationId);
        row->setTrailing(trailing);
        section->addRow(row);
    }
    list->addWidget(section);
}

UndoRecordsScreen::UndoRecordsScreen(SettingsPageServices &services, SettingsPrompts &prompts,
                                     ToviraLocalizationsContext &l10n, SettingsPageStack &navigator, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("undoRecordsScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new SimpleAppBar(l10n.tr(QStringLiteral("一键撤销记录")), l10n.tr(QStringLiteral("返回")), this);
    // The navigator is captured by reference and must outlive this page.
    connect(bar, &SimpleAppBar::backRequested, this, [&navigator] { navigator.pop(); });
    layout->addWidget(bar);
    m_records = new SafeDeleteRecordsScreen(services, prompts, l10n, this);
    layout->addWidget(m_records, 1);
}
