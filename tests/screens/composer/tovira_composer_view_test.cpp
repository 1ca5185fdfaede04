/*
 * Drives the composer view with real key, mouse and input-method events over a real composer
 * state, and compares the field, the state and the surrounding widgets. Two fixtures build it: one
 * for suggestions, attachments, paste and drop, the other with a recording chat, banner and error
 * line for sending. Uploads, skills, the clipboard and the chat are answered by small classes that
 * each test sets up beforehand or completes by hand. That lets a test stop halfway through an
 * upload or a send and look at the view. Popup keys, popup layout and tile decoding are also
 * tested without a composer.
 */
#include "screens/composer/tovira_composer_view.h"

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations_context.h"
#include "models/reply_message.h"
#include "providers/composer/composer_text_model.h"
#include "providers/composer/composer_attachment_fakes.h"
#include "providers/composer/composer_draft_storage.h"
#include "providers/composer/tovira_composer_state.h"
#include "screens/composer/composer_attachment_strip.h"
#include "screens/composer/composer_inline_error.h"
#include "screens/composer/composer_send_button.h"
#include "screens/composer/desktop_editing_banner.h"
#include "screens/composer/model_selector.h"
#include "screens/composer/tovira_compact_menu_button.h"
#include "services/settings/model_preferences_service.h"
#include "core/errors.h"
#include "screens/composer/composer_suggestion_popup.h"
#include "screens/composer/composer_text_field.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "screens/composer/selected_skill_row.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/desktop/local_cache_cipher.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/widget_test_environment.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace {

// Hands back whatever JSON the test stored, and an empty object until then. Storing an answer
// changes nothing in the view; the state has to load it.
class AnsweringSources final : public ComposerSuggestionSources {
public:
    QCoro::Task<Json> installedSkills() override
    {
        // Returned from a local copy, so the stored answer stays whole for the next call.
        const Json answer = skills;
        co_return answer;
    }
    QCoro::Task<Json> effectiveReplyRules(QString) override
    {
        const Json answer = rules;
        co_return answer;
    }
    Json skills = Json::object();
    Json rules = Json::object();
};

// A clipboard that can hold only text, and holds none until a test sets it. Files, images and HTML
// read as absent, which leaves text as the sole thing to paste.
class EmptyClipboard final : public ComposerClipboardReader {
public:
    std::optional<QStringList> readFilePaths() override { return std::nullopt; }
    std::optional<QString> readText() override { return text; }
    std::optional<QByteArray> readImage() override { return std::nullopt; }
    std::optional<QString> readHtml() override { return std::nullopt; }
    std::optional<QString> text;
};

// Typed as the keyboard would: one press per character, with its text.
void typeInto(QWidget *widget, const QString &text)
{
    // Goes by UTF-16 units, so a character outside the basic plane would arrive as two presses.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &release);
    }
}

void pressKey(QWidget *widget, int key, Qt::KeyboardModifiers modifiers)
{
    // No text goes with the key, so what happens comes from the key code and modifiers alone.
    // sendEvent returns after the widget has handled the press, so callers can check the result on
    // the next line.
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(widget, &press);
}

QByteArray composerTestImage(const QColor &colour, const char *format)
{
    // Wider than high, so a square tile cannot be had by plain scaling without distorting the
    // picture.
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Writing needs an image plug-in for the format; when there is none, the returned bytes are
    // empty.
    image.save(&buffer, format);
    return bytes;
}

// Id and name are the same string, so tests can look up a popup cell by the name they typed.
Json namedSkills(const QStringList &names)
{
    Json skills = Json::array();
    for (const QString &name : names)
        skills.push_back({{"id", name.toStdString()}, {"name", name.toStdString()}, {"enabled", true}});
    return Json{{"skills_enabled", true}, {"skills", skills}};
}

// The composer view over its real state: drafts in an account database on
// disk, uploads and the clipboard answered by the test.
class ComposerViewFixture : public ComposerDraftStorage {
public:
    // Members are already built here, the state included. The view becomes a child of the window,
    // which deletes it, and focus is asked for only once the window is shown.
    ComposerViewFixture()
    {
        window.resize(640, 420);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addStretch(1);
        view = new ToviraComposerView(&window, l10n, state, {[] {}, [] {}});
        layout->addWidget(view);
        window.show();
        state.text().requestFocus();
    }

    // Runs before member destruction begins, so the state is disposed while the view and the
    // answering objects still exist.
    ~ComposerViewFixture() { state.dispose(); }

    void loadSkills(const QStringList &names)
    {
        // The answer has to be in place before the load, which is waited for, so the skills are
        // known when a test starts typing.
        sources.skills = namedSkills(names);
        waitForTask(state.suggestions().loadInstalledSkills(true));
    }

    AnsweringSources sources;
    HeldAttachmentUploader uploader;
    QtComposerImageCodec codec;
    EmptyClipboard clipboard;
    ToviraLocalizationsContext l10n;
    // Its initialiser uses the members above it and the clock, storage and directory of the base
    // class. Members are built in declaration order, so those objects must stay declared before
    // it.
    ToviraComposerState state{ToviraComposerState::Services{
        clock, sources, uploader, codec, clipboard, nullptr,
        [this](const QString &id) -> ChatDraftStore & { return storeFor(id); }, &storage.changes(),
        QStringLiteral("person@example.com"), dir.path(),
        ComposerHooks{.selectedSessionId = [] { return QStringLiteral("s1"); }}}};
    // Declared after the state, so it is destroyed first and takes the view with it.
    QWidget window;
    ToviraComposerView *view = nullptr;
};

TEST(ToviraComposerView, PopupOpenWithThreeTilesUploadingFailedAndReady)
{
    ComposerViewFixture f;
    f.loadSkills({QStringLiteral("code-review"), QStringLiteral("docs"), QStringLiteral("release-notes"),
                  QStringLiteral("a-skill-with-a-rather-long-name-that-gets-cut"), QStringLiteral("testing")});
    waitForTask(f.state.attachments().stageClipboardImageBytes(composerTestImage(QColor(70, 130, 200), "PNG"),
                                                               QStringLiteral("image/png")));
    waitForTask(f.state.attachments().stageClipboardImageBytes(composerTestImage(QColor(220, 160, 40), "PNG"),
                                                               QStringLiteral("image/png")));
    // The name says PNG but the content does not, so the file can be staged and uploaded while its
    // tile has nothing to draw.
    const QString notAnImage = f.dir.write(QStringLiteral("notes.png"), "plain text, not an image");
    waitForTask(f.state.attachments().stageComposerImagePath(notAnImage));
    ASSERT_EQ(f.uploader.uploads.size(), 3u);
    // Uploads are numbered in the order of staging. The first is left running at 45%, the second
    // fails, and the third is committed.
    f.uploader.uploads[0].request.onProgress(0.45);
    f.uploader.uploads[1].answer.completeError(AppError(QStringLiteral("attachment exceeds 100 MiB")));
    f.uploader.commit(2, QStringLiteral("att-3"));

    // No space is typed after docs: finishing that name chooses the skill and adds the space
    // itself. The last # opens the popup again, and docs is no longer on offer, which leaves 4 of
    // the 5 skills.
    typeInto(f.view->textField(), QStringLiteral("#docsreview this #"));
    ASSERT_NE(f.view->suggestionPopup(), nullptr);
    EXPECT_EQ(f.view->suggestionPopup()->items().size(), 4);
    EXPECT_FALSE(f.view->skillRow()->isHidden());

    ComposerAttachmentStrip *strip = f.view->attachmentStrip();
    // The list keeps the staging order, so its three entries match the three uploads above.
    const QList<ComposerAttachmentDraft> list = f.state.attachments().selectedComposerAttachments();
    ComposerAttachmentTile *uploading = strip->tile(list[0].id);
    ComposerAttachmentTile *failed = strip->tile(list[1].id);
    ComposerAttachmentTile *missing = strip->tile(list[2].id);
    ASSERT_TRUE(uploading && failed && missing);
    EXPECT_EQ(uploading->size(), QSize(68, 68));
    EXPECT_FALSE(uploading->showsMissingImage());
    // This attachment was uploaded successfully. The icon tells only that its file cannot be
    // decoded, apart from how the upload went.
    EXPECT_TRUE(missing->showsMissingImage());
    // isVisibleTo asks whether the button would show if its tile did, so the result does not hang
    // on the tile being on screen.
    EXPECT_TRUE(failed->retryButton()->isVisibleTo(failed));
    EXPECT_FALSE(uploading->retryButton()->isVisibleTo(uploading));
    EXPECT_EQ(failed->toolTip(), QStringLiteral("attachment exceeds 100 MiB"));
    EXPECT_EQ(uploading->accessibleName(), list[0].fileName + QStringLiteral("，正在上传"));
    EXPECT_EQ(failed->retryButton()->toolTip(), QStringLiteral("重试上传"));
    EXPECT_EQ(missing->removeButton()->toolTip(), QStringLiteral("移除图片"));

    saveScreenshot(&f.window, QStringLiteral("composer_popup_and_tiles"));

    // The failed tile's retry starts the upload again; its remove drops it.
    failed->retryButton()->click();
    // The retry is a fourth request beside the failed one, made within the click.
    EXPECT_EQ(f.uploader.uploads.size(), 4u);
    // The tile removed here is the third, already committed one; the running and the retried
    // uploads stay. Retry and removal together give the uploader one cancel.
    missing->removeButton()->click();
    EXPECT_EQ(f.state.attachments().selectedComposerAttachments().size(), 2);
    EXPECT_EQ(f.uploader.cancels.size(), 1);
}

TEST(ToviraComposerView, TypingCompletesAndAClickOnACellChoosesIt)
{
    ComposerViewFixture f;
    f.loadSkills({QStringLiteral("docs"), QStringLiteral("code")});
    typeInto(f.view->textField(), QStringLiteral("#docs"));
    // The last letter completes the only matching name, which adds a space: five typed characters
    // and the space put the caret at 6.
    EXPECT_EQ(f.view->textField()->toPlainText(), QStringLiteral("#docs "));
    EXPECT_EQ(f.view->textField()->textCursor().position(), 6);
    EXPECT_EQ(f.view->skillRow()->skills().size(), 1);

    // One letter leaves the name unfinished, so the popup stays open with a cell to click.
    typeInto(f.view->textField(), QStringLiteral("#c"));
    ComposerSuggestionPopup *popup = f.view->suggestionPopup();
    ASSERT_NE(popup, nullptr);
    QWidget *cell = popup->findChild<QWidget *>(QStringLiteral("composer-suggestion-code"));
    ASSERT_NE(cell, nullptr);
    // Chosen on the press, before any release.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), cell->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(cell, &press);
    EXPECT_EQ(f.state.text().text(), QStringLiteral("#docs #code "));
    // The text changes within the press, but the popup is looked for only after pending events
    // have run. The cell pointer must not be used past this point.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.view->suggestionPopup(), nullptr);
}

// --- the popup's keys ---

struct PopupKeyCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other rows.
    const char *name;
    int items;
    bool busy;
    int start;
    int key;
    // Whether the popup claims the key. An unclaimed key is left to the caller.
    bool consumed;
    int highlighted;
};

// A popup whose choices go nowhere, for its keys and layout alone.
ComposerSuggestionPopup::Actions ignoringPopupActions()
{
    return {[](const ComposerSuggestionItem &) {}, [] {}};
}

class PopupKeys : public ::testing::TestWithParam<PopupKeyCase> {};

TEST_P(PopupKeys, ArrowsMoveWithinTheGridAndOtherKeysPass)
{
    const PopupKeyCase &c = GetParam();
    ComposerSuggestionPopup popup(ignoringPopupActions());
    QList<ComposerSuggestionItem> items;
    for (int i = 0; i < c.items; ++i)
        items.append({QString::number(i), QStringLiteral("skill %1").arg(i)});
    popup.setContent(c.busy, items, QString());
    // Must follow setContent, because a new list moves the highlight back to the first item.
    popup.setHighlighted(c.start);
    const QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    EXPECT_EQ(popup.handleKey(press), c.consumed);
    EXPECT_EQ(popup.highlightedIndex(), c.highlighted);
}

// The grid has two columns, so Up and Down move by 2 and Left and Right by 1, held within the
// list. Down from 9 would give 11, past the last index of 11 items, and stops at 10. A key that
// cannot move the highlight is still claimed, or it would go on to act elsewhere. A busy or empty
// popup claims nothing, Escape included.
INSTANTIATE_TEST_SUITE_P(Cases, PopupKeys,
                         ::testing::Values(PopupKeyCase{"DownFromNineToTheLast", 11, false, 9, Qt::Key_Down, true, 10},
                                           PopupKeyCase{"DownAtTheLastStaysAndConsumes", 11, false, 10, Qt::Key_Down,
                                                        true, 10},
                                           PopupKeyCase{"RightAddsOne", 11, false, 3, Qt::Key_Right, true, 4},
                                           PopupKeyCase{"LeftAtTheFirstStays", 11, false, 0, Qt::Key_Left, true, 0},
                                           PopupKeyCase{"UpSubtractsTwo", 11, false, 5, Qt::Key_Up, true, 3},
                                           PopupKeyCase{"OtherKeysPass", 11, false, 2, Qt::Key_A, false, 2},
                                           PopupKeyCase{"BusyConsumesNothing", 11, true, 2, Qt::Key_Down, false, 2},
                                           PopupKeyCase{"NoItemsConsumeNothing", 0, false, 0, Qt::Key_Escape, false,
                                                        0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ComposerSuggestionPopupKeys, EnterChoosesEscapeDismissesAndRepeatsOrReleasesPass)
{
    QStringList chosen;
    int dismissed = 0;
    ComposerSuggestionPopup popup({[&](const ComposerSuggestionItem &item) { chosen.append(item.id); },
                                   [&] { ++dismissed; }});
    popup.setContent(false, {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}}, QString());
    popup.setHighlighted(2);
    // Both the keypad Enter and Return choose. The popup does not close itself on a choice, so the
    // second press picks the same item again and c is recorded twice.
    EXPECT_TRUE(popup.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier)));
    EXPECT_TRUE(popup.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier)));
    // The last argument marks an auto-repeat. A held key must not move the highlight, and the
    // release below must not dismiss, which is why the dismissal count ends at 1.
    EXPECT_FALSE(popup.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true)));
    EXPECT_FALSE(popup.handleKey(QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier)));
    EXPECT_TRUE(popup.handleKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)));
    EXPECT_EQ(chosen, (QStringList{"c", "c"}));
    EXPECT_EQ(dismissed, 1);

    // A new list puts the highlight back on the first item.
    popup.setContent(false, {{"a", "alpha"}, {"d", "delta"}}, QString());
    // The old index 2 would lie outside this list of two.
    EXPECT_EQ(popup.highlightedIndex(), 0);
}

TEST(ComposerSuggestionPopupLayout, FiveRowsAtMostThenTheGridScrolls)
{
    // Two items share a row and each row adds 46 px to a base of 8: one or two items give 54,
    // three give two rows and 100, nine give five rows and 238. Eleven need a sixth row, and the
    // height stays at 238.
    const std::vector<std::pair<int, int>> heights{{1, 54}, {2, 54}, {3, 100}, {9, 238}, {11, 238}};
    for (const auto &[items, height] : heights)
        EXPECT_EQ(composer_popup::height(items), height) << items << " items";
    ComposerSuggestionPopup popup(ignoringPopupActions());
    QList<ComposerSuggestionItem> items;
    for (int i = 0; i < 11; ++i)
        items.append({QString::number(i), QStringLiteral("skill %1").arg(i)});
    popup.setContent(false, items, QString());
    popup.resize(320, popup.sizeHint().height());
    popup.show();
    auto *grid = popup.findChild<QAbstractScrollArea *>(QStringLiteral("composer-suggestion-grid"));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->height(), 238);
    // Item 10 sits alone in the sixth row, below the five that fit, so highlighting it has to
    // scroll the grid.
    popup.setHighlighted(10);
    EXPECT_GT(grid->verticalScrollBar()->value(), 0);

    ComposerSuggestionPopup empty(ignoringPopupActions());
    // With nothing to list, the popup stays up for its message, but while busy it hides even
    // though a message is given.
    empty.setContent(false, {}, QStringLiteral("没有匹配的可选规则"));
    EXPECT_FALSE(empty.isHidden());
    empty.setContent(true, {}, QStringLiteral("没有匹配的可选规则"));
    EXPECT_TRUE(empty.isHidden());
}

// --- paste keys and the menu ---

TEST(ComposerTextFieldPaste, PasteKeysAndTheMenuRunTheComposersPaste)
{
    ComposerViewFixture f;
    f.clipboard.text = QStringLiteral("pasted");
    ComposerTextField *field = f.view->textField();
    // Both usual paste shortcuts must read the composer's clipboard reader, which holds the test's
    // text, and not the system clipboard.
    pressKey(field, Qt::Key_V, Qt::ControlModifier);
    pressKey(field, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(f.state.text().text(), QStringLiteral("pastedpasted"));

    // The caller owns the menu that is built, hence the smart pointer.
    std::unique_ptr<QMenu> menu(field->buildComposerContextMenu());
    QAction *own = menu->findChild<QAction *>(QStringLiteral("composer-paste"));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(menu->actions().contains(own));
    // Qt's own paste entry goes by this name. It would paste from the system clipboard and pass
    // the composer by, so it must be gone from the menu.
    for (QAction *action : menu->actions())
        EXPECT_NE(action->objectName(), QStringLiteral("edit-paste"));
    own->trigger();
    EXPECT_EQ(f.state.text().text(), QStringLiteral("pastedpastedpasted"));
}

// --- line ends entering the composer ---

// Text set on the model or pasted at its caret, then typed on in the field:
// the model must hold the very text the field shows, with the same caret, so
// that what the composer reads at its caret is what the field shows there.
struct ComposerLineEndCase {
    const char *name;
    // Pasted into `before` at `beforeCaret`; otherwise `entered` is set with
    // `enteredCaret` (counted in `entered`).
    bool paste;
    QString before;
    qsizetype beforeCaret;
    QString entered;
    qsizetype enteredCaret;
    // After typing "le" at the caret.
    QString expected;
    qsizetype expectedCaret;
    QString expectedQuery;

    // GoogleTest finds this by argument lookup and prints the row's name in place of its raw
    // bytes.
    friend void PrintTo(const ComposerLineEndCase &row, std::ostream *out) { *out << row.name; }
};

class ComposerLineEnds : public ::testing::TestWithParam<ComposerLineEndCase> {};

TEST_P(ComposerLineEnds, ModelAndFieldHoldTheSameTextCaretAndMention)
{
    const ComposerLineEndCase &row = GetParam();
    ComposerViewFixture f;
    ComposerTextField *field = f.view->textField();
    ComposerTextModel &model = f.state.text();
    if (row.paste) {
        model.setTextWithCaret(row.before, row.beforeCaret);
        f.clipboard.text = row.entered;
        // A paste may finish later, so the test waits until the text differs from what was there
        // before. A row whose paste changed nothing would time out.
        const QString pastedInto = row.before;
        pressKey(field, Qt::Key_V, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return model.text() != pastedInto; }));
    } else {
        model.setTextWithCaret(row.entered, row.enteredCaret);
    }
    // Checked before typing as well, so a mismatch made by the set or the paste is not hidden by
    // the edits that follow.
    EXPECT_EQ(model.text(), field->toPlainText());
    EXPECT_EQ(model.selectionExtent(), field->textCursor().position());

    // Typed at the caret, this turns @ru into @rule only if the caret sits right after the u. A
    // caret off by one line end would split the word.
    typeInto(field, QStringLiteral("le"));

    EXPECT_EQ(model.text(), row.expected);
    EXPECT_EQ(field->toPlainText(), row.expected);
    EXPECT_EQ(model.selectionBase(), row.expectedCaret);
    EXPECT_EQ(model.selectionExtent(), row.expectedCaret);
    EXPECT_EQ(field->textCursor().position(), row.expectedCaret);
    const std::optional<ReplyMentionMatch> inModel = findActiveReplyMention(model.text(), model.selectionExtent());
    ASSERT_TRUE(inModel.has_value());
    EXPECT_EQ(inModel->query, row.expectedQuery);
    // The same search over the field's own text and caret must find the same mention, position
    // included.
    EXPECT_EQ(inModel, findActiveReplyMention(field->toPlainText(), field->textCursor().position()));
}

// Each row's caret shrinks with the line ends before it. In SetCrLf the entered text has 13
// characters; two CRLF pairs become single breaks, which puts the caret at 11, and typing le moves
// it to 13. In SetCaretBetweenCrAndLf the caret 7 splits a pair and lands before the joined break,
// at 5, then 7. PasteCrLfMidText starts at 1, gains 4 characters from the paste and 2 from typing,
// and ends at 7. Unicode line and paragraph separators also become breaks, and the no-break space
// a plain one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposerLineEnds,
    ::testing::Values(
        ComposerLineEndCase{"SetCrLf", false, {}, 0, QStringLiteral("one\r\ntwo\r\n@ru"), 13,
                            QStringLiteral("one\ntwo\n@rule"), 13, QStringLiteral("rule")},
        ComposerLineEndCase{"SetLoneCr", false, {}, 0, QStringLiteral("one\rtwo\r@ru"), 11,
                            QStringLiteral("one\ntwo\n@rule"), 13, QStringLiteral("rule")},
        ComposerLineEndCase{"SetMixed", false, {}, 0, QStringLiteral("a\r\n\rb\n\r\n@ru"), 11,
                            QStringLiteral("a\n\nb\n\n@rule"), 11, QStringLiteral("rule")},
        ComposerLineEndCase{"SetCaretBeforeACrLf", false, {}, 0, QStringLiteral("@ru\r\nnext"), 3,
                            QStringLiteral("@rule\nnext"), 5, QStringLiteral("rule")},
        ComposerLineEndCase{"SetCaretBetweenCrAndLf", false, {}, 0, QStringLiteral("x\r\n@ru\r\nnext"), 7,
                            QStringLiteral("x\n@rule\nnext"), 7, QStringLiteral("rule")},
        ComposerLineEndCase{"SetUnicodeBreaksAndNoBreakSpace", false, {}, 0,
                            QStringLiteral("a\u2028b\u2029@ru\u00a0x"), 7, QStringLiteral("a\nb\n@rule x"), 9,
                            QStringLiteral("rule")},
        ComposerLineEndCase{"PasteCrLfMidText", true, QStringLiteral("a b"), 1, QStringLiteral("\r\n@ru"), 0,
                            QStringLiteral("a\n@rule b"), 7, QStringLiteral("rule")},
        ComposerLineEndCase{"PasteMixed", true, QStringLiteral(" tail"), 0, QStringLiteral("x\r\ny\rz\n@ru"), 0,
                            QStringLiteral("x\ny\nz\n@rule tail"), 11, QStringLiteral("rule")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ComposerViewDrop, ADropIsTestedAgainstTheComposersBoxInTheWindow)
{
    ComposerViewFixture f;
    const std::optional<QRectF> box = f.view->globalRect();
    ASSERT_TRUE(box);
    // Whatever the method's name suggests, the box is measured from the window's top left corner,
    // and a drop's x and y must use the same origin.
    EXPECT_EQ(box->topLeft(), QPointF(f.view->mapTo(&f.window, QPoint(0, 0))));
    const QString image = f.dir.write(QStringLiteral("drop.png"), composerTestImage(Qt::green, "PNG"));
    const QVariantList paths{image};
    // One pixel left of the box is outside, so nothing is staged. The next drop, exactly on the
    // corner, counts as inside.
    waitForTask(f.state.paste().handleComposerDrop(
        QVariantMap{{"paths", paths}, {"x", box->left() - 1}, {"y", box->top()}}));
    EXPECT_TRUE(f.state.attachments().selectedComposerAttachments().isEmpty());
    waitForTask(f.state.paste().handleComposerDrop(
        QVariantMap{{"paths", paths}, {"x", box->left()}, {"y", box->top()}}));
    EXPECT_EQ(f.state.attachments().selectedComposerAttachments().size(), 1);
}

} // namespace

namespace {

// Tiles decode through the toolkit's image plug-ins (webp among them); a
// file no plug-in can read shows the missing-image icon instead.
TEST(ComposerTileImage, DecodesThroughThePlugInsAndFillsTheSquare)
{
    TempDir dir;
    // The last entry carries a PNG name over plain text: decoding must go by content and end in a
    // null pixmap.
    const struct {
        const char *name;
        QByteArray bytes;
        bool decodes;
    } cases[] = {
        {"wide.webp", composerTestImage(Qt::blue, "WEBP"), true},
        {"wide.jpg", composerTestImage(Qt::red, "JPEG"), true},
        {"wide.bmp", composerTestImage(Qt::green, "BMP"), true},
        {"fake.png", QByteArray("not an image"), false},
    };
    for (const auto &c : cases) {
        const QPixmap tile = composerTileImage(dir.write(QString::fromLatin1(c.name), c.bytes), 68);
        EXPECT_EQ(!tile.isNull(), c.decodes) << c.name;
        // The size is checked only for files that decode, since a null pixmap has none.
        if (c.decodes) {
            EXPECT_EQ(tile.size(), QSize(68, 68)) << c.name;
        }
    }
}


// --- sending from the view ---

class ViewRecordingChat final : public ComposerChat {
public:
    bool pcTyping() const override { return working; }
    QCoro::Task<void> sendReply(QString text, qint64, QString, MessageSendOptions options) override
    {
        // Recorded before the wait, so a test can see a send that is still running.
        sent.append(text);
        edits.append(options.editedFromMessageId);
        if (hold) {
            // The wait holds its own copy of the completer, which shares its completion with the
            // one in hold, so the test can release the send through either.
            const Completer<void> gate = *hold;
            co_await gate;
        }
    }
    QCoro::Task<void> steerActiveTurn(QString text, qint64, QString, MessageSendOptions) override
    {
        steered.append(text);
        co_return;
    }
    bool working = false;
    // Empty lets a send finish at once. Set it before the send starts, as it is read only then.
    std::optional<Completer<void>> hold;
    QStringList sent;
    QStringList edits;
    QStringList steered;
};

// The model choice over real preferences; the cloud is out of reach.
class OfflineModelServices final : public ComposerModelServices {
public:
    bool isLoggedIn() const override { return false; }
    bool hasRestorableSession() const override { return false; }
    QString accountEmail() const override { return QStringLiteral("person@example.com"); }
    QString apiBaseUrl() const override { return QStringLiteral("https://cloud.example"); }
    PreferenceStore &preferences() override { return store; }
    ModelPreferencesService &modelPreferences() override { return models; }
    QCoro::Task<std::optional<SessionAgentProfileState>> loadDatabaseProfile(QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(QString) override
    {
        // The co_return below is never reached, but it makes this function a coroutine. The error
        // therefore travels in the returned task and appears where the task is awaited, not at the
        // call.
        throw StateError(QStringLiteral("offline"));
        co_return SessionAgentProfileState{};
    }
    QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(QString, AiKernel, QString, QString, QString,
                                                                    qint64) override
    {
        throw StateError(QStringLiteral("offline"));
        co_return SessionAgentProfileState{};
    }
    QCoro::Task<void> updateAccountAgentDefault(AiKernel, QString, QString, QString) override { co_return; }
    QCoro::Task<QList<KernelModelOption>> listModels(AiKernel) override { co_return QList<KernelModelOption>{}; }
    void reportAccountError(AiKernel, std::exception_ptr) override {}
    QCoro::Task<KernelAccountStatus> initializeAccount(AiKernel kernel) override { co_return accountStatus(kernel); }
    KernelAccountStatus accountStatus(AiKernel) override { return KernelAccountStatus{}; }
    QCoro::Task<void> startLogin(AiKernel) override { co_return; }
    QCoro::Task<void> refreshKelvraModels() override { co_return; }
    QCoro::Task<void> stopLocalRuntimes() override { co_return; }

    MemoryPreferenceStore store;
    VirtualClock clock;
    ModelPreferencesService::CodexModelUpdates codexUpdates{BroadcastDelivery::queued};
    // Built from the store, updates and clock above it, so it must stay declared after them.
    ModelPreferencesService models{store, codexUpdates, clock};
};

// The composer view as the centre column places it, with the editing
// banner and the error line above it, over a chat that records.
class SendingViewFixture : public ComposerDraftStorage {
public:
    // The state is built first, because the view needs it, while the hooks given to it reach
    // widgets created further down. Those hooks read their pointers when they run, so none may run
    // before the constructor has finished its layout.
    SendingViewFixture()
    {
        ToviraComposerState::Services services{clock, sources, uploader, codec, clipboard};
        services.draftStore = [this](const QString &id) -> ChatDraftStore & { return storeFor(id); };
        services.accountEmail = QStringLiteral("person@example.com");
        services.tempRoot = dir.path();
        services.hooks.selectedSessionId = [] { return QStringLiteral("s1"); };
        services.hooks.showInlineError = [this](const QString &error) {
            inlineError = error;
            errorLine->setText(error);
        };
        // The session id is ignored: the same recording chat serves them all, and the fixture
        // shares ownership so tests can inspect it.
        services.chatFor = [this](const QString &) -> std::shared_ptr<ComposerChat> { return chat; };
        services.modelServices = &modelServices;
        state = std::make_unique<ToviraComposerState>(std::move(services));
        window.resize(720, 360);
        window.setObjectName(QStringLiteral("composer-window"));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addStretch(1);
        banner = new DesktopEditingBanner(&window, l10n, [this] { state->sender().cancelEditMessage(); });
        banner->setVisible(false);
        layout->addWidget(banner);
        // The close button clears the line through the same setText that shows errors. The pointer
        // is read at the click, long after this assignment.
        errorLine = new ComposerInlineError(&window, l10n, [this] { errorLine->setText(QString()); });
        layout->addWidget(errorLine);
        view = new ToviraComposerView(&window, l10n, *state,
                                      {[this] { ++settingsOpened; }, [this] { ++devinLogins; }});
        layout->addWidget(view);
        // The banner follows the sender alone: it gets its message before it is shown and hides
        // when no edit is left. The window is the connection's context, so the link ends when the
        // window is destroyed.
        QObject::connect(&state->sender(), &ToviraComposerSend::changed, &window, [this] {
            const std::optional<PushMessage> &editing = state->sender().editingMessage();
            if (editing)
                banner->setMessage(*editing);
            banner->setVisible(editing.has_value());
        });
        window.show();
        state->text().requestFocus();
    }
    ~SendingViewFixture() { state->dispose(); }

    int settingsOpened = 0;
    int devinLogins = 0;

    ComposerSendButton *button() const { return view->sendButton(); }

    AnsweringSources sources;
    HeldAttachmentUploader uploader;
    QtComposerImageCodec codec;
    EmptyClipboard clipboard;
    OfflineModelServices modelServices;
    ToviraLocalizationsContext l10n;
    std::shared_ptr<ViewRecordingChat> chat = std::make_shared<ViewRecordingChat>();
    // Declared before the window, so the view is destroyed while the state it refers to still
    // exists.
    std::unique_ptr<ToviraComposerState> state;
    QString inlineError;
    QWidget window;
    DesktopEditingBanner *banner = nullptr;
    ComposerInlineError *errorLine = nullptr;
    ToviraComposerView *view = nullptr;
};

TEST(ComposerViewSend, EnterSendsOnlyPlainAndNotWhileComposing)
{
    SendingViewFixture f;
    ComposerTextField *field = f.view->textField();
    // An empty composer has nothing to send, so Enter must do nothing.
    pressKey(field, Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(f.chat->sent.isEmpty());

    typeInto(field, QStringLiteral("first"));
    // Shift makes the same key a line break, which ends up in the sent text below.
    pressKey(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("first\n"));
    typeInto(field, QStringLiteral("second"));

    // An input method composing: Enter is its, not the composer's.
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(field, &composing);
    ASSERT_TRUE(field->isComposing());
    pressKey(field, Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(f.chat->sent.isEmpty());
    QInputMethodEvent committed;
    // Committing an empty string ends the composition without adding text, so the message stays as
    // typed.
    committed.setCommitString(QString());
    QCoreApplication::sendEvent(field, &committed);
    ASSERT_FALSE(field->isComposing());

    // A held Enter repeats, and a repeat must not send. The same key pressed afresh does, with the
    // keypad flag still counting as no modifier.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, QString(), true);
    QCoreApplication::sendEvent(field, &repeat);
    EXPECT_TRUE(f.chat->sent.isEmpty());

    pressKey(field, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(waitUntil([&] { return f.chat->sent.size() == 1; }));
    EXPECT_EQ(f.chat->sent.front(), QStringLiteral("first\nsecond"));
    EXPECT_EQ(field->toPlainText(), QString());
}

TEST(ComposerViewSend, TheRoundButtonStopsOnlyWhileWorkingWithAnEmptyComposer)
{
    SendingViewFixture f;
    EXPECT_EQ(f.button()->actionState(), ComposerActionState::idle);
    EXPECT_FALSE(f.button()->isEnabled());
    EXPECT_EQ(f.button()->toolTip(), QStringLiteral("发送"));
    saveScreenshot(&f.window, QStringLiteral("composer_idle"));

    // Working with nothing typed turns the disabled button into an enabled stop button.
    f.view->setWorking(true);
    EXPECT_EQ(f.button()->actionState(), ComposerActionState::working);
    EXPECT_TRUE(f.button()->isEnabled());
    EXPECT_EQ(f.button()->toolTip(), QStringLiteral("停止"));

    // Typed text outranks the working state, so the button offers to send even while the agent
    // runs.
    typeInto(f.view->textField(), QStringLiteral("x"));
    EXPECT_EQ(f.button()->actionState(), ComposerActionState::send);
    EXPECT_TRUE(f.button()->isEnabled());
    f.view->setWorking(false);

    // While a send runs the button is disabled.
    f.chat->hold = Completer<void>();
    f.button()->click();
    ASSERT_EQ(f.chat->sent.size(), 1);
    // Text typed during a send does not free the button. It is still there when the send ends,
    // which is why the button is then enabled without more typing.
    typeInto(f.view->textField(), QStringLiteral("next one"));
    EXPECT_TRUE(f.state->sender().sending());
    EXPECT_FALSE(f.button()->isEnabled());
    saveScreenshot(&f.window, QStringLiteral("composer_sending"));
    f.chat->hold->complete();
    ASSERT_TRUE(waitUntil([&] { return !f.state->sender().sending(); }));
    EXPECT_TRUE(f.button()->isEnabled());
}

TEST(ComposerViewSend, AnUploadingAttachmentKeepsSendEnabledASendingOneDisablesIt)
{
    SendingViewFixture f;
    waitForTask(f.state->attachments().stageClipboardImageBytes(composerTestImage(QColor(70, 130, 200), "PNG"),
                                                                QStringLiteral("image/png")));
    // The upload is never answered here and no text is typed: a staged attachment alone is enough
    // to allow sending.
    EXPECT_TRUE(f.button()->isEnabled());
    EXPECT_EQ(f.button()->actionState(), ComposerActionState::send);
    const QString id = f.state->attachments().selectedComposerAttachments().front().id;
    // Changes the attachment's state directly, so no send has to run to see the button go off.
    f.state->attachments().markComposerAttachmentsSending({id});
    EXPECT_FALSE(f.button()->isEnabled());
}

TEST(ComposerViewSend, TheFieldGrowsFromOneToSixLines)
{
    SendingViewFixture f;
    ComposerTextField *field = f.view->textField();
    EXPECT_EQ(field->visibleLines(), 1);
    const int oneLine = field->height();
    // Caret 5 is the end of this text: three letters and two breaks. The 17 below is likewise nine
    // digits and eight breaks.
    f.state->text().setTextWithCaret(QStringLiteral("a\nb\nc"), 5);
    EXPECT_EQ(field->visibleLines(), 3);
    EXPECT_GT(field->height(), oneLine);
    f.state->text().setTextWithCaret(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9"), 17);
    EXPECT_EQ(field->visibleLines(), 6);
    const int sixLines = field->height();
    // Two more lines and a caret at the start must leave the height at the six-line limit.
    f.state->text().setTextWithCaret(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11"), 0);
    EXPECT_EQ(field->height(), sixLines);
}

TEST(ComposerViewSend, EditingShowsTheBannerOnOneLineAndItsCloseCancels)
{
    SendingViewFixture f;
    PushMessage message;
    message.id = QStringLiteral("m-1");
    message.sessionId = QStringLiteral("s1");
    message.sender = QStringLiteral("mobile");
    message.msgType = QStringLiteral("text");
    message.content = QStringLiteral("line one\nline two\nline three");
    // Starting an edit makes sense only for an editable message, so the test checks its own setup
    // first.
    ASSERT_TRUE(message.canEdit());
    f.state->sender().beginEditMessage(message);
    ASSERT_TRUE(f.banner->isVisible());
    // The banner joins the lines with spaces to stay on one line, while the field gets the content
    // with its breaks.
    EXPECT_EQ(f.banner->text(), QStringLiteral("正在编辑：line one line two line three"));
    EXPECT_EQ(f.view->textField()->toPlainText(), message.content);
    saveScreenshot(&f.window, QStringLiteral("composer_editing"));

    QToolButton *close = f.banner->findChild<QToolButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("取消编辑"));
    // The click cancels through the sender, whose change signal then hides the banner. The field
    // is emptied too, as the edited text came from the message.
    close->click();
    EXPECT_FALSE(f.banner->isVisible());
    EXPECT_EQ(f.view->textField()->toPlainText(), QString());
}

TEST(ComposerViewSend, TheErrorLineShowsOnlyTextAndItsCloseDismisses)
{
    SendingViewFixture f;
    // Text made only of spaces counts as no error.
    f.errorLine->setText(QStringLiteral("  "));
    EXPECT_FALSE(f.errorLine->isVisible());
    f.errorLine->setText(QStringLiteral("图片上传失败，请重试或移除"));
    EXPECT_TRUE(f.errorLine->isVisible());
    QToolButton *close = f.errorLine->findChild<QToolButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));
    close->click();
    EXPECT_FALSE(f.errorLine->isVisible());
}

TEST(ComposerViewSend, TheSelectorFaceAndMenuFollowTheModelChoice)
{
    SendingViewFixture f;
    ModelSelector *selector = f.view->modelSelector();
    ASSERT_TRUE(selector->isVisible());
    EXPECT_EQ(selector->faceText(), QStringLiteral("默认模型"));
    ToviraComposerModels *models = f.state->models();
    // The signed-out state is what gives Devin a sign-in entry, while the other two kernels below
    // offer to be set up.
    models->setKernelStatus(AiKernel::devin, KernelAccountState::signedOut);
    models->setVisibleModels({{ModelSource::kelvra, QStringLiteral("qwen3.8-max")}});
    std::unique_ptr<QMenu> menu(selector->buildMenu());
    QStringList titles;
    for (QAction *action : menu->actions())
        titles.append(action->text());
    // The empty title is the separator before the settings entry, which puts the four kernels
    // after Tovira at indexes 1 to 4.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Tovira"), QStringLiteral("Codex"), QStringLiteral("Devin"),
                                   QStringLiteral("Claude"), QStringLiteral("Antigravity"), QString(),
                                   QStringLiteral("模型设置")}));
    // The entries that leave the menu reach the screen: the settings for
    // "模型设置" and the kernels set up there, the sign-in for Devin.
    const auto entry = [&](int section, int line) { return menu->actions().at(section)->menu()->actions().at(line); };
    EXPECT_EQ(entry(2, 0)->text(), QStringLiteral("登录 Devin"));
    entry(2, 0)->trigger();
    EXPECT_EQ(f.devinLogins, 1);
    EXPECT_EQ(entry(3, 0)->text(), QStringLiteral("配置 Claude"));
    entry(3, 0)->trigger();
    EXPECT_EQ(entry(4, 0)->text(), QStringLiteral("配置 Antigravity"));
    entry(4, 0)->trigger();
    menu->actions().back()->trigger();
    // Claude, Antigravity and the last entry each open the settings once; the Devin entry went to
    // the sign-in and must not add to this.
    EXPECT_EQ(f.settingsOpened, 3);
    QMenu *own = menu->actions().front()->menu();
    ASSERT_NE(own, nullptr);
    // The one visible model is the first entry of the Tovira submenu. Its choice may take effect
    // later, so the test waits for the selector's face to change.
    own->actions().front()->trigger();
    ASSERT_TRUE(waitUntil([&] { return selector->faceText() == QStringLiteral("qwen3.8-max"); }));
}

// The attachment menu's entries, the compact menu opening above it, and the
// voice entry reaching the voice call's checks.
TEST(ComposerViewSend, TheAttachmentMenuOffersImagesFilesAndALiveCall)
{
    SendingViewFixture f;
    ToviraCompactMenuButton *button = f.view->attachmentMenu();
    EXPECT_EQ(button->toolTip(), QStringLiteral("添加"));
    button->toggleMenu();
    QMenu *menu = button->openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->width(), ToviraCompactMenuButton::kMenuWidth);
    QStringList labels;
    for (QAction *action : menu->actions())
        labels.append(action->text());
    EXPECT_EQ(labels, (QStringList{QStringLiteral("上传图片"), QStringLiteral("上传文件"), QStringLiteral("实时语音")}));
    // Compared in screen coordinates, since the menu is a window of its own.
    EXPECT_LT(menu->geometry().top(), button->mapToGlobal(QPoint(0, 0)).y());
    // A second toggle closes the menu, and the pointer is awaited because it may clear only after
    // events have run.
    button->toggleMenu();
    EXPECT_TRUE(waitUntil([&] { return button->openMenu() == nullptr; }));

    // Signed out: the entry says so instead of opening a call.
    button->toggleMenu();
    ASSERT_NE(button->openMenu(), nullptr);
    button->openMenu()->actions().back()->trigger();
    // The model services report no login, so the call stops at that check and its message comes
    // back through the inline error hook.
    EXPECT_TRUE(waitUntil([&] { return f.inlineError == QStringLiteral("请先登录"); }));
}

} // namespace
