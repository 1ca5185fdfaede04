/*
 * Drives the whole composer state through its sender and checks what reaches the chat, what stays
 * in the text field and what is stored as a draft. The fixture wires the state to fakes by
 * callbacks that read the fixture's members when called, so a test steers a send by changing those
 * members before it or while it is suspended. Uploads and chat calls can be held open, which is
 * how the tests place a removed attachment, a second press or a session switch in the middle of a
 * send. After each send the recorded calls, the inline error and the draft storage tell the
 * outcome.
 */
#include "providers/composer/tovira_composer_state.h"

#include "core/errors.h"
#include "providers/composer/composer_attachment_fakes.h"
#include "providers/composer/composer_draft_storage.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

namespace {

// The chat state as the composer reaches it: it notes every send and
// answers as the test set (at once, with a failure, or held open).
class RecordingComposerChat final : public ComposerChat {
public:
    struct Call {
        QString kind;
        QString text;
        qint64 revision = 0;
        QString modelId;
        MessageSendOptions options;
    };

    bool pcTyping() const override { return typing; }
    QCoro::Task<void> sendReply(QString text, qint64 revision, QString modelId, MessageSendOptions options) override
    {
        co_await record(QStringLiteral("reply"), text, revision, modelId, options);
    }
    QCoro::Task<void> steerActiveTurn(QString text, qint64 revision, QString modelId,
                                      MessageSendOptions options) override
    {
        co_await record(QStringLiteral("steer"), text, revision, modelId, options);
    }

    bool typing = false;
    // Read only after the hold is released, so a test may set it while a send is already waiting.
    std::optional<QString> failWith;
    // When set, a call parks on this completer until the test completes it; when empty, a call
    // runs through without suspending.
    std::optional<Completer<void>> hold;
    std::vector<Call> calls;

private:
    QCoro::Task<void> record(QString kind, QString text, qint64 revision, QString modelId, MessageSendOptions options)
    {
        // The call is noted before the wait and before the failure, so calls counts attempts,
        // including those that end in an error.
        calls.push_back(Call{kind, text, revision, modelId, options});
        if (hold) {
            // The coroutine awaits its own copy, which shares its state with the member:
            // completing chat->hold from the test resumes it.
            const Completer<void> gate = *hold;
            co_await gate;
        }
        if (failWith)
            throw StateError(*failWith);
    }
};

class InstantSuggestionSources final : public ComposerSuggestionSources {
public:
    // Both answers return without suspending, so a load over this source needs no help from the
    // test to finish. Tests that care about overlapping loads need a source that holds its
    // answers.
    QCoro::Task<Json> installedSkills() override { co_return skills; }
    QCoro::Task<Json> effectiveReplyRules(QString) override { co_return rules; }
    Json skills = Json::object();
    Json rules = Json::object();
};

class NoClipboard final : public ComposerClipboardReader {
public:
    // An engaged optional with an empty value, not nullopt: each read reports that it found
    // nothing.
    std::optional<QStringList> readFilePaths() override { return QStringList(); }
    std::optional<QString> readText() override { return QString(); }
    std::optional<QByteArray> readImage() override { return QByteArray(); }
    std::optional<QString> readHtml() override { return QString(); }
};

// The whole composer state over real draft storage, with the session "s1"
// selected and a chat that records.
class ComposerSendFixture : public ComposerDraftStorage {
public:
    ComposerSendFixture()
    {
        // The services refer to members of this fixture and the lambdas below capture this, so the
        // fixture must stay at one address and outlive the state built from them.
        ToviraComposerState::Services services{clock, sources, uploader, codec, clipboard};
        services.draftStore = [this](const QString &id) -> ChatDraftStore & { return storeFor(id); };
        services.accountEmail = QStringLiteral("person@example.com");
        services.tempRoot = temp.path();
        // Evaluated at each call. Assigning selected in a test is therefore all it takes to switch
        // sessions, even while a send is suspended.
        services.hooks.selectedSessionId = [this] { return selected; };
        services.hooks.showInlineError = [this](const QString &error) { inlineError = error; };
        services.hooks.printLine = [this](const QString &line) { lines.append(line); };
        services.chatFor = [this](const QString &id) -> std::shared_ptr<ComposerChat> {
            chatAskedFor.append(id);
            return chat;
        };
        services.selection = [this] { return selection; };
        services.followLatest = [this](const QString &id) { followed.append(id); };
        services.interruptSession = [this](QString id) -> QCoro::Task<void> {
            // Noted before the possible throw, so a refused interrupt is counted too.
            interrupted.append(id);
            if (failInterrupt)
                throw StateError(QStringLiteral("interrupt refused"));
            co_return;
        };
        state = std::make_unique<ToviraComposerState>(std::move(services));
    }
    // Disposing in the destructor body happens while the fakes, the chat and the temporary
    // directory are all still alive; members are destroyed only afterwards.
    ~ComposerSendFixture() { state->dispose(); }

    void type(const QString &value) { state->text().setTextWithCaret(value, value.size()); }

    // The id is derived from the name: "review" is installed as "id-review", the value the send
    // tests expect in skillIds.
    void installSkill(const QString &name)
    {
        sources.skills = Json{{"skills_enabled", true},
                              {"skills", Json::array({{{"id", "id-" + name.toStdString()},
                                                       {"name", name.toStdString()},
                                                       {"enabled", true}}})}};
        waitForTask(state->suggestions().loadInstalledSkills(true));
    }

    // An image attached to "s1" whose upload the test answers.
    QString attachImage(const QString &name)
    {
        const QString path = temp.path() + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("png");
        file.close();
        // Staging finishes here but the upload does not. It stays open until the test calls
        // uploader.commit with its index, counted from 0 in the order of attaching.
        waitForTask(state->attachments().stageComposerImagePath(path));
        // The tile just staged is the last in the list of the selected session, so selected must
        // not change between the staging and this read.
        return state->attachments().composerAttachmentsFor(selected).constLast().id;
    }

    QString storedDraft(const QString &sessionId)
    {
        // Waiting for the pending save first keeps the load from reading the text as it was before
        // the last write.
        waitForTask(storeFor(sessionId).whenSaved());
        return waitForTask(storeFor(sessionId).load());
    }

    TempDir temp;
    InstantSuggestionSources sources;
    HeldAttachmentUploader uploader;
    QtComposerImageCodec codec;
    NoClipboard clipboard;
    std::shared_ptr<RecordingComposerChat> chat = std::make_shared<RecordingComposerChat>();
    ComposerModelSelection selection;
    QString selected = QStringLiteral("s1");
    QString inlineError;
    QStringList lines;
    QStringList chatAskedFor;
    QStringList followed;
    QStringList interrupted;
    bool failInterrupt = false;
    // Declared last so that it is destroyed first, before the members its services refer to.
    std::unique_ptr<ToviraComposerState> state;
};

// --- the send road ---

enum class SendAttachment { none, ready, failed };

struct SendCase {
    const char *name;
    const char *text;
    // ready and failed are both settled before the send starts, so no row of this table waits for
    // an upload.
    SendAttachment attachment;
    bool typing;
    AiKernel kernel;
    // "", "reply" or "steer".
    const char *expectedCall;
    const char *expectedText;
    bool expectedSkill;
    // Compared for every row: an accepted send must leave the inline error empty as well.
    const char *expectedError;
};

class ComposerSendRoad : public ::testing::TestWithParam<SendCase> {};

TEST_P(ComposerSendRoad, ChoosesTheCallAndWhatItCarries)
{
    const SendCase &c = GetParam();
    ComposerSendFixture f;
    // Installed for each row, so a row without a skill id shows that the kernel or the steering
    // left it out, not that the skill was unknown.
    f.installSkill(QStringLiteral("review"));
    f.chat->typing = c.typing;
    f.selection.selectedKernel = c.kernel;
    f.selection.selectedModel = ModelRef{c.kernel == AiKernel::codex ? ModelSource::codex : ModelSource::kelvra,
                                         QStringLiteral("m-1")};
    f.selection.codexEffort = QStringLiteral("high");
    f.selection.profileRevision = 7;
    if (c.attachment != SendAttachment::none) {
        f.attachImage(QStringLiteral("a.png"));
        // An upload committed with an id is ready; one committed with an empty id counts as failed
        // and blocks the send.
        if (c.attachment == SendAttachment::ready)
            f.uploader.commit(0, QStringLiteral("att-1"));
        else
            f.uploader.commit(0, QString());
    }
    f.type(QString::fromUtf8(c.text));

    waitForTask(f.state->sender().send());

    EXPECT_FALSE(f.state->sender().sending());
    EXPECT_EQ(f.inlineError, QString::fromUtf8(c.expectedError));
    const QString expectedCall = QString::fromUtf8(c.expectedCall);
    // No expected call means the send was refused. The text must then be exactly what was typed,
    // untrimmed: the blank row keeps its " \n\t".
    if (expectedCall.isEmpty()) {
        EXPECT_TRUE(f.chat->calls.empty());
        EXPECT_EQ(f.state->text().text(), QString::fromUtf8(c.text));
        return;
    }
    ASSERT_EQ(f.chat->calls.size(), 1u);
    const RecordingComposerChat::Call &call = f.chat->calls.front();
    EXPECT_EQ(call.kind, expectedCall);
    EXPECT_EQ(call.text, QString::fromUtf8(c.expectedText));
    // The revision comes from profileRevision in the selection, set to 7 above.
    EXPECT_EQ(call.revision, 7);
    EXPECT_EQ(call.modelId, QStringLiteral("m-1"));
    EXPECT_EQ(call.options.kernel, c.kernel);
    // The selection holds "high" in every row, but only the codex kernel may pass it on; for the
    // other kernel it must be empty.
    EXPECT_EQ(call.options.reasoningEffort, c.kernel == AiKernel::codex ? QStringLiteral("high") : QString());
    // The "#review" token leaves the text in each row that has it, but its id travels only with a
    // new turn on the kelvra kernel. "#review fix it" gives "fix it" with "id-review" there, the
    // same text without ids on codex, and a steer turns "#review and this" into "and this" without
    // ids.
    EXPECT_EQ(call.options.skillIds,
              c.expectedSkill ? QStringList{QStringLiteral("id-review")} : QStringList());
    if (c.attachment == SendAttachment::ready) {
        EXPECT_EQ(call.options.attachmentIds, QStringList{QStringLiteral("att-1")});
        ASSERT_EQ(call.options.outgoingAttachments.size(), 1);
        EXPECT_TRUE(call.options.outgoingAttachments.front().isImage);
        // A sent attachment leaves the composer's list, otherwise the next message would carry it
        // again.
        EXPECT_TRUE(f.state->attachments().composerAttachmentsFor(QStringLiteral("s1")).isEmpty());
    }
    // Sent: the composer and the stored draft are empty, the thread follows.
    EXPECT_EQ(f.state->text().text(), QString());
    EXPECT_EQ(f.storedDraft(QStringLiteral("s1")), QString());
    EXPECT_EQ(f.followed, QStringList{QStringLiteral("s1")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposerSendRoad,
    ::testing::Values(
        SendCase{"blank", " \n\t", SendAttachment::none, false, AiKernel::kelvra, "", "", false, ""},
        SendCase{"new_turn", " hello ", SendAttachment::none, false, AiKernel::kelvra, "reply", "hello", false, ""},
        SendCase{"skill_token_on_own_kernel", "#review fix it", SendAttachment::none, false, AiKernel::kelvra, "reply",
                 "fix it", true, ""},
        SendCase{"skill_token_on_codex", "#review fix it", SendAttachment::none, false, AiKernel::codex, "reply",
                 "fix it", false, ""},
        SendCase{"steer_while_working", "#review and this", SendAttachment::none, true, AiKernel::kelvra, "steer",
                 "and this", false, ""},
        SendCase{"attachment_only", "", SendAttachment::ready, false, AiKernel::kelvra, "reply", "", false, ""},
        SendCase{"attachment_steered", "look", SendAttachment::ready, true, AiKernel::codex, "steer", "look", false,
                 ""},
        SendCase{"failed_upload_blocks", "look", SendAttachment::failed, false, AiKernel::kelvra, "", "", false,
                 "图片上传失败，请重试或移除"}),
    [](const ::testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

TEST(ComposerSend, WaitsForAnUploadAndDropsTheSendWhenTheListChangesMeanwhile)
{
    ComposerSendFixture f;
    f.attachImage(QStringLiteral("a.png"));
    // The task runs up to its first suspension, here the wait for the open upload, so sending() is
    // already true when startTask returns.
    auto first = startTask(f.state->sender().send());
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(f.state->sender().sending());
    f.uploader.commit(0, QStringLiteral("att-1"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_EQ(f.chat->calls.size(), 1u);
    EXPECT_EQ(f.chat->calls.front().options.attachmentIds, QStringList{QStringLiteral("att-1")});

    // Two uploading; the second is removed during the wait: nothing goes.
    const QString a = f.attachImage(QStringLiteral("b.png"));
    const QString b = f.attachImage(QStringLiteral("c.png"));
    Q_UNUSED(a);
    auto second = startTask(f.state->sender().send());
    // The list now differs from the one the waiting send started with. Although b.png then uploads
    // well, the send is dropped quietly: no call and no inline error.
    waitForTask(f.state->attachments().removeComposerAttachment(b));
    f.uploader.commit(1, QStringLiteral("att-2"));
    f.uploader.commit(2, QStringLiteral("att-3"));
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_EQ(f.chat->calls.size(), 1u);
    EXPECT_EQ(f.inlineError, QString());
}

TEST(ComposerSend, ASecondPressWhileSendingSendsNothing)
{
    ComposerSendFixture f;
    // Keeps the first send inside the chat call, so that sending is still in force when the second
    // press comes.
    f.chat->hold = Completer<void>();
    f.type(QStringLiteral("once"));
    auto first = startTask(f.state->sender().send());
    auto second = startTask(f.state->sender().send());
    // The second task ends at once, before the hold is released: it neither queues behind the
    // first nor waits for it.
    EXPECT_TRUE(second->done);
    f.chat->hold->complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(f.chat->calls.size(), 1u);
}

TEST(ComposerSend, AFailedSendGivesTheTextBackAndStoresItAsTheDraft)
{
    ComposerSendFixture f;
    f.chat->failWith = QStringLiteral("outbox closed");
    f.type(QStringLiteral("keep me"));
    auto send = startTask(f.state->sender().send());
    ASSERT_TRUE(waitUntil([&] { return send->done; }));
    // The failure reaches the caller through the task and the user through the inline error;
    // neither replaces the other.
    EXPECT_TRUE(send->error);
    EXPECT_FALSE(f.state->sender().sending());
    EXPECT_EQ(f.state->text().text(), QStringLiteral("keep me"));
    EXPECT_EQ(f.storedDraft(QStringLiteral("s1")), QStringLiteral("keep me"));
    EXPECT_EQ(f.inlineError, QStringLiteral("发送失败：outbox closed"));

    // A switch to another session while the send waited: the text is stored
    // as the first session's draft and the other composer stays untouched.
    f.chat->failWith.reset();
    f.chat->hold = Completer<void>();
    // The composer still holds "keep me" from the failed send above, so this second attempt
    // carries the same text.
    auto held = startTask(f.state->sender().send());
    f.selected = QStringLiteral("s2");
    f.type(QStringLiteral("other"));
    // Set only now, while the send is parked on the hold. The chat reads it after the release, so
    // the send fails with "s2" already selected.
    f.chat->failWith = QStringLiteral("gone");
    f.chat->hold->complete();
    ASSERT_TRUE(waitUntil([&] { return held->done; }));
    EXPECT_EQ(f.state->text().text(), QStringLiteral("other"));
    EXPECT_EQ(f.storedDraft(QStringLiteral("s1")), QStringLiteral("keep me"));
    // The restored text must be in the drafts held by the state as well as in storage, or
    // returning to "s1" would show something else than a restart does.
    EXPECT_EQ(f.state->drafts().draftText(QStringLiteral("s1")), QStringLiteral("keep me"));
}

// --- editing ---

PushMessage composerEditable(const QString &text)
{
    PushMessage message;
    // The padded id is expected back as "m-9" in editedFromMessageId, which shows that it is
    // trimmed on the way.
    message.id = QStringLiteral(" m-9 ");
    message.sessionId = QStringLiteral("s1");
    message.sender = QStringLiteral("mobile");
    message.msgType = QStringLiteral("text");
    message.content = text;
    return message;
}

TEST(ComposerSend, AnEditSendsTheRawTextInPlaceOfTheMessage)
{
    ComposerSendFixture f;
    f.installSkill(QStringLiteral("review"));
    int restored = 0;
    const PushMessage message = composerEditable(QStringLiteral("#review old"));
    ASSERT_TRUE(message.canEdit());

    f.chat->typing = true;
    // A running turn refuses even the start of an edit, so editingMessage() must stay false.
    f.state->sender().beginEditMessage(message);
    EXPECT_EQ(f.inlineError, QStringLiteral("当前任务仍在执行，请先停止后再编辑消息。"));
    EXPECT_FALSE(f.state->sender().editingMessage());

    f.chat->typing = false;
    f.inlineError.clear();
    f.state->sender().beginEditMessage(message);
    ASSERT_TRUE(f.state->sender().editingMessage());
    EXPECT_EQ(f.state->text().text(), QStringLiteral("#review old"));
    Q_UNUSED(restored);

    // Attachments and a running turn refuse the edit send.
    const QString tile = f.attachImage(QStringLiteral("a.png"));
    waitForTask(f.state->sender().send());
    EXPECT_EQ(f.inlineError, QStringLiteral("编辑消息暂不支持同时添加附件。"));
    // The tile has to go before the next case, since it would be a reason for refusal of its own
    // and hide the check for a running turn.
    waitForTask(f.state->attachments().removeComposerAttachment(tile));
    f.chat->typing = true;
    waitForTask(f.state->sender().send());
    EXPECT_EQ(f.inlineError, QStringLiteral("当前任务仍在执行，请先停止后再重新发送。"));
    EXPECT_TRUE(f.chat->calls.empty());

    f.chat->typing = false;
    // An edit trims the outer spaces but keeps the token: "#review new" goes out with no skill
    // ids, while an ordinary new turn would strip the token and send the id.
    f.type(QStringLiteral("  #review new  "));
    waitForTask(f.state->sender().send());
    ASSERT_EQ(f.chat->calls.size(), 1u);
    const RecordingComposerChat::Call &call = f.chat->calls.front();
    EXPECT_EQ(call.kind, QStringLiteral("reply"));
    EXPECT_EQ(call.text, QStringLiteral("#review new"));
    EXPECT_EQ(call.options.editedFromMessageId, QStringLiteral("m-9"));
    EXPECT_TRUE(call.options.skillIds.isEmpty());
    EXPECT_FALSE(f.state->sender().editingMessage());
    EXPECT_EQ(f.state->text().text(), QString());
    // The refusal from the running turn was still on show before this send, so an accepted edit
    // must have cleared it.
    EXPECT_EQ(f.inlineError, QString());
}

TEST(ComposerSend, CancellingAnEditEmptiesTheComposerButKeepsTheStoredDraft)
{
    ComposerSendFixture f;
    f.type(QStringLiteral("draft"));
    // Stores "draft" before the edit takes over the field. The edited text "old" must not
    // overwrite it, neither on beginning nor on cancelling.
    f.state->drafts().flushCurrentComposerDraft();
    f.state->sender().beginEditMessage(composerEditable(QStringLiteral("old")));
    f.state->sender().cancelEditMessage();
    EXPECT_FALSE(f.state->sender().editingMessage());
    EXPECT_EQ(f.state->text().text(), QString());
    EXPECT_EQ(f.storedDraft(QStringLiteral("s1")), QStringLiteral("draft"));
}

// --- stop ---

TEST(ComposerSend, StopAsksForTheSelectedSessionAndShowsAFailure)
{
    ComposerSendFixture f;
    waitForTask(f.state->sender().stopSelectedWork());
    EXPECT_EQ(f.interrupted, QStringList{QStringLiteral("s1")});
    EXPECT_EQ(f.inlineError, QString());

    f.failInterrupt = true;
    waitForTask(f.state->sender().stopSelectedWork());
    // The error text is shown as thrown, without the prefix that a failed send puts before it.
    EXPECT_EQ(f.inlineError, QStringLiteral("interrupt refused"));

    f.selected.clear();
    waitForTask(f.state->sender().stopSelectedWork());
    // The first stop and the refused one make two; with no session selected, the third asks for
    // nothing.
    EXPECT_EQ(f.interrupted.size(), 2);
}

} // namespace
