/*
 * Starts a voice call for the selected session and turns its transcripts into replies.
 * startVoiceCall runs its checks, hands the page a request made of closures and stays suspended
 * until the page closes. Meanwhile transcripts come back through sendTranscript, which looks the
 * chat up again and passes it to sendVoiceTranscript. Both coroutines can outlive this object, so
 * a lifetime token is tested before members are touched after a wait.
 */
#include "providers/composer/composer_voice_call.h"

#include "core/errors.h"
#include "models/reply_message.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/composer_suggestions.h"

namespace {

QCoro::Task<void> voiceTranscriptAfterComposerWent()
{
    co_return;
}

QCoro::Task<void> voiceTranscriptWithoutChat()
{
    throw StateError(QStringLiteral("the chat of this call has been closed"));
    // Never reached, but it makes this function a coroutine: the error is kept in the task and
    // surfaces where that is awaited, not at the call.
    co_return;
}

} // namespace

ToviraComposerVoiceCall::ToviraComposerVoiceCall(Services services)
    : m_services(std::move(services))
{
}

ToviraComposerVoiceCall::~ToviraComposerVoiceCall()
{
    m_lifetime.reset();
}

QCoro::Task<void> ToviraComposerVoiceCall::startVoiceCall()
{
    const QString sessionId = m_services.hooks.selectedSessionId();
    if (sessionId.isEmpty() || m_disposed || m_pageOpen)
        co_return;
    const ComposerModelSelection selection = m_services.selection();
    if (selection.selectedKernel != AiKernel::kelvra || selection.userApiSelected) {
        m_services.hooks.showInlineError(QStringLiteral("实时通话仅支持 Tovira"));
        co_return;
    }
    const std::optional<PushSession> session = m_services.voice.selectedSession();
    if (session && session->normalizedBindingType() == QLatin1String("none")) {
        m_services.hooks.showInlineError(QStringLiteral("实时通话需要先绑定电脑项目或云开发"));
        co_return;
    }
    if (m_services.voice.authToken().trimmed().isEmpty()) {
        m_services.hooks.showInlineError(QStringLiteral("请先登录"));
        co_return;
    }
    MessageProvider *provider = m_services.voice.providerFor(sessionId);
    if (!provider || !m_services.voice.openPage)
        co_return;

    const LifetimeToken alive = m_lifetime->token();
    ToviraComposerVoiceCall *self = this;
    VoiceCallPageRequest request;
    // Copied out of m_services so that the page's closures still work once this object is gone.
    const std::function<MessageProvider *(const QString &)> openProvider = m_services.voice.openProvider;
    request.provider = [openProvider, sessionId] { return openProvider(sessionId); };
    request.sessionId = sessionId;
    request.sessionTitle = session ? session->title() : QString();
    // Not a coroutine itself: the session id and text go in as by-value arguments, which live in
    // the called coroutine's frame, so a suspended send needs none of these captures.
    request.sendTranscript = [self, alive, sessionId, openProvider](QString transcript) -> QCoro::Task<void> {
        if (!alive)
            return voiceTranscriptAfterComposerWent();
        MessageProvider *chat = openProvider(sessionId);
        if (!chat)
            return voiceTranscriptWithoutChat();
        return self->sendVoiceTranscript(sessionId, chat, std::move(transcript));
    };
    m_pageOpen = true;
    QCoro::Task<void> shown = m_services.voice.openPage(std::move(request));
    std::exception_ptr failure;
    try {
        co_await std::move(shown);
    } catch (...) {
        // Kept until m_pageOpen is cleared, so that a page that failed does not block the next
        // call.
        failure = std::current_exception();
    }
    if (alive)
        m_pageOpen = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ToviraComposerVoiceCall::sendVoiceTranscript(QString sessionId, MessageProvider *provider,
                                                               QString transcript)
{
    QString text = transcript.trimmed();
    if (text.isEmpty() || !provider || m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Only the fixed rules: a spoken "@" is no rule token.
    const ReplyRules &rules = m_services.suggestions.replyRules();
    if (!rules.enabledFixedRules().isEmpty())
        text = buildReplyMessage(text, rules);
    // Read for this transcript, not kept from the start of the call.
    const ComposerModelSelection selection = m_services.selection();
    MessageSendOptions options;
    options.voiceEnabled = true;
    co_await provider->sendReply(text, selection.profileRevision, selection.selectedModel.modelId, options);
    // The token comes first: m_disposed can't be read once the object is gone.
    if (alive && !m_disposed)
        m_services.followLatest(sessionId);
}
