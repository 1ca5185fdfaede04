/*
 * Checks how attachment images are downloaded and which address a thumbnail is taken from.
 * ImageFetchRig runs two fake servers, one that ApiService knows as its cloud and one that is
 * foreign to it, so a test can compare what each was sent. Downloads are given a temporary folder,
 * which the download tests expect to find empty afterwards, whether the fetch worked or failed.
 */
#include "providers/centre/attachment_image_fetch.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "models/push_message.h"
#include "services/cloud/api_service.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The order of the members matters: api takes the address of cloud and a pointer to clock, so both
// are built before it and destroyed after it.
struct ImageFetchRig {
    VirtualClock clock;
    FakeCloud cloud;
    FakeCloud foreign;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("secret-token")); },
                                     .clock = &clock}};
    TempDir temp;
};

// The bearer goes to the cloud's own origin only: a thumbnail URL that points
// at another server (another port of this machine) gets the image without it.
TEST(AttachmentImageFetchTest, SendsTheBearerToTheCloudAloneAndLeavesNoFileBehind)
{
    ImageFetchRig rig;
    rig.cloud.on("GET", "/thumbs/*", FakeResponse::text(200, "own-bytes", "image/png"));
    rig.foreign.on("GET", "/thumbs/*", FakeResponse::text(200, "foreign-bytes", "image/png"));

    struct HostCase {
        const char *label;
        FakeCloud *server;
        QByteArray body;
        bool bearer;
    };
    for (const HostCase &row : {HostCase{"own", &rig.cloud, "own-bytes", true},
                                HostCase{"foreign", &rig.foreign, "foreign-bytes", false}}) {
        SCOPED_TRACE(row.label);
        const QString url = row.server->url() + QStringLiteral("/thumbs/a.png");
        EXPECT_EQ(waitForTask(downloadAttachmentBytes(rig.api, url, rig.temp.path())), row.body);
        const FakeRequest &request = row.server->lastRequest();
        EXPECT_EQ(request.header("Authorization").has_value(), row.bearer);
        if (row.bearer) {
            EXPECT_EQ(*request.header("Authorization"), QByteArray("Bearer secret-token"));
        }
    }
    // Goes through the whole list of foreign requests and not just the last one, looking for the
    // header both by name and by value.
    for (const FakeRequest &request : rig.foreign.requests())
        EXPECT_FALSE(request.headerNames().contains("authorization") || request.header("Authorization"));
    EXPECT_TRUE(QDir(rig.temp.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(AttachmentImageFetchTest, RefusesAnAnswerPastTheLimitAndAFailedStatus)
{
    ImageFetchRig rig;
    rig.cloud.on("GET", "/big.png", FakeResponse::text(200, QByteArray(4096, 'b'), "image/png"));
    rig.cloud.on("GET", "/gone.png", FakeResponse::text(404, "no"));
    // The last argument lowers the size limit to 1024 bytes, so the body of 4096 bytes is four
    // times too large.
    const auto big = waitForError(downloadAttachmentBytes(rig.api, rig.cloud.url() + "/big.png", rig.temp.path(), 1024));
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->contains(QStringLiteral("too large"))) << big->toStdString();
    const auto gone = waitForError(downloadAttachmentBytes(rig.api, rig.cloud.url() + "/gone.png", rig.temp.path()));
    ASSERT_TRUE(gone.has_value());
    // Hidden files are listed as well, so a partial download left under a dotted name would show
    // up here.
    EXPECT_TRUE(QDir(rig.temp.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(AttachmentImageFetchTest, TakesTheMessagesOwnThumbnailElseTheCloudsRoute)
{
    ImageFetchRig rig;
    PushMessage message;
    // The space and the slash test the encoding: "s 1" becomes s%201 and "f/1" becomes f%2F1, so
    // the slash cannot split the path.
    message.sessionId = QStringLiteral("s 1");
    message.fileId = QStringLiteral("f/1");
    EXPECT_EQ(attachmentThumbnailUrl(rig.api, message),
              rig.cloud.url() + QStringLiteral("/api/files/f%2F1/thumbnail?session_id=s%201"));
    // The session and file ids are still set, which shows that the address in the metadata wins
    // over the built route. It is relative and gets joined to the cloud's address.
    message.metadata = JsonObject(Json::parse(R"({"thumbnail_url": "/media/t1.png"})"));
    EXPECT_EQ(attachmentThumbnailUrl(rig.api, message), rig.cloud.url() + QStringLiteral("/media/t1.png"));
}

} // namespace
