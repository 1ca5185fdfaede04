/*
 * Runs sign-in, registration, token refresh, device revocation and HTTPS against a development
 * cloud started as a process. The fixture starts a new cloud for each test, so accounts, tokens
 * and devices made in one test can't reach another. The first test goes through the app's own
 * services; the others send requests directly and check the status and error text. The HTTPS test
 * starts its own cloud because it needs extra arguments, and the last test writes raw bytes to a
 * socket to see an answer before the body is complete.
 */
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"

#include "support/account_stack.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class DevCloudAccountsTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a running
    // cloud.
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    DevCloudProcess cloud;
};

TEST_F(DevCloudAccountsTest, TheAppSignsInWithThePrintedAccountAndRegistersItsDevice)
{
    AccountStack stack(cloud.url());
    // The address is given as a function, and the context comes from the stack, so the stack has
    // to outlive the service.
    AuthService auth([&] { return cloud.url(); }, stack.authContext());
    waitForTask(auth.load());

    // login gives an error text on failure and no value on success, which is why the next call is
    // compared with nullopt.
    EXPECT_EQ(waitForTask(auth.login(cloud.account(), QStringLiteral("wrong password"))),
              std::optional<QString>(QStringLiteral("账号或密码错误")));
    ASSERT_EQ(waitForTask(auth.login(cloud.account(), cloud.password())), std::nullopt);
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.email(), cloud.account());

    // The cloud assigned no other id: the device keeps the one it sent.
    const QString deviceId = stack.devices.deviceId();
    waitForTask(stack.devices.registerCurrentDevice(auth.token()));
    const QList<AccountDevice> devices = waitForTask(stack.devices.listDevices(cloud.url(), auth.token()));
    // Exactly one entry: the sign-in and the explicit registration must end up as the same device,
    // not two.
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.front().id, deviceId);

    // The app's sign-out ends the token at the cloud too.
    const QString token = auth.token();
    waitForTask(auth.logout());
    EXPECT_EQ(cloud.sendAs(token, "GET", QStringLiteral("/api/devices")).status, 401);
}

// One registration attempt and its expected answer. An empty error marks the case that succeeds,
// where a token is expected instead.
struct RegistrationCase {
    const char *name;
    const char *email;
    const char *password;
    // Empty: the cloud's printed invite code.
    const char *inviteCode;
    int status;
    const char *error;
};

class DevCloudRegistration : public DevCloudAccountsTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(DevCloudRegistration, AnswersWithTheErrorTextsTheAppMaps)
{
    const RegistrationCase &c = GetParam();
    // Tests the first character: an empty string is replaced by the code that the running cloud
    // printed, which can't be known when the table is compiled.
    const QString code = *c.inviteCode ? QString::fromUtf8(c.inviteCode) : cloud.inviteCode();
    // The email "dev" stands for the cloud's own account, whose address is known only at run time.
    // The comparison goes through std::string because comparing two char pointers would compare
    // addresses.
    const Json body = {{"email", c.email == std::string("dev") ? cloud.account().toStdString() : std::string(c.email)},
                       {"password", c.password},
                       {"invite_code", code.toStdString()},
                       {"device_id", "device-r"},
                       {"device_name", "R"},
                       {"platform", "linux"},
                       {"device_kind", "desktop"}};
    const DevCloudAnswer answer = cloud.send("POST", QStringLiteral("/api/auth/register"), body);
    EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
    if (*c.error) {
        // The default is an empty string, so an answer without an error field fails the comparison
        // instead of throwing.
        EXPECT_EQ(answer.json().value("error", ""), c.error);
    } else {
        EXPECT_FALSE(json::text(answer.json(), "token").isEmpty());
    }
}

// Each failing row departs from the accepted one in a single field, so the expected error can have
// only that cause. The same new address can appear in several rows because each case has its own
// cloud.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevCloudRegistration,
    ::testing::Values(RegistrationCase{"accepted", "new@example.com", "long enough", "", 200, ""},
                      RegistrationCase{"badInvite", "new@example.com", "long enough", "NOT-A-CODE", 400, "invalid invite code"},
                      RegistrationCase{"existing", "dev", "long enough", "", 409, "account already exists"},
                      RegistrationCase{"shortPassword", "new@example.com", "short", "", 400, "invalid registration fields"},
                      RegistrationCase{"noAt", "not-an-address", "long enough", "", 400, "invalid registration fields"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevCloudAccountsTest, ARefreshTokenIsSpentByItsUse)
{
    const Json first = cloud.signIn();
    // Kept in a variable because the same body is sent twice, the second time with a token that
    // has been used.
    const Json refreshBody = {{"refresh_token", json::text(first, "refresh_token").toStdString()}};
    const DevCloudAnswer refreshed = cloud.send("POST", QStringLiteral("/api/auth/refresh"), refreshBody);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body.toStdString();
    // The refresh must hand out a different access token, not repeat the first one.
    EXPECT_NE(json::text(refreshed.json(), "token"), json::text(first, "token"));

    const DevCloudAnswer again = cloud.send("POST", QStringLiteral("/api/auth/refresh"), refreshBody);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.json().value("error", ""), "invalid refresh token");
    // Trying the spent refresh token again must not end the access token that its first use gave.
    EXPECT_EQ(cloud.sendAs(json::text(refreshed.json(), "token"), "GET", QStringLiteral("/api/sessions")).status, 200);
}

TEST_F(DevCloudAccountsTest, ARevokedDeviceLosesItsSignInAndIsToldSoWhenItRegisters)
{
    // Two devices of one account, so that one can revoke the other and still have a valid token
    // for the requests that follow.
    const QString other = json::text(cloud.signIn(QStringLiteral("device-other")), "token");
    const QString mine = json::text(cloud.signIn(QStringLiteral("device-mine")), "token");

    ASSERT_EQ(cloud.sendAs(mine, "DELETE", QStringLiteral("/api/devices/device-other")).status, 200);
    // The revoked device's token was good until the deletion; a 401 shows that it ended with the
    // device.
    EXPECT_EQ(cloud.sendAs(other, "GET", QStringLiteral("/api/sessions")).status, 401);
    // Sent with the token of the device that is still signed in, so the 403 is about the revoked
    // id in the body and not about the sign-in.
    const DevCloudAnswer registration = cloud.sendAs(mine, "POST", QStringLiteral("/api/devices/register"),
                                                     Json{{"id", "device-other"}, {"name", "Other"}});
    EXPECT_EQ(registration.status, 403);
    EXPECT_TRUE(registration.body.contains("device revoked"));

    // Signing in again from the revoked device gets a new device id.
    const Json again = cloud.signIn(QStringLiteral("device-other"));
    EXPECT_NE(json::text(again, "device_id"), QStringLiteral("device-other"));
    EXPECT_FALSE(json::text(again, "device_id").isEmpty());
}

TEST(DevCloudHttpsTest, ServesTheSameStateOverHttpsToAClientThatTrustsItsAuthority)
{
    TempDir folder;
    const QString authority = folder.filePath(QStringLiteral("authority.pem"));
    // Port 0 leaves the choice of a free port to the system, so parallel runs don't collide; the
    // real port is read from httpsUrl. The cloud writes its authority certificate to the given
    // path, inside a folder that outlives the process object.
    DevCloudProcess cloud({QStringLiteral("--https-port"), QStringLiteral("0"), QStringLiteral("--tls-authority-out"), authority});
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    ASSERT_TRUE(cloud.httpsUrl().startsWith(QLatin1String("https://127.0.0.1:")));
    const QString token = json::text(cloud.signIn(), "token");
    // Creates the session that the HTTPS request below has to find, which shows that both ways in
    // lead to the same state.
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-tls"}}).status, 200);

    QFile pem(authority);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default authorities for this request, so the connection succeeds only if the
    // server's certificate leads back to the one in this file.
    tls.setCaCertificates(QSslCertificate::fromData(pem.readAll(), QSsl::Pem));
    QNetworkRequest request(QUrl(cloud.httpsUrl() + QStringLiteral("/api/sessions")));
    request.setSslConfiguration(tls);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(request);
    // The request runs on the event loop; get returns before anything has been answered.
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    // An answer that can't be parsed becomes a null value here.
    const Json sessions = json::parse(reply->readAll()).value_or(Json());
    // The body has been read by now, and deleteLater leaves the deletion to the event loop, as Qt
    // asks for replies.
    reply->deleteLater();
    ASSERT_EQ(sessions.value("sessions", Json::array()).size(), 1u);
    EXPECT_EQ(sessions["sessions"][0]["id"], "s-tls");
}

} // namespace

// Sign-in takes a few hundred bytes: a body announced far larger is refused
// on its head, before any of it is read, so it holds up no other request.
TEST_F(DevCloudAccountsTest, ASignInWithAHugeBodyIsRefusedFromItsHead)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(QUrl(cloud.url()).port()));
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // Announces 64 MiB but sends only the first bytes of the body and keeps the connection open. A
    // server that waited for the whole body would not answer, and the wait below would fail.
    socket.write("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 67108864\r\n\r\n{\"email\":\"");
    QByteArray answer;
    // The answer may arrive in pieces, so it is gathered until the status line is complete; the
    // rest isn't needed.
    ASSERT_TRUE(waitUntil([&] {
        answer += socket.readAll();
        return answer.contains("\r\n");
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
}
