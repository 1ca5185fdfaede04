#include "screens/settings/ai_settings_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/composer/model_selector_menu.h"
#include "screens/settings/ai_settings_rows.h"
#include "screens/settings/settings_rows.h"
#include "theme/tovira_button_kind.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace {

// Devin's API keys begin with this prefix; Anthropic's with the next one.
constexpr char kAiDevinKeyPrefix[] = "cog_";
constexpr char kAiAnthropicKeyPrefix[] = "sk-ant-";
constexpr char kAiAnthropicApiUrl[] = "https://api.anthropic.com";

QWidget *aiScrollingList(QWidget *content, int maxHeight)
{
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    scroll->setMaximumHeight(maxHeight);
    scroll->setMinimumHeight(qMin(maxHeight, content->sizeHint().height()));
    return scroll;
}

QWidget *aiButtonRow(const QList<QPushButton *> &buttons)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    for (QPushButton *button : buttons) {
        setToviraButtonKind(button, ToviraButtonKind::text);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return row;
}

QStringList aiCatalogIds(const QList<KernelModelOption> &catalog)
{
    QStringList ids;
    for (const KernelModelOption &option : catalog)
        ids.append(option.id);
    return ids;
}

std::optional<KernelModelOption> aiOptionNamed(const QList<KernelModelOption> &catalog, const QString &id)
{
    for (const KernelModelOption &option : catalog) {
        if (option.id == id)
            return option;
    }
    return std::nullopt;
}

} // namespace

AISettingsScreen::AISettingsScreen(AiSettingsServices &services, ToviraLocalizationsContext &l10n, QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(new AISettingsScreenState(services, this))
{
    setObjectName(QStringLiteral("aiSettingsScreen"));
    connect(m_state, &AISettingsScreenState::changed, this, &AISettingsScreen::scheduleRebuild);
    rebuildNow();
    runSettingsAction(m_state->initState());
}

AISettingsScreen::~AISettingsScreen()
{
    m_state->dispose();
}

SettingsNavRow *AISettingsScreen::navRow(SettingsSection *section, const char *name, const QString &title,
                                         const QString &subtitle, std::function<void()> action)
{
    auto *row = new SettingsNavRow(title, subtitle, bool(action));
    row->setObjectName(QString::fromLatin1(name));
    if (action)
        connect(row, &SettingsNavRow::tapped, this, std::move(action));
    section->addRow(row);
    return row;
}

void AISettingsScreen::build(QVBoxLayout *list)
{
    // Account events and updater progress rebuild the page at any moment:
    // the field being typed in keeps the focus and the cursor.
    QString focusedRow;
    int cursor = 0;
    if (auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget()); edit && isAncestorOf(edit)) {
        if (auto *row = qobject_cast<SettingsTextFieldRow *>(edit->parentWidget())) {
            focusedRow = row->objectName();
            cursor = edit->cursorPosition();
        }
    }
    buildPage(list);
    if (focusedRow.isEmpty())
        return;
    QPointer<QWidget> content = list->parentWidget();
    QMetaObject::invokeMethod(
        this,
        [content, focusedRow, cursor] {
            auto *row = content ? content->findChild<SettingsTextFieldRow *>(focusedRow) : nullptr;
            if (!row)
                return;
            row->field()->setFocus(Qt::OtherFocusReason);
            row->field()->setCursorPosition(cursor);
        },
        Qt::QueuedConnection);
}

void AISettingsScreen::buildPage(QVBoxLayout *list)
{
    auto *tabsSection = new SettingsSection({}, {});
    auto *tabs = new AiModelSettingsTabs(
        m_state->source(), [this](AiSettingsSource source) { return text(aiSettingsSourceLabel(source)); });
    connect(tabs, &AiModelSettingsTabs::chosen, this,
            [this](AiSettingsSource source) { m_state->openModelSettingsSource(source); });
    tabsSection->addRow(tabs);
    list->addWidget(tabsSection);

    switch (m_state->source()) {
    case AiSettingsSource::kelvra:
        buildToviraPanel(list);
        break;
    case AiSettingsSource::userApi:
        buildUserApiPanel(list);
        break;
    case AiSettingsSource::codex:
        buildCodexPanel(list);
        break;
    case AiSettingsSource::devin:
        buildDevinPanel(list);
        break;
    case AiSettingsSource::claude:
        buildClaudePanel(list);
        break;
    case AiSettingsSource::antigravity:
        buildAntigravityPanel(list);
        break;
    }

    // The result of the last action (a save, a test), scrolled into view
    // when it is new: the page's buttons are far above it.
    const QString statusText = text(m_state->statusText());
    if (!statusText.isEmpty()) {
        auto *status = new StatusBox(statusText, m_state->statusSuccess());
        status->setObjectName(QStringLiteral("aiSettingsStatusBox"));
        list->addWidget(status);
        if (isNewResult(statusText, m_revealedStatus))
            revealAfterBuild(status);
    } else {
        isNewResult({}, m_revealedStatus);
    }
}

void AISettingsScreen::buildToviraPanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    auto *models = new SettingsSection(
        text(QStringLiteral("模型")), text(QStringLiteral("Tovira 模型由平台提供；勾选的模型会显示在聊天模型菜单中。")));
    auto *picker = new ModelPickerRow(text(QStringLiteral("默认模型")), state.selectedToviraModel(),
                                      state.visibleToviraModels());
    picker->setObjectName(QStringLiteral("toviraModelPicker"));
    connect(picker, &ModelPickerRow::picked, this,
            [this](const QString &id) { runSettingsAction(m_state->selectToviraModel(id)); });
    models->addRow(picker);
    std::function<void()> fetch;
    if (!state.fetchingToviraModels())
        fetch = [this] { runSettingsAction(m_state->refreshToviraModels()); };
    navRow(models, "toviraFetchRow",
           text(state.fetchingToviraModels() ? QStringLiteral("获取中…") : QStringLiteral("获取可用模型")),
           text(QStringLiteral("从 Tovira 后端获取平台模型目录")), fetch);
    list->addWidget(models);

    auto *shown = new SettingsSection(text(QStringLiteral("聊天中显示")), {});
    if (state.toviraModels().isEmpty()) {
        shown->addRow(new PlainMessageRow(text(QStringLiteral("暂无 Tovira 模型"))));
    } else {
        auto *all = new QPushButton(text(QStringLiteral("全选")));
        all->setObjectName(QStringLiteral("toviraSelectAll"));
        connect(all, &QPushButton::clicked, this,
                [this] { runSettingsAction(m_state->setVisibleToviraModels(m_state->toviraModels())); });
        auto *only = new QPushButton(text(QStringLiteral("仅当前")));
        only->setObjectName(QStringLiteral("toviraOnlyCurrent"));
        only->setEnabled(!state.selectedToviraModel().isEmpty());
        connect(only, &QPushButton::clicked, this, [this] {
            runSettingsAction(m_state->setVisibleToviraModels({m_state->selectedToviraModel()}));
        });
        shown->addRow(aiButtonRow({all, only}));
        auto *rows = new QWidget;
        auto *rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(0);
        for (const QString &id : state.toviraModels()) {
            auto *row = new SettingsCheckboxRow(state.visibleToviraModels().contains(id), id);
            row->setObjectName(QStringLiteral("toviraVisible-") + id);
            connect(row, &SettingsCheckboxRow::toggled, this, [this, id](bool ticked) {
                QStringList visible = m_state->visibleToviraModels();
                if (ticked && !visible.contains(id))
                    visible.append(id);
                if (!ticked)
                    visible.removeAll(id);
                runSettingsAction(m_state->setVisibleToviraModels(visible));
            });
            rowsLayout->addWidget(row);
        }
        shown->addRow(aiScrollingList(rows, 340));
    }
    list->addWidget(shown);
}

void AISettingsScreen::buildUserApiPanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    auto *models =
        new SettingsSection(text(QStringLiteral("模型")), text(QStringLiteral("我的 API 的地址和密钥只保存在这台电脑。")));
    auto *picker = new ModelPickerRow(text(QStringLiteral("默认模型")), state.selectedUserApiModel(),
                                      state.dropdownModels());
    picker->setObjectName(QStringLiteral("userApiModelPicker"));
    connect(picker, &ModelPickerRow::picked, this,
            [this](const QString &id) { runSettingsAction(m_state->selectUserApiModel(id)); });
    models->addRow(picker);
    std::function<void()> fetch;
    if (!state.fetchingUserApiModels())
        fetch = [this] { runSettingsAction(m_state->fetchModels()); };
    navRow(models, "userApiFetchRow",
           text(state.fetchingUserApiModels() ? QStringLiteral("获取中…") : QStringLiteral("获取可用模型")),
           text(QStringLiteral("从我的 API 立刻获取列表")), fetch);
    list->addWidget(models);

    auto *endpoint =
        new SettingsSection(text(QStringLiteral("自带 API")), text(QStringLiteral("配置和 Key 只保存在这台电脑。")));
    auto *url = new SettingsTextFieldRow(QStringLiteral("Base URL"), state.baseUrlField, {}, {}, false, true);
    url->setObjectName(QStringLiteral("userApiBaseUrlField"));
    connect(url, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->baseUrlField = value; });
    endpoint->addRow(url);
    auto *key = new SettingsTextFieldRow(QStringLiteral("API Key"), state.apiKeyField, {}, {}, true, state.apiKeyShown);
    key->setObjectName(QStringLiteral("userApiKeyField"));
    connect(key, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->apiKeyField = value; });
    connect(key, &SettingsTextFieldRow::shownToggled, this, [this] {
        m_state->apiKeyShown = !m_state->apiKeyShown;
        scheduleRebuild();
    });
    endpoint->addRow(key);
    auto *test = new QPushButton(text(state.testing() ? QStringLiteral("测试中") : QStringLiteral("测试")));
    test->setObjectName(QStringLiteral("userApiTestButton"));
    test->setEnabled(!state.testing());
    connect(test, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->testConnection()); });
    auto *save = new QPushButton(text(state.saving() ? QStringLiteral("保存中") : QStringLiteral("保存")));
    save->setObjectName(QStringLiteral("userApiSaveButton"));
    save->setEnabled(!state.saving());
    connect(save, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->saveCustomApi()); });
    QWidget *buttons = aiButtonRow({test, save});
    setToviraButtonKind(test, ToviraButtonKind::outlined);
    setToviraButtonKind(save, ToviraButtonKind::filled);
    endpoint->addRow(buttons);
    list->addWidget(endpoint);

    auto *candidates = new SettingsSection(text(QStringLiteral("我的模型候选")), {});
    auto *add = new SettingsTextFieldRow(text(QStringLiteral("添加模型")), state.addModelField, {}, {}, false, true);
    add->setObjectName(QStringLiteral("userApiAddField"));
    connect(add, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->addModelField = value; });
    connect(add, &SettingsTextFieldRow::submitted, this, [this] { runSettingsAction(m_state->addCustomModel()); });
    candidates->addRow(add);
    auto *addButton = new QPushButton(text(QStringLiteral("添加")));
    addButton->setObjectName(QStringLiteral("userApiAddButton"));
    connect(addButton, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->addCustomModel()); });
    candidates->addRow(aiButtonRow({addButton}));
    if (state.userApiCandidates().isEmpty()) {
        candidates->addRow(new PlainMessageRow(text(QStringLiteral("暂无模型"))));
    } else {
        auto *all = new QPushButton(text(QStringLiteral("全选")));
        connect(all, &QPushButton::clicked, this,
                [this] { runSettingsAction(m_state->setVisibleModels(m_state->userApiCandidates())); });
        auto *none = new QPushButton(text(QStringLiteral("清空")));
        connect(none, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->setVisibleModels({})); });
        auto *only = new QPushButton(text(QStringLiteral("仅当前")));
        only->setEnabled(!state.selectedUserApiModel().isEmpty());
        connect(only, &QPushButton::clicked, this, [this] {
            runSettingsAction(m_state->setVisibleModels({m_state->selectedUserApiModel()}));
        });
        candidates->addRow(aiButtonRow({all, none, only}));
        auto *rows = new QWidget;
        auto *rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(0);
        for (const QString &id : state.userApiCandidates()) {
            auto *row = new SettingsCheckboxRow(state.visibleUserApiModels().contains(id), id);
            row->setObjectName(QStringLiteral("userApiVisible-") + id);
            connect(row, &SettingsCheckboxRow::toggled, this, [this, id](bool ticked) {
                QStringList visible = m_state->visibleUserApiModels();
                if (ticked && !visible.contains(id))
                    visible.append(id);
                if (!ticked)
                    visible.removeAll(id);
                runSettingsAction(m_state->setVisibleModels(visible));
            });
            rowsLayout->addWidget(row);
        }
        candidates->addRow(aiScrollingList(rows, 340));
    }
    list->addWidget(candidates);
}

void AISettingsScreen::buildCodexPanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    const KernelAccountStatus &account = state.codexAccount();
    const bool busy = state.codexBusy();

    auto *accountSection = new SettingsSection(text(QStringLiteral("Codex 账号")), {});
    QString title = QStringLiteral("Codex 账号");
    QString subtitle;
    std::function<void()> action;
    switch (account.state) {
    case KernelAccountState::signedIn:
        title = QStringLiteral("已登录");
        subtitle = accountLine(account);
        action = [this] { runSettingsAction(m_state->logoutCodex()); };
        break;
    case KernelAccountState::signingIn:
        subtitle = text(QStringLiteral("等待登录"));
        break;
    case KernelAccountState::error:
        title = QStringLiteral("账号检查失败");
        subtitle = text(account.error);
        action = [this] { runSettingsAction(m_state->refreshCodex(true)); };
        break;
    case KernelAccountState::unavailable:
        subtitle = text(QStringLiteral("正在检查"));
        break;
    case KernelAccountState::signedOut:
        title = QStringLiteral("登录 ChatGPT");
        subtitle = text(QStringLiteral("未登录"));
        action = [this] { runSettingsAction(m_state->loginCodex()); };
        break;
    }
    if (busy)
        action = nullptr;
    navRow(accountSection, "codexAccountRow", text(title), subtitle, action);
    list->addWidget(accountSection);

    auto *runtime = new SettingsSection(text(QStringLiteral("Codex 内核")), {});
    const CodexRuntimeUpdateSnapshot &snapshot = state.runtimeSnapshot();
    navRow(runtime, "codexRuntimeVersionRow", text(QStringLiteral("内核版本")),
           snapshot.currentVersion.isEmpty() ? text(QStringLiteral("未检测")) : snapshot.currentVersion, nullptr);
    std::function<void()> check;
    if (snapshot.phase == CodexRuntimeUpdatePhase::idle || snapshot.phase == CodexRuntimeUpdatePhase::waitingForIdle
        || snapshot.phase == CodexRuntimeUpdatePhase::retryWait)
        check = [this] { runSettingsAction(m_state->checkCodexRuntimeUpdate()); };
    navRow(runtime, "codexRuntimeUpdateRow", codexRuntimeRowTitle(snapshot, l10n().localizations()),
           snapshot.targetVersion.isEmpty()
               ? QString()
               : text(QStringLiteral("目标版本 {version}"), {{QStringLiteral("version"), snapshot.targetVersion}}),
           check);
    list->addWidget(runtime);

    auto *models = new SettingsSection(text(QStringLiteral("模型")), {});
    if (account.state == KernelAccountState::signedIn) {
        auto *picker = new ModelPickerRow(text(QStringLiteral("默认模型")), state.codexModel(),
                                          aiCatalogIds(state.codexCatalog()));
        picker->setObjectName(QStringLiteral("codexModelPicker"));
        connect(picker, &ModelPickerRow::picked, this,
                [this](const QString &id) { runSettingsAction(m_state->selectCodexModel(id)); });
        models->addRow(picker);
        if (const std::optional<KernelModelOption> active = state.activeCodexModel();
            active && !active->supportedReasoningEfforts.isEmpty()) {
            QStringList labels;
            for (const QString &effort : active->supportedReasoningEfforts)
                labels.append(reasoningEffortDisplayLabel(effort, l10n().localizations()));
            auto *efforts = new ModelPickerRow(text(QStringLiteral("推理强度")), state.codexEffort(),
                                               active->supportedReasoningEfforts, labels);
            efforts->setObjectName(QStringLiteral("codexEffortPicker"));
            connect(efforts, &ModelPickerRow::picked, this,
                    [this](const QString &effort) { runSettingsAction(m_state->selectCodexEffort(effort)); });
            models->addRow(efforts);
        }
        std::function<void()> refresh;
        if (!busy)
            refresh = [this] { runSettingsAction(m_state->refreshCodex()); };
        navRow(models, "codexFetchRow", text(busy ? QStringLiteral("获取中…") : QStringLiteral("获取可用模型")), {},
               refresh);
    } else {
        QString message = QStringLiteral("暂不可用");
        if (account.state == KernelAccountState::unavailable)
            message = QStringLiteral("正在检查");
        else if (account.state == KernelAccountState::signedOut)
            message = QStringLiteral("未登录");
        else if (account.state == KernelAccountState::signingIn)
            message = QStringLiteral("登录中");
        models->addRow(new PlainMessageRow(text(message)));
    }
    list->addWidget(models);
    buildKernelModelVisibilitySection(list, ModelSource::codex);
}

void AISettingsScreen::buildAcpModelSection(QVBoxLayout *list, ModelSource source)
{
    AISettingsScreenState &state = *m_state;
    const bool devin = source == ModelSource::devin;
    const KernelAccountStatus &account = devin ? state.devinAccount() : state.claudeAccount();
    const QList<KernelModelOption> &catalog = devin ? state.devinCatalog() : state.claudeCatalog();
    const QString &model = devin ? state.devinModel() : state.claudeModel();
    const QString &effort = devin ? state.devinEffort() : state.claudeEffort();
    const bool busy = devin ? state.devinBusy() : state.claudeBusy();
    auto *section = new SettingsSection(text(QStringLiteral("模型")), {});
    if (account.state == KernelAccountState::signedIn) {
        auto *picker = new ModelPickerRow(text(QStringLiteral("默认模型")), model, aiCatalogIds(catalog));
        picker->setObjectName(devin ? QStringLiteral("devinModelPicker") : QStringLiteral("claudeModelPicker"));
        connect(picker, &ModelPickerRow::picked, this, [this, devin](const QString &id) {
            runSettingsAction(devin ? m_state->selectDevinModel(id) : m_state->selectClaudeModel(id));
        });
        section->addRow(picker);
        if (const std::optional<KernelModelOption> active = aiOptionNamed(catalog, model);
            active && !active->supportedReasoningEfforts.isEmpty()) {
            QStringList labels;
            for (const QString &each : active->supportedReasoningEfforts)
                labels.append(devinEffortDisplayLabel(each, l10n().localizations()));
            auto *efforts = new ModelPickerRow(text(QStringLiteral("推理强度")), effort,
                                               active->supportedReasoningEfforts, labels);
            efforts->setObjectName(devin ? QStringLiteral("devinEffortPicker") : QStringLiteral("claudeEffortPicker"));
            connect(efforts, &ModelPickerRow::picked, this, [this, devin](const QString &value) {
                runSettingsAction(devin ? m_state->selectDevinEffort(value) : m_state->selectClaudeEffort(value));
            });
            section->addRow(efforts);
        }
        std::function<void()> refresh;
        if (!busy)
            refresh = [this, devin] { runSettingsAction(devin ? m_state->refreshDevin() : m_state->refreshClaude()); };
        navRow(section, devin ? "devinFetchRow" : "claudeFetchRow",
               text(busy ? QStringLiteral("获取中…") : QStringLiteral("获取可用模型")), {}, refresh);
    } else {
        QString message;
        switch (account.state) {
        case KernelAccountState::signingIn:
            message = text(QStringLiteral("正在等待登录完成"));
            break;
        case KernelAccountState::unavailable:
            message = text(devin ? QStringLiteral("正在检查 Devin CLI") : QStringLiteral("正在检查 Claude Code"));
            break;
        case KernelAccountState::error:
            message = account.error;
            break;
        default:
            message = text(devin ? QStringLiteral("登录 Devin 后可用") : QStringLiteral("配置 API Key 或登录 Console 后可用"));
            break;
        }
        section->addRow(new PlainMessageRow(message));
    }
    list->addWidget(section);
}

void AISettingsScreen::buildDevinPanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    const KernelAccountStatus &account = state.devinAccount();
    const bool busy = state.devinBusy();
    auto *section = new SettingsSection(
        text(QStringLiteral("Devin 账号")),
        text(QStringLiteral("Devin 内核由本机安装的 Devin CLI 提供。浏览器授权只对本次运行有效；保存 API Key（{prefix} "
                            "开头）后每次启动自动登录，无需再开浏览器。"),
             {{QStringLiteral("prefix"), QString::fromLatin1(kAiDevinKeyPrefix)}}));
    QString title = QStringLiteral("Devin 账号");
    QString subtitle;
    std::function<void()> action;
    const auto login = [this] { runSettingsAction(m_state->loginDevin()); };
    switch (account.state) {
    case KernelAccountState::signedIn:
        title = QStringLiteral("已登录");
        subtitle = accountLine(account);
        action = [this] { runSettingsAction(m_state->logoutDevin()); };
        break;
    case KernelAccountState::signingIn:
        subtitle = text(QStringLiteral("等待登录（浏览器中完成授权）"));
        break;
    case KernelAccountState::error:
        title = QStringLiteral("登录 Devin");
        subtitle = text(account.error);
        action = login;
        break;
    case KernelAccountState::unavailable:
        subtitle = text(QStringLiteral("正在检查"));
        break;
    case KernelAccountState::signedOut:
        title = QStringLiteral("登录 Devin");
        subtitle = text(QStringLiteral("未登录"));
        action = login;
        break;
    }
    if (busy)
        action = nullptr;
    navRow(section, "devinAccountRow", text(title), subtitle, action);
    if (account.state != KernelAccountState::signedIn) {
        auto *key = new SettingsTextFieldRow(
            text(QStringLiteral("Devin API Key（可选）")), state.devinKeyField,
            QString::fromLatin1(kAiDevinKeyPrefix) + QStringLiteral("…"),
            text(state.devinKeyStored() ? QStringLiteral("已保存 API Key，启动时自动登录")
                                        : QStringLiteral("保存后自动登录，无需每次浏览器授权")),
            true, state.devinKeyShown);
        key->setObjectName(QStringLiteral("devinKeyField"));
        connect(key, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->devinKeyField = value; });
        connect(key, &SettingsTextFieldRow::shownToggled, this, [this] {
            m_state->devinKeyShown = !m_state->devinKeyShown;
            scheduleRebuild();
        });
        section->addRow(key);
        std::function<void()> save;
        if (!busy)
            save = [this] { runSettingsAction(m_state->saveDevinApiKey()); };
        navRow(section, "devinSaveKeyRow",
               text(state.devinKeyStored() ? QStringLiteral("更新 API Key") : QStringLiteral("保存 API Key")), {}, save);
        if (state.devinKeyStored()) {
            std::function<void()> clear;
            if (!busy)
                clear = [this] { runSettingsAction(m_state->clearDevinApiKey()); };
            navRow(section, "devinClearKeyRow", text(QStringLiteral("清除 API Key")), {}, clear);
        }
    }
    list->addWidget(section);
    buildAcpModelSection(list, ModelSource::devin);
    buildKernelModelVisibilitySection(list, ModelSource::devin);
}

void AISettingsScreen::buildClaudePanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    const KernelAccountStatus &account = state.claudeAccount();
    const bool busy = state.claudeBusy();
    auto *section = new SettingsSection(
        text(QStringLiteral("Claude 账号")),
        text(QStringLiteral("Claude 内核调用你本机的 Claude Code（需 Node.js 22+ 并运行 npm i -g "
                            "@agentclientprotocol/claude-agent-acp）。Tovira 不提供任何 Claude 账号或 API：请填写你自己的 "
                            "Anthropic API Key（只保存在本机安全存储），或用你自己的 Anthropic Console 账号登录，费用由你的账号结算。"
                            "Claude.ai 订阅（Pro/Max）按 Anthropic 规定不能用于第三方应用。")));
    QString subtitle;
    std::function<void()> action;
    switch (account.state) {
    case KernelAccountState::signedIn:
        subtitle = accountLine(account);
        action = [this] { runSettingsAction(m_state->logoutClaude()); };
        break;
    case KernelAccountState::signingIn:
        subtitle = text(QStringLiteral("等待登录（浏览器中完成 Anthropic Console 授权）"));
        break;
    case KernelAccountState::error:
        subtitle = text(account.error);
        break;
    case KernelAccountState::signedOut:
        subtitle = text(account.error.isEmpty() ? QStringLiteral("未登录") : account.error);
        break;
    case KernelAccountState::unavailable:
        subtitle = text(QStringLiteral("正在检查"));
        break;
    }
    if (busy)
        action = nullptr;
    navRow(section, "claudeAccountRow",
           text(account.state == KernelAccountState::signedIn ? QStringLiteral("已登录（点击退出）")
                                                              : QStringLiteral("Claude 状态")),
           subtitle, action);
    if (account.state != KernelAccountState::signedIn && account.state != KernelAccountState::error) {
        std::function<void()> login;
        if (!busy && account.state != KernelAccountState::unavailable && account.state != KernelAccountState::signingIn)
            login = [this] { runSettingsAction(m_state->loginClaudeConsole()); };
        navRow(section, "claudeConsoleLoginRow", text(QStringLiteral("用 Anthropic Console 登录")),
               text(QStringLiteral("打开浏览器授权你自己的 Console 账号")), login);
    }
    auto *url = new SettingsTextFieldRow(text(QStringLiteral("Claude API 地址（可选）")), state.claudeBaseUrlField,
                                         QString::fromLatin1(kAiAnthropicApiUrl),
                                         text(QStringLiteral("中转服务填写自己的地址；留空使用 Claude CLI 配置")), false, true);
    url->setObjectName(QStringLiteral("claudeBaseUrlField"));
    connect(url, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->claudeBaseUrlField = value; });
    section->addRow(url);
    auto *key = new SettingsTextFieldRow(
        text(QStringLiteral("Anthropic API Key（可选）")), state.claudeKeyField,
        QString::fromLatin1(kAiAnthropicKeyPrefix) + QStringLiteral("…"),
        text(state.claudeKeyStored() ? QStringLiteral("已保存你的 API Key（不会显示）")
                                     : QStringLiteral("只保存在本机，不会上传到 Tovira 服务器")),
        true, state.claudeKeyShown);
    key->setObjectName(QStringLiteral("claudeKeyField"));
    connect(key, &SettingsTextFieldRow::edited, this, [this](const QString &value) { m_state->claudeKeyField = value; });
    connect(key, &SettingsTextFieldRow::shownToggled, this, [this] {
        m_state->claudeKeyShown = !m_state->claudeKeyShown;
        scheduleRebuild();
    });
    section->addRow(key);
    std::function<void()> save;
    if (!busy)
        save = [this] { runSettingsAction(m_state->saveClaudeApiKey()); };
    navRow(section, "claudeSaveRow",
           text(state.claudeKeyStored() ? QStringLiteral("更新 Claude 连接") : QStringLiteral("保存 Claude 连接")), {},
           save);
    if (state.claudeKeyStored()) {
        std::function<void()> clear;
        if (!busy)
            clear = [this] { runSettingsAction(m_state->clearClaudeApiKey()); };
        navRow(section, "claudeClearKeyRow", text(QStringLiteral("清除 API Key")), {}, clear);
    }
    list->addWidget(section);
    buildAcpModelSection(list, ModelSource::claude);
    buildKernelModelVisibilitySection(list, ModelSource::claude);
}

void AISettingsScreen::buildAntigravityPanel(QVBoxLayout *list)
{
    AISettingsScreenState &state = *m_state;
    const KernelAccountStatus &account = state.antigravityAccount();
    const bool busy = state.antigravityBusy();
    auto *section = new SettingsSection(
        text(QStringLiteral("Antigravity 账号")),
        text(QStringLiteral("Antigravity 内核调用你本机的 Google Antigravity（官方 agy_acp_server），只使用你自己的 Google "
                            "账号登录，不使用 API Key。如果你已在 Antigravity CLI（agy）中登录，Tovira 会自动使用该账号。")));
    QString subtitle;
    std::function<void()> action;
    switch (account.state) {
    case KernelAccountState::signedIn:
        subtitle = account.planType;
        action = [this] { runSettingsAction(m_state->logoutAntigravity()); };
        break;
    case KernelAccountState::signingIn:
        subtitle = text(QStringLiteral("等待登录（浏览器中完成 Google 授权）"));
        break;
    case KernelAccountState::signedOut:
        subtitle = text(QStringLiteral("未登录"));
        break;
    case KernelAccountState::unavailable:
        subtitle = text(QStringLiteral("正在检查"));
        break;
    case KernelAccountState::error:
        subtitle = text(account.error);
        break;
    }
    if (busy)
        action = nullptr;
    // The status may be a long explanation of what is missing.
    navRow(section, "antigravityAccountRow",
           text(account.state == KernelAccountState::signedIn ? QStringLiteral("已登录（点击退出）")
                                                              : QStringLiteral("Antigravity 状态")),
           subtitle, action)
        ->wrapSubtitle();
    if (account.state == KernelAccountState::error) {
        std::function<void()> retry;
        if (!busy)
            retry = [this] { runSettingsAction(m_state->refreshAntigravity()); };
        navRow(section, "antigravityRetryRow", text(QStringLiteral("重新检查")),
               text(QStringLiteral("检查网络或代理后点此重试")), retry);
    } else if (account.state != KernelAccountState::signedIn) {
        std::function<void()> login;
        if (!busy && account.state != KernelAccountState::unavailable && account.state != KernelAccountState::signingIn)
            login = [this] { runSettingsAction(m_state->loginAntigravity()); };
        navRow(section, "antigravityLoginRow", text(QStringLiteral("用 Google 账号登录")),
               text(QStringLiteral("打开浏览器授权你自己的 Google 账号")), login);
    } else {
        std::function<void()> refresh;
        if (!busy)
            refresh = [this] { runSettingsAction(m_state->refreshAntigravity()); };
        const qsizetype count = state.antigravityCatalog().size();
        navRow(section, "antigravityFetchRow", text(busy ? QStringLiteral("获取中…") : QStringLiteral("获取可用模型")),
               count > 0 ? text(QStringLiteral("{count} 个模型"), {{QStringLiteral("count"), count}}) : QString(), refresh);
    }
    list->addWidget(section);
    buildKernelModelVisibilitySection(list, ModelSource::antigravity);
}

void AISettingsScreen::buildKernelModelVisibilitySection(QVBoxLayout *list, ModelSource source)
{
    AISettingsScreenState &state = *m_state;
    if (!state.showsVisibilitySection(source))
        return;
    const QList<KernelModelOption> catalog = state.catalogOf(source);
    auto *section = new SettingsSection(text(QStringLiteral("在聊天中显示")),
                                        text(QStringLiteral("勾选的模型才会出现在聊天框的模型菜单里。")));
    section->setObjectName(QStringLiteral("kernelVisibilitySection"));
    auto *all = new QPushButton(text(QStringLiteral("全选")));
    connect(all, &QPushButton::clicked, this, [this, source, catalog] {
        runSettingsAction(m_state->setKernelModelVisible(source, catalog, aiCatalogIds(catalog)));
    });
    auto *onlyDefault = new QPushButton(text(QStringLiteral("仅默认")));
    connect(onlyDefault, &QPushButton::clicked, this, [this, source, catalog] {
        runSettingsAction(
            m_state->setKernelModelVisible(source, catalog, {AISettingsScreenState::defaultModelOf(catalog)}));
    });
    section->addRow(aiButtonRow({all, onlyDefault}));
    auto *rows = new QWidget;
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (const KernelModelOption &option : catalog) {
        const QString id = option.id;
        auto *row = new SettingsCheckboxRow(state.visibleModelsOf(source).contains(id),
                                            option.displayName.isEmpty() ? id : option.displayName);
        row->setObjectName(QStringLiteral("kernelVisible-") + id);
        connect(row, &SettingsCheckboxRow::toggled, this, [this, source, catalog, id](bool ticked) {
            QStringList visible = m_state->visibleModelsOf(source);
            if (ticked && !visible.contains(id))
                visible.append(id);
            if (!ticked)
                visible.removeAll(id);
            runSettingsAction(m_state->setKernelModelVisible(source, catalog, visible));
        });
        rowsLayout->addWidget(row);
    }
    section->addRow(aiScrollingList(rows, 320));
    list->addWidget(section);
}
