/*
 * Covers the way from the system clipboard, or a native drop, into the composer. The first half
 * calls the free functions: what a clipboard read returns and how it retries, how HTML becomes
 * text, and whether a drop point hits the composer. The second half puts the paste object on a
 * real text model and real attachments, with the clipboard, the uploader and the drop target
 * scripted. Retries wait on the virtual clock, so the tests start a read and then move the clock
 * from one timer to the next until it ends.
 */
#include "providers/composer/composer_paste.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "providers/composer/composer_attachment_fakes.h"
#include "providers/composer/composer_paste_files.h"
#include "providers/composer/composer_text_model.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A clipboard whose reads give what the test set, after failing the number
// of times the test asks (-1: every time). It notes when each try ran.
class ScriptedClipboard final : public ComposerClipboardReader {
public:
    std::optional<QStringList> readFilePaths() override { return attempt("files", files); }
    std::optional<QString> readText() override { return attempt("text", text); }
    std::optional<QByteArray> readImage() override { return attempt("image", image); }
    std::optional<QString> readHtml() override { return attempt("html", html); }

    std::optional<QStringList> files;
    std::optional<QString> text;
    std::optional<QByteArray> image;
    std::optional<QString> html;
    // Failures still to come for each read, by its name. The four reads fail independently, and a
    // name that is not listed does not fail.
    std::map<std::string, int> failures;
    std::vector<std::pair<std::string, qint64>> tries;
    // Set only by tests that look at the times; without it each try is noted at 0.
    const Clock *clock = nullptr;

private:
    template<typename T>
    T attempt(const std::string &read, const T &value)
    {
        // Noted before the failure is decided, so failed tries are in the list as well. The
        // clock's count is divided by 1000 to give milliseconds.
        tries.emplace_back(read, clock ? qint64(clock->monotonic().count() / 1000) : 0);
        // A reference, so the countdown lasts between tries; looking up a missing name adds it
        // with 0, which means no failure.
        int &left = failures[read];
        if (left != 0) {
            // Only positive counts go down: 2 fails twice and then reads, while -1 never reaches 0
            // and fails every time.
            if (left > 0)
                --left;
            throw StateError(QStringLiteral("clipboard busy"));
        }
        return value;
    }
};

// Drives the virtual clock until the read ends; time moves only through
// the read's own waits.
ComposerClipboardContent readOnClock(ScriptedClipboard &clipboard, VirtualClock &clock, QStringList *lines = nullptr)
{
    const std::function<bool(const QString &)> isImage = &isImagePath;
    const std::function<void(const QString &)> print = [lines](const QString &line) {
        if (lines)
            lines->append(line);
    };
    // Runs the read up to its first wait. A read without failures is already done here, and the
    // loop below does nothing.
    auto outcome = startTask(readComposerClipboard(clipboard, clock, isImage, print));
    // Bounded, so a read that keeps setting timers ends in the failed check below instead of
    // hanging the test.
    for (int step = 0; step < 100 && !outcome->done; ++step) {
        const auto next = clock.nextTimerIn();
        // With no timer set, moving the clock could not wake the read any more.
        if (!next)
            break;
        // Moves exactly to the next timer, never past it, which is why the noted times can be
        // compared for equality.
        clock.advance(*next);
    }
    EXPECT_TRUE(outcome->done);
    // The fallback keeps the test running after a failed check, where there is no value to take.
    return outcome->value.value_or(ComposerClipboardContent{});
}

// --- what wins ---

struct PriorityCase {
    const char *name;
    std::optional<QStringList> files;
    std::optional<QString> text;
    std::optional<QByteArray> image;
    std::optional<QString> html;
    // Its fields are, in this order, the image file paths, the image bytes, the text and the
    // error, which is how the rows below fill it.
    ComposerClipboardContent expected;
};

class ClipboardPriority : public ::testing::TestWithParam<PriorityCase> {};

// Each source counts only if it has something usable, otherwise the next one is asked. File paths
// count only where they name images, so "/p/notes.txt" alone leads to the text, while beside two
// images it is simply left out. The ending may be in upper case, as in "a.PNG".
TEST_P(ClipboardPriority, ImageFilesThenTextThenImageThenHtml)
{
    const PriorityCase &c = GetParam();
    VirtualClock clock;
    ScriptedClipboard clipboard;
    clipboard.files = c.files;
    clipboard.text = c.text;
    clipboard.image = c.image;
    clipboard.html = c.html;
    EXPECT_EQ(readOnClock(clipboard, clock), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardPriority,
    ::testing::Values(
        PriorityCase{"TwoImageFilesAndATextFile", QStringList{"/p/a.PNG", "/p/notes.txt", "/p/b.webp"}, "names",
                     QByteArray("png"), std::nullopt, {{"/p/a.PNG", "/p/b.webp"}, std::nullopt, {}, std::nullopt}},
        PriorityCase{"OnlyNonImageFilesFallToText", QStringList{"/p/notes.txt"}, "the text", std::nullopt,
                     std::nullopt, {{}, std::nullopt, "the text", std::nullopt}},
        PriorityCase{"TextWinsOverAnImage", std::nullopt, "caption", QByteArray("\x89PNG"), std::nullopt,
                     {{}, std::nullopt, "caption", std::nullopt}},
        PriorityCase{"ImageWinsOverHtml", std::nullopt, "", QByteArray("\x89PNG"), "<b>x</b>",
                     {{}, QByteArray("\x89PNG"), {}, std::nullopt}},
        PriorityCase{"EmptyImageFallsToHtml", std::nullopt, std::nullopt, QByteArray(), "<p>from html</p>",
                     {{}, std::nullopt, "from html", std::nullopt}},
        PriorityCase{"EmptyClipboardShowsNothing", std::nullopt, std::nullopt, std::nullopt, "  ",
                     {{}, std::nullopt, {}, std::nullopt}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- retries ---

struct RetryCase {
    const char *name;
    // How often the text read fails before it succeeds; -1 means every time.
    int textFailures;
    // When each try of the text read ran, in virtual milliseconds.
    std::vector<qint64> textTries;
    bool contention;
};

class ClipboardRetries : public ::testing::TestWithParam<RetryCase> {};

// The wait grows with the number of the try: 60, 120, 180 and 240 ms, which puts the five tries at
// 0, 60, 180, 360 and 600. After the fifth failure the read gives up and reports that the
// clipboard is busy.
TEST_P(ClipboardRetries, WaitSixtyMillisecondsTimesTheTryBetweenTries)
{
    const RetryCase &c = GetParam();
    VirtualClock clock;
    ScriptedClipboard clipboard;
    clipboard.clock = &clock;
    clipboard.failures["text"] = c.textFailures;
    QStringList lines;
    const ComposerClipboardContent content = readOnClock(clipboard, clock, &lines);
    std::vector<qint64> textTries;
    // Times are taken relative to the first try of any read, so they do not depend on where the
    // virtual clock starts.
    const qint64 start = clipboard.tries.front().second;
    for (const auto &[read, at] : clipboard.tries) {
        if (read == "text")
            textTries.push_back(at - start);
    }
    EXPECT_EQ(textTries, c.textTries);
    // In the row that always fails only the text is blocked, while the other reads work and find
    // nothing. That still counts as contention, since an empty result would hide a text that may
    // be there.
    EXPECT_EQ(content.error.has_value(), c.contention);
    if (c.contention) {
        EXPECT_EQ(*content.error, QStringLiteral("剪贴板暂时被其他程序占用，请稍后再粘贴一次"));
    }
    // One line is printed per failed try, the last one included, so a read that never succeeds
    // prints five.
    EXPECT_EQ(lines.size(), qsizetype(c.textFailures < 0 ? 5 : c.textFailures));
    if (!lines.isEmpty()) {
        EXPECT_EQ(lines.front(), QStringLiteral("[composer-paste] clipboard read failed: Bad state: clipboard busy"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipboardRetries,
                         ::testing::Values(RetryCase{"NoFailure", 0, {0}, false},
                                           RetryCase{"TwoFailures", 2, {0, 60, 180}, false},
                                           RetryCase{"FourFailuresThenRead", 4, {0, 60, 180, 360, 600}, false},
                                           RetryCase{"AlwaysBusy", -1, {0, 60, 180, 360, 600}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- HTML ---

struct HtmlCase {
    const char *name;
    const char *html;
    const char *text;
};

class HtmlToText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, KeepsTheFragmentTextWithLineBreaks)
{
    EXPECT_EQ(htmlClipboardToText(QString::fromUtf8(GetParam().html)), QString::fromUtf8(GetParam().text));
}

// The order of decoding matters in the "&amp;lt;" row: with the ampersand decoded first it would
// turn into "&lt;" and then into "<", a character the source only quoted. In the fragment row the
// header and the text around the markers are dropped, but markers in the wrong order are ignored
// and all the text is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        HtmlCase{"FragmentOnly",
                 "Version:0.9\r\n<html><body>outside<!--StartFragment--><b>in</b>side<!--EndFragment-->after",
                 "inside"},
        HtmlCase{"MarkersOutOfOrderKeepAll", "<!--EndFragment-->a<!--StartFragment-->b", "ab"},
        HtmlCase{"BlockEndsAndBreaks", "<p>one</p><DIV>two</DIV><li>three</li><h2>four</h2>five<BR/>six<br >seven",
                 "one\ntwo\nthree\nfour\nfive\nsix\nseven"},
        HtmlCase{"AmpDecodedLastAndOnce", "a &amp;lt; b &lt;c&gt; &quot;q&quot; &#39;s&#39;&nbsp;!",
                 "a &lt; b <c> \"q\" 's' !"},
        HtmlCase{"FiveLineFeedsBecomeTwo", "a<br><br><br><br><br>b", "a\n\nb"},
        HtmlCase{"BlankIsEmpty", "  \n ", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- drops ---

struct DropCase {
    const char *name;
    // The point is in physical pixels, while the box in the test is in logical ones.
    double x;
    double y;
    qreal ratio;
    bool hits;
};

class DropHit : public ::testing::TestWithParam<DropCase> {};

// The box covers 200 up to 500 across and 400 up to 500 down, without the far edges. At a ratio of
// 1.5 the point 749 becomes 499.33 and hits, while 750 becomes exactly 500 and misses. Without the
// division 749 would miss too.
TEST_P(DropHit, TestsThePhysicalPointInLogicalPixelsWithTheFarEdgesOut)
{
    const QRectF box(200, 400, 300, 100);
    EXPECT_EQ(composerDropHits(box, GetParam().ratio, GetParam().x, GetParam().y), GetParam().hits);
}

INSTANTIATE_TEST_SUITE_P(Cases, DropHit,
                         ::testing::Values(DropCase{"TopLeftCornerAtOneHundredPercent", 200, 400, 1.0, true},
                                           DropCase{"JustRightOfTheRightEdge", 500, 450, 1.0, false},
                                           DropCase{"LastPixelInside", 499, 499, 1.0, true},
                                           DropCase{"BelowTheBottomEdge", 300, 500, 1.0, false},
                                           DropCase{"TopLeftCornerAtOneHundredFiftyPercent", 300, 600, 1.5, true},
                                           DropCase{"OutsideAtOneHundredFiftyPercent", 750, 600, 1.5, false},
                                           DropCase{"InsideOnlyWhenScaled", 749, 600, 1.5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the paste and the drop on the composer ---

class FixedDropTarget final : public ComposerDropTarget {
public:
    std::optional<QRectF> globalRect() const override { return box; }
    qreal devicePixelRatio() const override { return ratio; }
    // Logical pixels. At the ratio below, the box begins at physical (150, 150) and ends before
    // (750, 330). An empty value stands for a composer that has no place on the screen.
    std::optional<QRectF> box = QRectF(100, 100, 400, 120);
    qreal ratio = 1.5;
};

class PasteFixture {
public:
    // Made before the state objects, which copy them.
    ComposerHooks makeHooks()
    {
        ComposerHooks made;
        made.selectedSessionId = [] { return QStringLiteral("s1"); };
        made.showInlineError = [this](const QString &text) { inlineErrors.append(text); };
        return made;
    }

    // Runs one paste to its end, moving the clock only when a retry waits for it. The assertion at
    // the end leaves just this method, so the calling test goes on after a failure.
    void paste()
    {
        auto outcome = startTask(composer.handleComposerPaste());
        for (int step = 0; step < 100 && !outcome->done; ++step) {
            const auto next = clock.nextTimerIn();
            if (!next)
                break;
            clock.advance(*next);
        }
        ASSERT_TRUE(outcome->done);
    }

    TempDir dir;
    VirtualClock clock;
    ComposerTextModel text;
    ScriptedClipboard clipboard;
    HeldAttachmentUploader uploader;
    QtComposerImageCodec codec;
    ComposerPasteFiles pasteFiles{dir.path()};
    FixedDropTarget target;
    QStringList inlineErrors;
    ComposerHooks hooks = makeHooks();
    // Declared after everything it is given and before the paste object, which hands its images to
    // it; destruction runs the other way round.
    ToviraComposerAttachments attachments{{uploader, clock, codec, pasteFiles, nullptr, hooks}};
    ToviraComposerPaste composer{{text, clock, clipboard, attachments, &target, hooks}};
};

TEST(ComposerPaste, TextReplacesTheSelectionAndTheCaretLandsBehindIt)
{
    PasteFixture f;
    // A selection made backwards, from 10 to 6, covers "worl". Replacing it gives "hello " +
    // "there" + "d", with the caret at 6 + 5 = 11.
    f.text.setValue(QStringLiteral("hello world"), 10, 6);
    f.clipboard.text = QStringLiteral("there");
    f.paste();
    EXPECT_EQ(f.text.text(), QStringLiteral("hello thered"));
    EXPECT_EQ(f.text.selectionBase(), 11);
    // With -1 there is no caret to paste at, so the text goes to the end and the caret behind it,
    // at 2 + 5 = 7.
    f.text.setValue(QStringLiteral("ab"), -1, -1);
    f.paste();
    EXPECT_EQ(f.text.text(), QStringLiteral("abthere"));
    EXPECT_EQ(f.text.selectionBase(), 7);
    EXPECT_TRUE(f.text.hasFocus());
}

TEST(ComposerPaste, ImageFilesBecomeAttachmentsAndContentionIsShown)
{
    PasteFixture f;
    const QString a = f.dir.write(QStringLiteral("a.png"), "png");
    const QString b = f.dir.write(QStringLiteral("b.jpg"), "jpg");
    f.clipboard.files = QStringList{a, f.dir.write(QStringLiteral("c.txt"), "t"), b};
    f.clipboard.text = QStringLiteral("ignored");
    f.paste();
    const QList<ComposerAttachmentDraft> list = f.attachments.selectedComposerAttachments();
    // The text file between the two images is left out, and the images keep their clipboard order.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].path, a);
    EXPECT_EQ(list[1].path, b);
    // These are the user's own files, so they must survive once the attachment has been used.
    EXPECT_FALSE(list[0].deleteSourceAfterUse);
    EXPECT_EQ(f.text.text(), QString());

    f.clipboard.files.reset();
    f.clipboard.text.reset();
    // Every read stays busy, so the paste has to run through all its waits before it gives up.
    f.clipboard.failures = {{"files", -1}, {"text", -1}, {"image", -1}, {"html", -1}};
    f.paste();
    // One message for the whole paste, although all four reads failed; the successful paste before
    // it added none.
    EXPECT_EQ(f.inlineErrors, QStringList{"剪贴板暂时被其他程序占用，请稍后再粘贴一次"});
}

TEST(ComposerPaste, AFailedPasteIsShownAndDoesNotBlockTheNext)
{
    PasteFixture f;
    // The bytes begin like a bitmap but hold nothing that can be decoded, so the read succeeds and
    // the failure comes afterwards.
    f.clipboard.image = QByteArray("BM broken");
    f.paste();
    EXPECT_EQ(f.inlineErrors, QStringList{"粘贴失败：无法读取剪贴板位图"});
    f.clipboard.image.reset();
    f.clipboard.text = QStringLiteral("next");
    // Pastes run one after another, so a failed one has to give up its turn or this one would wait
    // forever.
    f.paste();
    EXPECT_EQ(f.text.text(), QStringLiteral("next"));
}

TEST(ComposerPaste, PastesRunInKeyOrder)
{
    PasteFixture f;
    // One failure makes the first paste wait 60 ms, which gives the second a chance to overtake
    // it.
    f.clipboard.failures["files"] = 1;
    f.clipboard.text = QStringLiteral("x");
    auto first = startTask(f.composer.handleComposerPaste());
    auto second = startTask(f.composer.handleComposerPaste());
    EXPECT_EQ(f.clipboard.tries.size(), 1u) << "the second waits for the first";
    f.clock.advance(60ms);
    // The retry finishes the first paste at 60 ms. The second then needs no wait of its own, as no
    // failure is left, so both are done after a single step.
    EXPECT_TRUE(first->done && second->done);
    EXPECT_EQ(f.text.text(), QStringLiteral("xx"));
}

TEST(ComposerPaste, DropsStageImagesOnTheComposerOnly)
{
    PasteFixture f;
    const QString image = f.dir.write(QStringLiteral("drop.png"), "png");
    const QVariantList paths{image, f.dir.write(QStringLiteral("drop.txt"), "t"), QStringLiteral("  ")};
    // The box starts at logical (100, 100): physical (150, 150) at 150 %.
    const auto drop = [&](QVariant x, QVariant y) {
        return waitForTask(f.composer.handleNativeClipboardShortcut(
            QStringLiteral("dropFiles"), QVariantMap{{"paths", paths}, {"x", x}, {"y", y}}));
    };
    // Physical 149 is logical 99.33, just left of the box. The call is still answered as done,
    // because a drop beside the composer is handled by ignoring it.
    EXPECT_EQ(drop(149, 150), ToviraComposerPaste::ChannelAnswer::done);
    EXPECT_TRUE(f.attachments.selectedComposerAttachments().isEmpty());
    // A missing coordinate is a miss; it must not stage the files at a guessed point.
    drop(QVariant(), 150);
    EXPECT_TRUE(f.attachments.selectedComposerAttachments().isEmpty());
    drop(150.0, 150.0);
    // Of the three paths only the image is staged; the text file and the blank path are passed
    // over without an error message.
    ASSERT_EQ(f.attachments.selectedComposerAttachments().size(), 1);
    EXPECT_EQ(f.attachments.selectedComposerAttachments()[0].path, image);
    EXPECT_TRUE(f.text.hasFocus());
    EXPECT_TRUE(f.inlineErrors.isEmpty());

    f.target.box.reset();
    // The same point that hit before now misses, since there is no box to test it against, and the
    // count stays at one.
    drop(150.0, 150.0);
    EXPECT_EQ(f.attachments.selectedComposerAttachments().size(), 1);
    EXPECT_EQ(waitForTask(f.composer.handleNativeClipboardShortcut(QStringLiteral("pasteFiles"), QVariantMap{})),
              ToviraComposerPaste::ChannelAnswer::notImplemented);
}

} // namespace
