/*
 * Tests the attachment decoder by itself, then the class that loads, shows and opens a chat
 * thread's images. The decoder cases include a hand-built PNG that is tiny on disk and enormous
 * once decoded. The other tests use a rig with in-memory services and a virtual clock: asking for
 * a message's status requests its thumbnail, advancing the clock lets the fetch start, and the
 * event loop then carries it to a final status. A click goes through activate(), which reloads a
 * failed picture or opens the gallery. Answers have to be in the rig before the fetch that needs
 * them.
 */
#include "screens/centre/desktop_attachment_images.h"

#include "core/completer.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations.h"
#include "providers/centre/desktop_attachment_image_cache.h"
#include "screens/centre/attachment_image_decoder.h"
#include "support/event_loop.h"
#include "support/png_fixture.h"
#include "support/widget_test_environment.h"

#include <QtCore/QBuffer>
#include <QtCore/QtEndian>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// The CRC-32 that PNG puts after each chunk, worked out bit by bit: the register starts as all
// ones and is inverted at the end.
quint32 pngCrc(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        // Subtracting the low bit from zero gives a mask of all ones when the bit is 1 and of
        // zeros when it is 0, so the polynomial is mixed in only when a set bit is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data: an IEND chunk has length 0, a checksum over its four letters, and 12 bytes
// in total.
void appendPngChunk(QByteArray &png, const QByteArray &type, const QByteArray &data)
{
    char word[4];
    qToBigEndian<quint32>(quint32(data.size()), word);
    png.append(word, 4);
    const QByteArray body = type + data;
    png.append(body);
    qToBigEndian<quint32>(pngCrc(body), word);
    png.append(word, 4);
}

// A well-formed file of a few hundred bytes that declares a 60,000 x 60,000
// picture: 14 GB once decoded.
QByteArray pixelBombPng()
{
    // Width in bytes 0 to 3, height in bytes 4 to 7, both big-endian, then five single-byte
    // fields. The header holds zero bytes, so it is passed on with its explicit length of 13.
    char header[13];
    qToBigEndian<quint32>(60000, header);
    qToBigEndian<quint32>(60000, header + 4);
    memcpy(header + 8, "\x08\x02\x00\x00\x00", 5);  // 8 bit RGB, no interlace
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendPngChunk(png, "IHDR", QByteArray(header, 13));
    // The first rows' worth of zeros as a zlib stream (without the length
    // prefix that qCompress adds).
    appendPngChunk(png, "IDAT", qCompress(QByteArray(4096, '\0')).mid(4));
    appendPngChunk(png, "IEND", QByteArray());
    return png;
}

// Lifts the toolkit's own allocation limit for a test, so that only the
// decoder's check stands between a bomb and the machine's memory.
struct NoToolkitAllocationLimit {
    // Read by the member initializer before the constructor's body sets the limit to 0, which
    // means no limit. The setting is shared by the whole process, so the destructor must put it
    // back for the tests that follow.
    int saved = QImageReader::allocationLimit();
    NoToolkitAllocationLimit() { QImageReader::setAllocationLimit(0); }
    ~NoToolkitAllocationLimit() { QImageReader::setAllocationLimit(saved); }
};

struct DecodeCase {
    const char *label;
    QByteArray bytes;
    int expectedWidth;  // 0: refused
    int expectedHeight;
};

class AttachmentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AttachmentDecode, ScalesToTheDisplayWidthAndRefusesWhatWouldNotFit)
{
    NoToolkitAllocationLimit unlimited;
    // The label is a plain char pointer; comparing it with a std::string compares the text and not
    // the addresses.
    if (GetParam().expectedWidth == 0 && GetParam().label == std::string("bomb")) {
        // The fixture really declares its size: the decoder's own check is
        // what refuses it.
        QBuffer buffer;
        buffer.setData(GetParam().bytes);
        buffer.open(QIODevice::ReadOnly);
        // The reader takes the size from the header without decoding the picture, so this check
        // does not itself allocate the memory.
        EXPECT_EQ(QImageReader(&buffer).size(), QSize(60000, 60000));
    }
    const QImage image = decodeAttachmentImage(GetParam().bytes);
    // A refused picture is a null QImage, whose width and height are both 0, so the same two
    // checks serve accepted and refused cases.
    EXPECT_EQ(image.width(), GetParam().expectedWidth);
    EXPECT_EQ(image.height(), GetParam().expectedHeight);
}

// The wide case is halved, 1920 x 1080 to 960 x 540, while the small one keeps its 300 x 200 and
// is not enlarged. The labels become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AttachmentDecode, ::testing::Values(
    DecodeCase{"small", plainPngBytes(300, 200), 300, 200},
    DecodeCase{"wide", plainPngBytes(1920, 1080), 960, 540},
    DecodeCase{"bomb", pixelBombPng(), 0, 0},
    DecodeCase{"garbage", QByteArray("not an image at all"), 0, 0},
    DecodeCase{"empty", QByteArray(), 0, 0}),
    [](const auto &info) { return std::string(info.param.label); });

PushMessage imageMessage(const QString &id, const QString &fileId, const QString &name = QStringLiteral("a.PNG"))
{
    PushMessage message;
    message.id = id;
    message.sessionId = QStringLiteral("s1");
    message.fileId = fileId;
    message.fileName = name;
    message.msgType = QStringLiteral("file");
    return message;
}

struct ImagesRig {
    VirtualClock clock;
    ToviraLocalizations l10n;
    DesktopAttachmentImageCache cache;
    std::map<QString, QByteArray> answers;  // by file id; absent: 502
    QStringList fetched;
    bool fast = false;
    QList<std::pair<QList<ImagePreviewItem>, qint64>> galleries;
    QStringList feedback;
    // Declared last so that it is destroyed before the cache, clock and texts it was built with,
    // and before the members its services reach through the rig.
    std::unique_ptr<DesktopAttachmentImages> images;

    ImagesRig()
    {
        AttachmentImageServices services;
        services.fetchThumbnail = [this](PushMessage message) -> QCoro::Task<QByteArray> {
            // Noted before the lookup, so failed fetches are counted too; the reload test relies
            // on that.
            fetched << message.fileId;
            const auto found = answers.find(message.fileId);
            if (found == answers.end())
                throw std::runtime_error("HTTP 502");
            // A copy: the coroutine's return moves from what it is given.
            const QByteArray answer = found->second;
            co_return answer;
        };
        // Reads the flag at each call, so a test can change the scrolling state halfway through.
        services.scrollingFast = [this] { return fast; };
        // One file id fails here although its thumbnail may load, which lets a test reach the
        // error path of a click.
        services.ensureLocalImage = [](PushMessage message) -> QCoro::Task<QString> {
            if (message.fileId == QStringLiteral("broken"))
                throw std::runtime_error("disk full");
            co_return QStringLiteral("/cache/") + message.fileId;
        };
        services.galleryItem = [](const PushMessage &message) {
            return ImagePreviewItem{QStringLiteral("https://cloud/api/files/") + message.fileId,
                                    QStringLiteral("desktop_img_") + message.id, std::nullopt, {}, {}};
        };
        services.showGallery = [this](QList<ImagePreviewItem> items, qint64 start) { galleries << std::make_pair(items, start); };
        services.showFeedback = [this](const QString &text) { feedback << text; };
        images = std::make_unique<DesktopAttachmentImages>(cache, services, clock, l10n);
    }

    // The first call requests the thumbnail and 1 ms of virtual time ends the frame; the wait then
    // runs on the real event loop. Its result is not checked, so a timeout reaches the caller as a
    // status of waiting.
    AttachmentImageStatus settle(const PushMessage &message)
    {
        images->statusFor(message);
        clock.advance(std::chrono::milliseconds(1));
        waitUntil([&] { return images->statusFor(message) != AttachmentImageStatus::waiting; }, std::chrono::milliseconds(2000));
        return images->statusFor(message);
    }
};

TEST(DesktopAttachmentImagesTest, LoadsAfterTheFrameWaitsWhileScrollingFastAndSharesOneFetchPerFile)
{
    ImagesRig rig;
    rig.answers[QStringLiteral("f1")] = plainPngBytes(1200, 600);
    rig.fast = true;
    const PushMessage first = imageMessage(QStringLiteral("m1"), QStringLiteral("f1"));
    EXPECT_EQ(rig.images->statusFor(first), AttachmentImageStatus::waiting);
    EXPECT_TRUE(rig.fetched.isEmpty()) << "nothing within the frame that asked";
    // The 1 ms step leaves the asking frame, and the first 120 ms step still finds fast scrolling,
    // so nothing is fetched. Only the second 120 ms step, with the flag cleared, lets the fetch
    // run.
    rig.clock.advance(std::chrono::milliseconds(1));
    rig.clock.advance(std::chrono::milliseconds(120));
    EXPECT_TRUE(rig.fetched.isEmpty()) << "deferred while the thread flies by";
    rig.fast = false;
    rig.clock.advance(std::chrono::milliseconds(120));
    ASSERT_TRUE(waitUntil([&] { return rig.images->statusFor(first) == AttachmentImageStatus::shown; }));
    // The 1200 pixel wide source comes out at the display width of 960.
    EXPECT_EQ(rig.images->pictureFor(first).width(), 960);

    // Another message of the same file: the kept thumbnail, no new fetch.
    const PushMessage again = imageMessage(QStringLiteral("m2"), QStringLiteral("f1"), QStringLiteral("other.jpg"));
    // Shown at the first request, with no clock step between: the file id decides, not the message
    // id or the file name.
    EXPECT_EQ(rig.images->statusFor(again), AttachmentImageStatus::shown);
    EXPECT_EQ(rig.fetched, QStringList{QStringLiteral("f1")});
}

TEST(DesktopAttachmentImagesTest, AFailedOrUndecodableThumbnailOffersAReloadThatFetchesAgain)
{
    ImagesRig rig;
    const PushMessage failing = imageMessage(QStringLiteral("m1"), QStringLiteral("f1"));
    // The rig has no answer for this file yet, so the fetch throws.
    EXPECT_EQ(rig.settle(failing), AttachmentImageStatus::failed);

    NoToolkitAllocationLimit unlimited;
    rig.answers[QStringLiteral("bomb")] = pixelBombPng();
    const PushMessage bomb = imageMessage(QStringLiteral("m2"), QStringLiteral("bomb"));
    EXPECT_EQ(rig.settle(bomb), AttachmentImageStatus::failed);
    rig.answers[QStringLiteral("empty")] = QByteArray();
    // A fetch that succeeds with no bytes has a status of its own, apart from failed.
    EXPECT_EQ(rig.settle(imageMessage(QStringLiteral("m3"), QStringLiteral("empty"))), AttachmentImageStatus::empty);

    rig.answers[QStringLiteral("f1")] = plainPngBytes(40, 30);
    // The message is in the failed state, so activating it asks for the thumbnail again, and this
    // time there is an answer.
    waitForTask(rig.images->activate(failing, {failing}));  // a click on "重新加载图片"
    EXPECT_EQ(rig.settle(failing), AttachmentImageStatus::shown);
    // One failed fetch and one good one. The repeated status calls in settle() add none.
    EXPECT_EQ(rig.fetched.count(QStringLiteral("f1")), 2) << "a failure is not cached";

    QImage canvas(420, 260, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    rig.images->paint(painter, bomb, QRectF(0, 0, 420, 260));
    // Painting has to end before the canvas is turned into a pixmap.
    painter.end();
    QLabel shown;
    shown.setPixmap(QPixmap::fromImage(canvas));
    saveScreenshot(&shown, QStringLiteral("attachment_reload_placeholder"));
}

TEST(DesktopAttachmentImagesTest, AClickOpensTheThreadsImagesAtTheClickedOneWithItsLocalCopy)
{
    ImagesRig rig;
    rig.answers[QStringLiteral("f1")] = plainPngBytes(20, 20);
    rig.answers[QStringLiteral("f2")] = plainPngBytes(20, 20);
    const PushMessage one = imageMessage(QStringLiteral("m1"), QStringLiteral("f1"));
    const PushMessage two = imageMessage(QStringLiteral("m2"), QStringLiteral("f2"));
    PushMessage text;
    text.id = QStringLiteral("t1");
    ASSERT_EQ(rig.settle(two), AttachmentImageStatus::shown);
    // The text message is left out of the gallery, so the clicked message, at position 2 in the
    // thread, is item 1 of two.
    waitForTask(rig.images->activate(two, {one, text, two}));
    ASSERT_EQ(rig.galleries.size(), 1);
    // These names refer into the rig's gallery list, so they are used only before the next
    // activation, which could append to it.
    const auto &[items, start] = rig.galleries[0];
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(items[1].name, QStringLiteral("desktop_img_m2"));
    EXPECT_EQ(items[1].localPath, std::optional<QString>(QStringLiteral("/cache/f2")));
    EXPECT_FALSE(items[0].localPath.has_value());

    rig.answers[QStringLiteral("broken")] = plainPngBytes(20, 20);
    const PushMessage broken = imageMessage(QStringLiteral("m3"), QStringLiteral("broken"));
    // The thumbnail itself loads, so the click goes on to fetch the local copy, and that is the
    // step that fails.
    ASSERT_EQ(rig.settle(broken), AttachmentImageStatus::shown);
    waitForTask(rig.images->activate(broken, {}));
    EXPECT_EQ(rig.galleries.size(), 1) << "nothing opens when the file cannot be had";
    ASSERT_EQ(rig.feedback.size(), 1);
    EXPECT_TRUE(rig.feedback[0].startsWith(QStringLiteral("打开图片失败: ")));
    EXPECT_TRUE(rig.feedback[0].contains(QStringLiteral("disk full")));
}

} // namespace
