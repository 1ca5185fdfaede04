/*
 * Checks which file names count as images and what an attachment built by fromPreUpload keeps.
 */
#include "models/outgoing_attachment.h"

#include <gtest/gtest.h>

TEST(OutgoingAttachmentTest, ImagesAreKnownByExtensionInAnyCase)
{
    struct Case {
        const char *fileName;
        bool isImage;
    };
    // Only the last extension counts, so a.png.zip is no image; .png is one although nothing
    // stands before the dot, and png without a dot is not.
    const Case cases[] = {
        {"a.png", true},   {"A.JPG", true},    {"b.Jpeg", true},   {"c.gif", true},  {"d.webp", true},
        {"e.BMP", true},   {".png", true},     {"photo.heic", false}, {"a.png.zip", false}, {"png", false},
        {"a.pngx", false}, {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(OutgoingAttachment::isImageFileName(QString::fromUtf8(c.fileName)), c.isImage);
    }
}

TEST(OutgoingAttachmentTest, FromPreUploadTrimsTheIdAndKeepsLocalPathsOnlyForImages)
{
    const OutgoingAttachment image = OutgoingAttachment::fromPreUpload(
        QStringLiteral("  att_1 "), QStringLiteral("截图.PNG"), QStringLiteral("/tmp/截图.PNG"), 2048,
        QStringLiteral("ab12"));
    // The last member is the image flag, which the caller does not pass: it follows from the name,
    // here .PNG.
    EXPECT_EQ(image, (OutgoingAttachment{QStringLiteral("att_1"), QStringLiteral("截图.PNG"),
                                         QStringLiteral("/tmp/截图.PNG"), 2048, QStringLiteral("ab12"), true}));

    const OutgoingAttachment document = OutgoingAttachment::fromPreUpload(
        QStringLiteral("att_2"), QStringLiteral("notes.md"), QStringLiteral("/tmp/notes.md"), 10, QStringLiteral("cd"));
    EXPECT_FALSE(document.isImage);
    EXPECT_EQ(document.localPath, QString());
}
