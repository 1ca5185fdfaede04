/*
 * Checks how the composer state starts, refuses and ends a voice call, and how spoken text becomes
 * a chat message. The fixture gives the state hooks that read its fields at the time of the call
 * or record what they receive, so a test changes a field first and then starts the call. An opened
 * page stays suspended on pageClosed, which lets a test send transcripts through the recorded
 * request while the call runs. Completing pageClosed is what ends such a call.
 */
#include "providers/composer/tovira_composer_state.h"

#include "core/errors.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/composer_attachment_fakes.h"
#include "providers/composer/composer_draft_storage.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// Hands out whatever the rules field holds when the coroutine runs, so a test has to fill it
// before asking the state to load reply rules.
class VoiceEntryRuleSources final : public ComposerSuggestionSources {
public:
    QCoro::Task<Json> installedSkills() override { co_return Json::object(); }
    QCoro::Task<Json> effectiveReplyRules(QString) override { co_return rules; }
    Json rules = Json::object();
};

// The reads give an engaged optional around an empty value, which is not the same as nullopt.
class VoiceEntryClipboard final : public ComposerClipboardReader {
public:
    std::optional<QStringList> readFilePaths() override { return QStringList(); }
    std::optional<QString> readText() override { return QString(); }
    std::optional<QByteArray> readImage() override { return QByteArray(); }
    std::optional<QString> readHtml() override { return QString(); }
};

// The composer state with session "s1" selected, a real chat state for it
// and a call page that records what it was opened with and stays open
// until the test closes it.
class ComposerVoiceCallFixture : public ComposerDraftStorage {
public:
    ComposerVoiceCallFixture()
    {
        session.id = QStringLiteral("s1");
        session.name = QStringLiteral("周报");
        session.bindingType = QStringLiteral("local_project");
        provider = &shell.openSession(QStringLiteral("s1"));
        // The provider is made ready before the state is built, so no test starts a call on one
        // that is still getting ready.
        waitForTask(provider->ready());

        ToviraComposerState::Services services{clock, sources, uploader, codec, clipboard};
        services.draftStore = [this](const QString &id) -> ChatDraftStore & { return storeFor(id); };
        services.tempRoot = temp.path();
        // The hooks capture this and look at the field when called. A copy taken here would miss
        // what a test changes after construction, such as a cleared selection or token.
        services.hooks.selectedSessionId = [this] { return selected; };
        services.hooks.showInlineError = [this](const QString &error) { errors.append(error); };
        services.selection = [this] { return selection; };
        services.followLatest = [this](const QString &id) { followed.append(id); };
        services.voice.selectedSession = [this] { return std::optional<PushSession>(session); };
        services.voice.authToken = [this] { return token; };
        // Keeps the id of each lookup so a test can tell that a refusal came before it. The
        // pointer returned is the current one, null once a test has cleared it.
        services.voice.providerFor = [this](const QString &id) {
            providersAskedFor.append(id);
            return provider;
        };
        services.voice.openProvider = [this](const QString &) { return provider; };
        services.voice.openPage = [this](VoiceCallPageRequest request) -> QCoro::Task<void> {
            pages.append(request);
            // The wait is on the coroutine's own copy, so nothing after the suspension goes back
            // through this. The copies have to share one completion, because tests wake this one
            // by completing the fixture's pageClosed.
            const Completer<void> closed = pageClosed;
            co_await closed;
        };
        state = std::make_unique<ToviraComposerState>(std::move(services));
    }
    // The body runs before the members are destroyed, so a hook called during dispose still finds
    // live fields.
    ~ComposerVoiceCallFixture() { state->dispose(); }

    ToviraComposerVoiceCall &voice() { return state->voiceCall(); }

    // Stores one enabled fixed rule and loads it into the suggestions. The order matters: the
    // source returns what rules holds at load time.
    void useFixedRule(const QString &content)
    {
        sources.rules = Json{{"reply_rules",
                              {{"version", 1},
                               {"fixed_rules", Json::array({{{"id", "f1"},
                                                             {"name", "格式"},
                                                             {"content", content.toStdString()},
                                                             {"enabled", true}}})},
                               {"optional_rules", Json::array()}}}};
        waitForTask(state->suggestions().loadReplyRules(session, true));
        // A failed ASSERT leaves only this helper. The calling test goes on, though it is already
        // marked as failed.
        ASSERT_FALSE(state->suggestions().replyRules().enabledFixedRules().isEmpty());
    }

    // The chat's newest message, as sent.
    PushMessage lastSent() const
    {
        // An empty chat gives a default message, so a send that never happened fails the
        // comparison and does not read past the list. The provider must not be null here.
        const QList<PushMessage> shown = provider->timelineMessages();
        return shown.isEmpty() ? PushMessage() : shown.last();
    }

    FakeShellServices shell;
    MessageProvider *provider = nullptr;
    TempDir temp;
    VoiceEntryRuleSources sources;
    HeldAttachmentUploader uploader;
    QtComposerImageCodec codec;
    VoiceEntryClipboard clipboard;
    ComposerModelSelection selection;
    PushSession session;
    QString selected = QStringLiteral("s1");
    QString token = QStringLiteral("bearer");
    QStringList errors;
    QStringList followed;
    QStringList providersAskedFor;
    QList<VoiceCallPageRequest> pages;
    Completer<void> pageClosed;
    // Declared last and so destroyed first, while the sources, clipboard and fields its hooks use
    // still exist.
    std::unique_ptr<ToviraComposerState> state;
};

// The order of checks is kernel or endpoint, then binding, then sign-in. Cases that break several
// at once prove it: codex with binding "none" and no token reports only the kernel message.
TEST(ComposerVoiceCall, RefusesInOrderAndOpensThePageOnlyWhenEveryCheckPasses)
{
    struct Case {
        const char *name;
        std::function<void(ComposerVoiceCallFixture &)> setUp;
        // Empty means the call is dropped without an error, as when no session is selected.
        QString error;
    };
    const QList<Case> cases{
        {"no session selected", [](ComposerVoiceCallFixture &f) { f.selected.clear(); }, QString()},
        {"another kernel, also unbound and signed out",
         [](ComposerVoiceCallFixture &f) {
             f.selection.selectedKernel = AiKernel::codex;
             f.session.bindingType = QStringLiteral("none");
             f.token.clear();
         },
         QStringLiteral("实时通话仅支持 Tovira")},
        {"the user's own endpoint",
         [](ComposerVoiceCallFixture &f) { f.selection.userApiSelected = true; },
         QStringLiteral("实时通话仅支持 Tovira")},
        {"bound to nothing and signed out",
         [](ComposerVoiceCallFixture &f) {
             f.session.bindingType.clear();
             f.token.clear();
         },
         QStringLiteral("实时通话需要先绑定电脑项目或云开发")},
        {"signed out", [](ComposerVoiceCallFixture &f) { f.token = QStringLiteral("  "); }, QStringLiteral("请先登录")},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        ComposerVoiceCallFixture f;
        item.setUp(f);
        // A refused call finishes by itself. One that opened the page would stay suspended, since
        // nothing here completes pageClosed.
        waitForTask(f.voice().startVoiceCall());
        // The whole list is compared, so a second error after the first would fail too.
        EXPECT_EQ(f.errors, item.error.isEmpty() ? QStringList() : QStringList{item.error});
        EXPECT_TRUE(f.pages.isEmpty());
        EXPECT_TRUE(f.providersAskedFor.isEmpty());
    }
}

TEST(ComposerVoiceCall, ThePageGetsTheSessionAndTheCallEndsWhenItCloses)
{
    ComposerVoiceCallFixture f;
    // A cloud development machine is a binding too.
    f.session.bindingType = QStringLiteral("cloud_project");
    // Started without waiting for its end, because the call lasts as long as the page; draining
    // the events lets it get as far as openPage.
    auto call = startTask(f.voice().startVoiceCall());
    drainEvents();
    ASSERT_EQ(f.pages.size(), 1);
    EXPECT_EQ(f.pages[0].provider(), f.provider);
    EXPECT_EQ(f.pages[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(f.pages[0].sessionTitle, QStringLiteral("周报"));
    EXPECT_TRUE(f.errors.isEmpty());
    EXPECT_FALSE(call->done);

    // One page at a time.
    waitForTask(f.voice().startVoiceCall());
    // The second start returned while the first page was still open, and the count stayed at one.
    EXPECT_EQ(f.pages.size(), 1);

    f.pageClosed.complete();
    EXPECT_TRUE(waitUntil([&] { return call->done; }));
    EXPECT_FALSE(f.voice().pageOpen());
}

TEST(ComposerVoiceCall, ATranscriptGoesAsATrimmedVoiceReplyOfTheProfileAndModel)
{
    ComposerVoiceCallFixture f;
    f.selection.profileRevision = 7;
    f.selection.selectedModel = ModelRef{ModelSource::kelvra, QStringLiteral("qwen3.8-max")};
    // The page's sender is the one the shell built for this session.
    auto call = startTask(f.voice().startVoiceCall());
    drainEvents();
    ASSERT_EQ(f.pages.size(), 1);
    waitForTask(f.pages[0].sendTranscript(QStringLiteral("  帮我看看 @格式 \n")));

    const PushMessage sent = f.lastSent();
    EXPECT_EQ(sent.content, QStringLiteral("帮我看看 @格式"));
    const Json &params = sent.metadata.json();
    // The fallback values differ from the expected ones, so a missing key fails: an absent
    // agent_profile_revision would read as 0, not 7.
    EXPECT_EQ(params.value("voice_mode", false), true);
    EXPECT_EQ(params.value("agent_profile_revision", 0), 7);
    EXPECT_EQ(params.value("model", std::string()), "qwen3.8-max");
    EXPECT_EQ(f.followed, QStringList{QStringLiteral("s1")});

    // Blank speech sends nothing.
    const qsizetype before = f.provider->timelineMessages().size();
    waitForTask(f.pages[0].sendTranscript(QStringLiteral(" \n ")));
    EXPECT_EQ(f.provider->timelineMessages().size(), before);

    // The shell closed the session's chat during the call: the page hears why.
    f.provider = nullptr;
    // The request looks the provider up when it sends, so clearing the pointer after the page
    // opened is enough to make it throw.
    EXPECT_THROW(waitForTask(f.pages[0].sendTranscript(QStringLiteral("还在吗"))), StateError);
    // The page is still open after the throw, so its wait is completed before the fixture goes.
    f.pageClosed.complete();
}

TEST(ComposerVoiceCall, EnabledFixedRulesAreAddedToATranscript)
{
    ComposerVoiceCallFixture f;
    f.useFixedRule(QStringLiteral("用中文回答"));
    // Sends directly, with no page open. The rule's content follows the transcript after a blank
    // line; its name is not sent.
    waitForTask(f.voice().sendVoiceTranscript(QStringLiteral("s1"), f.provider, QStringLiteral("总结一下")));
    EXPECT_EQ(f.lastSent().content, QStringLiteral("总结一下\n\n用中文回答"));
}

} // namespace
