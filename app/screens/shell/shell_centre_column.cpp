#include "screens/shell/shell_centre_column.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/composer/composer_inline_error.h"
#include "screens/composer/desktop_editing_banner.h"
#include "screens/composer/tovira_composer_view.h"
#include "screens/thread/thread_view.h"

#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kCentreComposerWidth = 860;

} // namespace

ShellCentreColumn::ShellCentreColumn(QWidget *parent, ToviraShellScreenState &shell, ToviraComposerState &composer,
                                     const ToviraLocalizationsContext &l10n, ThreadFactory makeThread)
    : QWidget(parent)
    , m_shell(shell)
    , m_state(composer)
    , m_l10n(l10n)
    , m_makeThread(std::move(makeThread))
{
    setObjectName(QStringLiteral("agent_center"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(16, 0, 16, 16);
    m_layout->setSpacing(6);
    m_placeholder = new QWidget(this);
    m_layout->addWidget(m_placeholder, 1);

    m_banner = new DesktopEditingBanner(this, l10n);
    m_banner->onCancel = [this] { m_state.sender().cancelEditMessage(); };
    m_layout->addWidget(m_banner);
    m_error = new ComposerInlineError(this, l10n);
    m_error->onDismiss = [this] { m_shell.showInlineError(QString()); };
    m_layout->addWidget(m_error);
    m_composer = new ToviraComposerView(this, l10n, composer);
    m_composer->setMaximumWidth(kCentreComposerWidth);
    // Without an alignment the box takes the width up to its maximum,
    // centred.
    m_layout->addWidget(m_composer);
    m_composer->setMinimumWidth(360);

    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &ShellCentreColumn::followSelection);
    connect(&shell.kernels(), &ToviraShellKernels::inlineErrorChanged, this, &ShellCentreColumn::refreshInlineError);
    connect(&composer.sender(), &ToviraComposerSend::changed, this, &ShellCentreColumn::refreshEditing);
    followSelection();
    refreshEditing();
    refreshInlineError();
}

ShellCentreColumn::~ShellCentreColumn() = default;

ThreadView *ShellCentreColumn::thread() const
{
    return m_thread;
}

void ShellCentreColumn::followLatest(const QString &sessionId)
{
    if (m_thread && sessionId == m_threadSession)
        m_thread->followLatest(true);
}

void ShellCentreColumn::followSelection()
{
    const QString selected = m_shell.workspace().selectedSessionId();
    if (selected == m_threadSession && (m_thread || selected.isEmpty()))
        return;
    m_working.cancel();
    m_threadSession = selected;
    QWidget *next = nullptr;
    if (!selected.isEmpty() && !m_shell.isDisposed()) {
        MessageProvider &provider = m_shell.providerFor(selected);
        m_thread = m_makeThread(provider, this);
        next = m_thread;
        m_working = provider.workingNotifier().listen([this](const bool &working) { m_composer->setWorking(working); });
        m_composer->setWorking(provider.pcTyping());
    } else {
        m_composer->setWorking(false);
    }
    if (!next)
        next = new QWidget(this);
    m_layout->replaceWidget(m_placeholder, next);
    m_placeholder->deleteLater();
    m_placeholder = next;
}

void ShellCentreColumn::refreshEditing()
{
    const std::optional<PushMessage> &editing = m_state.sender().editingMessage();
    if (editing)
        m_banner->setMessage(*editing);
    m_banner->setVisible(editing.has_value());
}

void ShellCentreColumn::refreshInlineError()
{
    const QString stored = m_shell.kernels().inlineError();
    m_error->setText(stored.trimmed().isEmpty() ? QString() : m_l10n.tr(stored));
}
