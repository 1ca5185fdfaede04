/*
 * Builds the general settings page and the licence pages reached from it. The settings page is
 * drawn from a state object: a tap or a switch calls the state, the state signals a change, and
 * the page is built again with the new values. Sub-pages are pushed on the shared navigator, and
 * the licence pages return by popping it. Licence texts are read from the program's resources when
 * their page is made, with OpenCode's text shown first and the others on a page of their own.
 */
#include "screens/settings/general_settings_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "platform/client_platform.h"
#include "providers/settings/general_settings_screen_state.h"
#include "screens/settings/safe_delete_records_screen.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"
#include "services/settings/general_settings_service.h"
#include "services/settings/locale_settings_service.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace {

// Names the row and returns it with its own type, so a row can be created and named in one
// expression while its specific signals, such as tapped or changeRequested, stay available to
// connect().
template<typename Row>
Row *namedSettingsRow(Row *row, const char *name)
{
    row->setObjectName(QString::fromLatin1(name));
    return row;
}

} // namespace

GeneralSettingsScreen::GeneralSettingsScreen(SettingsPageServices &services, DesktopUpdateChecker *updates,
                                             SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                                             SettingsPageStack &navigator, QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_services(services)
    , m_prompts(prompts)
    , m_navigator(navigator)
    , m_state(new GeneralSettingsScreenState(services, updates, prompts, this))
{
    // Connected before load() starts, so a change signalled while loading already leads to a
    // rebuild.
    connect(m_state, &GeneralSettingsScreenState::changed, this, &GeneralSettingsScreen::scheduleRebuild);
    rebuildNow();
    runSettingsAction(m_state->load());
}

GeneralSettingsScreen::~GeneralSettingsScreen() = default;

// Creates each row anew from the state's current values. The handlers go through this and m_state
// rather than the local reference, because they run after build() has returned.
void GeneralSettingsScreen::build(QVBoxLayout *list)
{
    GeneralSettingsScreenState &state = *m_state;

    auto *safety = new SettingsSection(text(QStringLiteral("安全")),
                                       text(QStringLiteral("AI 删除文件时由底层强制移入 Tovira 回收区，不能关闭。")));
    auto *undo = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("一键撤销记录")), text(QStringLiteral("查看可撤销的文件操作")), true),
        "undoRecordsRow");
    connect(undo, &SettingsNavRow::tapped, this, [this] {
        m_navigator.push(new UndoRecordsScreen(m_services, m_prompts, l10n(), m_navigator));
    });
    safety->addRow(undo);
    list->addWidget(safety);

    auto *files = new SettingsSection(text(QStringLiteral("文件")), {});
    auto *download = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("默认下载位置")), text(state.downloadFolderText()), true),
        "downloadPathRow");
    // Both folder rows use pickPath() and differ in the settings key they pass, so the key decides
    // which of the two locations is changed.
    connect(download, &SettingsNavRow::tapped, this, [this] {
        runSettingsAction(m_state->pickPath(QString::fromLatin1(GeneralSettingsService::kDownloadPathKey)));
    });
    files->addRow(download);
    auto *trash = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("Tovira 回收文件夹")), text(state.recycleFolderText()), true),
        "trashPathRow");
    connect(trash, &SettingsNavRow::tapped, this, [this] {
        runSettingsAction(m_state->pickPath(QString::fromLatin1(GeneralSettingsService::kTrashPathKey)));
    });
    files->addRow(trash);
    list->addWidget(files);

    auto *app = new SettingsSection(text(QStringLiteral("应用")), {});
    auto *language = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("语言")),
                           text(GeneralSettingsScreenState::localeModeLabel(state.localeMode())), true),
        "languageRow");
    connect(language, &SettingsNavRow::tapped, this, [this] { runSettingsAction(m_state->chooseLanguage()); });
    app->addRow(language);
    auto *notifications = namedSettingsRow(
        new SettingsSwitchRow(text(QStringLiteral("通知提醒")), text(QStringLiteral("后台收到新回复和文件时提醒")),
                              state.notifications()),
        "notificationsRow");
    // The switch reports the wanted value and the state carries it out; the value drawn is the one
    // state.notifications() gives at the next build.
    connect(notifications, &SettingsSwitchRow::changeRequested, this,
            [this](bool value) { runSettingsAction(m_state->setNotifications(value)); });
    app->addRow(notifications);
    // Without a tray there is nowhere to keep running: the switch shows
    // off, cannot be turned, and says why.
    auto *tray = namedSettingsRow(
        new SettingsSwitchRow(text(QStringLiteral("最小化到托盘")),
                              text(state.trayAvailable() ? QStringLiteral("关闭窗口时保持 Tovira 运行")
                                                         : QStringLiteral("此桌面没有系统托盘，关闭窗口会退出 Tovira")),
                              state.minimizeToTray()),
        "minimizeToTrayRow");
    tray->setEnabled(state.trayAvailable());
    // Without a tray the handler is not connected either, so the setting keeps its stored value
    // even though the switch cannot be used.
    if (state.trayAvailable())
        connect(tray, &SettingsSwitchRow::changeRequested, this, [this](bool value) { m_state->setMinimizeToTray(value); });
    app->addRow(tray);
    // The start-up line names the system the user signs in to.
    const bool windows = QLatin1String(clientPlatformName()) == QLatin1String("windows");
    auto *launch = namedSettingsRow(
        new SettingsSwitchRow(text(QStringLiteral("开机自启动")),
                              text(windows ? QStringLiteral("登录 Windows 后在托盘运行") : QStringLiteral("登录桌面后在托盘运行")),
                              state.launchAtStartup()),
        "launchAtStartupRow");
    connect(launch, &SettingsSwitchRow::changeRequested, this,
            [this](bool value) { runSettingsAction(m_state->setLaunchAtStartup(value)); });
    app->addRow(launch);
    app->addRow(namedSettingsRow(new InfoRow(text(QStringLiteral("当前版本")), text(state.versionText())), "versionRow"));
    // While a check is running the row is built disabled and carries a busy indicator, so a second
    // check cannot be started from it; the rebuild after the check enables it again.
    auto *update = namedSettingsRow(new SettingsNavRow(text(QStringLiteral("获取更新")), {}, !state.isChecking()),
                                    "manualUpdateRow");
    if (state.isChecking())
        update->setTrailing(new SettingsBusyIndicator);
    connect(update, &SettingsNavRow::tapped, this, [this] { runSettingsAction(m_state->checkForUpdate()); });
    app->addRow(update);
    auto *privacy = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("隐私政策")), text(QStringLiteral("了解数据收集、使用与保留方式")), true),
        "privacyRow");
    connect(privacy, &SettingsNavRow::tapped, this, [this] { m_state->openServerPage(QStringLiteral("/privacy")); });
    app->addRow(privacy);
    auto *terms = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("服务条款")), text(QStringLiteral("查看 Tovira 使用规则")), true),
        "termsRow");
    connect(terms, &SettingsNavRow::tapped, this, [this] { m_state->openServerPage(QStringLiteral("/terms")); });
    app->addRow(terms);
    auto *licenses = namedSettingsRow(
        new SettingsNavRow(text(QStringLiteral("开源许可")), text(QStringLiteral("OpenCode 与第三方组件")), true),
        "licensesRow");
    connect(licenses, &SettingsNavRow::tapped, this,
            [this] { m_navigator.push(new OpenSourceLicensesScreen(l10n(), m_navigator)); });
    app->addRow(licenses);
    // An action's result (an update check, a link that cannot open) is
    // noted under the last row, scrolled into view when it is new.
    if (!state.statusText().isEmpty()) {
        // The state keeps the text and its arguments apart, so the message is translated here at
        // each build and follows the page's language.
        QLabel *note = app->addNote(text(state.statusText(), state.statusArgs()), QStringLiteral("generalStatusText"));
        // The page is rebuilt on each state change, also for unrelated ones. Remembering the
        // revealed text keeps such a rebuild from scrolling the user down to a result already
        // seen.
        if (isNewResult(state.statusText(), m_revealedStatus))
            revealAfterBuild(note);
    } else {
        // Called for its effect on the remembered text, not for its answer: once the status is
        // gone, the same message counts as new when it comes again, as with two update checks that
        // end alike.
        isNewResult({}, m_revealedStatus);
    }
    list->addWidget(app);
}

namespace {

// Shows a licence as plain text that can be selected and copied but not edited.
QWidget *makeLicenseTextView(const QString &body, QWidget *parent)
{
    auto *view = new QPlainTextEdit(body, parent);
    view->setReadOnly(true);
    // Set after setReadOnly(), which assigns interaction flags itself and would replace these if
    // it came later.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFont(ToviraDesktopTheme::light().monospaceFont(12));
    // Keeps the text readable inside the scrolling page around it; a text longer than this height
    // scrolls within its own view.
    view->setMinimumHeight(360);
    return view;
}

// Every licence under ":/licenses" but OpenCode's, by file name, as a
// scrolling list.
QScrollArea *makeBundledLicensesList(QWidget *parent)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("bundledLicensesList"));
    // Lets the content follow the width of the scroll area; otherwise it would keep its own
    // preferred size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(settingsContentPadding(true));
    list->setSpacing(12);
    // Goes through subfolders as well, so a licence added to the resources at any depth under this
    // path is listed without a change here.
    QDirIterator files(QStringLiteral(":/licenses"), QDir::Files, QDirIterator::Subdirectories);
    QStringList paths;
    while (files.hasNext())
        paths << files.next();
    // The iterator promises no order, so the paths are sorted to keep the list the same on each
    // run. The comparison covers the whole path and is case-sensitive: files of one folder stay
    // together, and "Zlib" comes before "abc".
    paths.sort();
    for (const QString &path : paths) {
        // Matches the folder and not the file name: ":/licenses/opencode/LICENSE" is skipped,
        // while a file such as ":/licenses/opencode.txt" would be listed.
        if (path.contains(QLatin1String("/opencode/")))
            continue;
        QFile file(path);
        // A file that cannot be read is left out together with its heading, and the list goes on
        // with the next one.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Drops the folder and the last suffix only: "lib.core.txt" gives "lib.core", and
        // "LICENSE" stays as it is.
        QString name = QFileInfo(path).completeBaseName();
        auto *heading = new QLabel(name, content);
        heading->setFont(theme.font(theme.text.titleMedium));
        list->addWidget(heading);
        list->addWidget(makeLicenseTextView(QString::fromUtf8(file.readAll()), content));
    }
    list->addStretch(1);
    // The scroll area takes ownership of the content, which was created without a parent for this
    // reason.
    scroll->setWidget(content);
    return scroll;
}

// Creates the page without a parent, for the caller to hand to the navigator.
QWidget *makeThirdPartyLicensesPage(ToviraLocalizationsContext &l10n, SettingsPageStack &navigator)
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("thirdPartyLicensesScreen"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new SimpleAppBar(l10n.tr(QStringLiteral("查看其他第三方许可")), l10n.tr(QStringLiteral("返回")), page);
    // The page is the connection's context, so the handler goes away with it. The navigator is
    // captured by reference and has to outlive the page.
    QObject::connect(bar, &SimpleAppBar::backRequested, page, [&navigator] { navigator.pop(); });
    layout->addWidget(bar);
    layout->addWidget(makeBundledLicensesList(page), 1);
    return page;
}

} // namespace

// Lays out one of two forms below the title bar: OpenCode's licence with a button leading to the
// others, or, if its file cannot be opened, the list of the others directly.
OpenSourceLicensesScreen::OpenSourceLicensesScreen(ToviraLocalizationsContext &l10n, SettingsPageStack &navigator,
                                                   const QString &openCodeLicense, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setObjectName(QStringLiteral("openSourceLicensesScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new SimpleAppBar(l10n.tr(QStringLiteral("开源许可")), l10n.tr(QStringLiteral("返回")), this);
    connect(bar, &SimpleAppBar::backRequested, this, [&navigator] { navigator.pop(); });
    layout->addWidget(bar);

    QFile file(openCodeLicense);
    if (!file.open(QIODevice::ReadOnly)) {
        // This build carries no OpenCode licence: the page lists the ones it
        // does carry.
        layout->addWidget(makeBundledLicensesList(this), 1);
        return;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(settingsContentPadding(true));
    list->setSpacing(10);
    auto *heading = new QLabel(QStringLiteral("OpenCode"), content);
    // A copy of the theme's style, so the heavier weight applies to this heading and leaves the
    // shared theme unchanged.
    ToviraTextStyle headingStyle = theme.text.titleLarge;
    headingStyle.weight = 600;
    heading->setFont(theme.font(headingStyle));
    list->addWidget(heading);
    auto *origin = new QLabel(QStringLiteral("MIT License · anomalyco/opencode"), content);
    // Starts from the label's own palette and replaces the text colour, which keeps its other
    // colours.
    QPalette muted = origin->palette();
    muted.setColor(QPalette::WindowText, theme.mutedText);
    origin->setPalette(muted);
    list->addWidget(origin);
    // The file was opened above and is read once, here; the view holds its own copy of the text,
    // so the file can close when the constructor ends.
    QWidget *body = makeLicenseTextView(QString::fromUtf8(file.readAll()), content);
    body->setObjectName(QStringLiteral("openCodeLicenseText"));
    list->addWidget(body);
    auto *others = new QPushButton(l10n.tr(QStringLiteral("查看其他第三方许可")), content);
    others->setObjectName(QStringLiteral("thirdPartyLicensesButton"));
    setToviraButtonKind(others, ToviraButtonKind::outlined);
    // The second page is made at the click, so the other licence files are not read until someone
    // asks for them. The localizations and the navigator are captured by reference and must
    // outlive this screen.
    connect(others, &QPushButton::clicked, this,
            [&l10n, &navigator] { navigator.push(makeThirdPartyLicensesPage(l10n, navigator)); });
    list->addWidget(others, 0, Qt::AlignLeft);
    list->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);
}
