/*
 * Runs DeviceRegistryService against a fake cloud and a preference store that the test can read,
 * fill or make fail. Services built by the fixture share that store, its snapshots and its clock,
 * so an id or cached list outlives the service that wrote it. The tests follow the device id from
 * creation or stored value into registration, then check how answers to registering, listing and
 * revoking become results or errors. Canned answers are set before the request that needs them,
 * and the recorded request shows what was sent. The last tests save device lists and read them
 * back without the cloud.
 */
#include "services/cloud/device_registry_service.h"

#include "core/json_object.h"
#include "models/account_device.h"
#include "platform/client_platform.h"
#include "services/account_sync/account_snapshot_store.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/sent_requests.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The tests write this preference directly to plant an id and read it to see what was stored, so
// it must match the key the service uses.
const QString kIdKey = QStringLiteral("account_device.id");
constexpr const char *kDeviceAccount = "ann@example.com";
// What the list and the revocation send.
const FakeHeaders kTokenAlone{{"Authorization", "Bearer tok"}};

// Tests reach the store, snapshots, clock and fake cloud as inherited members, and gtest builds a
// fresh fixture for each test, so no id leaks from one to the next.
class DeviceRegistryTest : public AccountStack, public ::testing::Test {
protected:
    // Returns a new service on each call, over the same store. The base URL ends in two extra
    // slashes on purpose: the registration test expects the path to start with a single one, so
    // the service has to drop them.
    DeviceRegistryService registry()
    {
        DeviceRegistryOptions options;
        options.clock = &clock;
        options.registrationBaseUrl = cloud.url() + QStringLiteral("//");
        return DeviceRegistryService(preferences, snapshots, options);
    }

    // Reads past the service, so a test can tell an id that was returned from one that was also
    // saved. The result is empty when nothing is stored.
    std::optional<QString> storedId() const { return preferences.string(kIdKey); }
};

TEST_F(DeviceRegistryTest, MakesOneIdOnFirstUseAndKeepsIt)
{
    DeviceRegistryService devices = registry();
    const QString id = devices.deviceId();

    // 7 + 13 + 1 + 22 characters: 16 random bytes in base64url without padding.
    static const QRegularExpression shape(QStringLiteral("^kelvra_(\\d{13})_[A-Za-z0-9_-]{22}$"));
    // Thirteen digits cover millisecond times from 2001 to 2286, so the test clock must stand in
    // that range for the pattern to match.
    const QRegularExpressionMatch match = shape.match(id);
    ASSERT_TRUE(match.hasMatch()) << id.toStdString();
    // An exact comparison works only because the service stamps the id from the injected clock,
    // which must not move between the two reads.
    EXPECT_EQ(match.captured(1).toLongLong(), clock.now().millisecondsSinceEpoch());
    EXPECT_EQ(storedId(), id);
    EXPECT_EQ(devices.deviceId(), id);
    // A second service, built without the test clock, still returns the first id. It comes from
    // the store and not from a member of the first service.
    EXPECT_EQ(DeviceRegistryService(preferences, snapshots).deviceId(), id);
}

// One stored id with the value deviceId() returns and the value left in the store. The last two
// differ when only surrounding spaces were removed.
struct StoredIdCase {
    const char *stored;
    const char *returned;
    const char *storedAfter;
};

// gtest finds this by argument type and prints it for a failing case. The quotes make leading and
// trailing spaces visible.
void PrintTo(const StoredIdCase &c, std::ostream *out)
{
    *out << '"' << c.stored << '"';
}

// WithParamInterface is used because the fixture already derives from ::testing::Test.
// TestWithParam would bring in a second Test base and make its members ambiguous.
class DeviceIdFromStore : public DeviceRegistryTest, public ::testing::WithParamInterface<StoredIdCase> {};

TEST_P(DeviceIdFromStore, TrimsAndRewritesTheOldPrefixOnly)
{
    const StoredIdCase &c = GetParam();
    ASSERT_TRUE(preferences.setString(kIdKey, QString::fromUtf8(c.stored)));
    EXPECT_EQ(registry().deviceId(), QString::fromUtf8(c.returned));
    EXPECT_EQ(storedId(), QString::fromUtf8(c.storedAfter));
}

// For the third case the spaces go first, then the old prefix is found at the start and replaced,
// and because the prefix changed, the result is written back.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceIdFromStore, ::testing::Values(
    StoredIdCase{"kelvra_1_abc", "kelvra_1_abc", "kelvra_1_abc"},
    StoredIdCase{"molvek_1700000000000_xyz", "kelvra_1700000000000_xyz", "kelvra_1700000000000_xyz"},
    StoredIdCase{"  molvek_2_q  ", "kelvra_2_q", "kelvra_2_q"},
    // A trimmed read is not a reason to write.
    StoredIdCase{"  kelvra_3_w ", "kelvra_3_w", "  kelvra_3_w "},
    // Only a leading old prefix is rewritten; the cloud's own ids stay.
    StoredIdCase{"dev_molvek_4", "dev_molvek_4", "dev_molvek_4"},
    StoredIdCase{"molvek_molvek_5", "kelvra_molvek_5", "kelvra_molvek_5"}));

// An id that exists only in memory would differ after a restart, so a refused write surfaces as
// StateError and no id is handed out.
TEST_F(DeviceRegistryTest, AnIdThatCannotBeStoredIsAnError)
{
    preferences.setFailWrites(true);
    DeviceRegistryService devices = registry();
    EXPECT_THROW(devices.deviceId(), StateError);
    EXPECT_FALSE(storedId());
}

TEST_F(DeviceRegistryTest, OverlappingFirstUsesShareOneId)
{
    cloud.on("POST", "/api/devices/register", FakeResponse::json(200, "{}"));
    DeviceRegistryService devices = registry();
    // Both tasks start before either is waited for, so the second can ask for an id while the
    // first is still under way. Waiting in between would only test reading a stored id.
    auto first = startTask(devices.registerCurrentDevice(QStringLiteral("t")));
    auto second = startTask(devices.registerCurrentDevice(QStringLiteral("t")));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);

    // The registrations are not merged: each sends its own request, and only the id is shared.
    ASSERT_EQ(cloud.requestCount(), 2);
    const QString sent = json::text(cloud.request(0).json(), "id");
    // Two empty ids would also compare equal, so this check gives the next one its meaning.
    EXPECT_FALSE(sent.isEmpty());
    EXPECT_EQ(json::text(cloud.request(1).json(), "id"), sent);
    EXPECT_EQ(storedId(), sent);
}

// A stored id, the id assigned by the cloud, the expected return value and the store afterwards.
// With nullopt in stored, the test starts from an empty store.
struct BindCase {
    const char *name;
    std::optional<QString> stored;
    QString assigned;
    bool changed;
    std::optional<QString> storedAfter;
};

void PrintTo(const BindCase &c, std::ostream *out)
{
    *out << c.name;
}

class BindAssignedId : public DeviceRegistryTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindAssignedId, StoresOnlyAUsableNewId)
{
    const BindCase &c = GetParam();
    if (c.stored) {
        ASSERT_TRUE(preferences.setString(kIdKey, *c.stored));
    }
    EXPECT_EQ(registry().bindAuthenticatedDeviceId(c.assigned), c.changed);
    EXPECT_EQ(storedId(), c.storedAfter);
}

// Ids are compared after trimming, so in "same" the padded stored text counts as equal and stays
// unwritten. The length limit is inclusive: 255 characters are stored, while 256 are refused and
// the old id stays.
INSTANTIATE_TEST_SUITE_P(Cases, BindAssignedId, ::testing::Values(
    BindCase{"new", QStringLiteral("kelvra_old"), QStringLiteral(" dev-1 "), true, QStringLiteral("dev-1")},
    BindCase{"nothing_stored", std::nullopt, QStringLiteral("dev-1"), true, QStringLiteral("dev-1")},
    BindCase{"same", QStringLiteral(" dev-1 "), QStringLiteral("dev-1"), false, QStringLiteral(" dev-1 ")},
    BindCase{"blank", QStringLiteral("kelvra_old"), QStringLiteral("   "), false, QStringLiteral("kelvra_old")},
    BindCase{"longest", QStringLiteral("kelvra_old"), QString(255, QLatin1Char('a')), true, QString(255, QLatin1Char('a'))},
    BindCase{"too_long", QStringLiteral("kelvra_old"), QString(256, QLatin1Char('a')), false, QStringLiteral("kelvra_old")}));

TEST_F(DeviceRegistryTest, RegistrationSendsTheDeviceWithTheToken)
{
    ASSERT_TRUE(preferences.setString(kIdKey, QStringLiteral("kelvra_1_x")));
    cloud.on("POST", "/api/devices/register", FakeResponse::json(201, "{}"));
    DeviceRegistryService devices = registry();
    waitForTask(devices.registerCurrentDevice(QStringLiteral("  tok  ")));

    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.path, "/api/devices/register");
    // Exactly these, in this order: the registry reads no distribution field.
    EXPECT_EQ(chosenHeaders(request), (FakeHeaders{{"Authorization", "Bearer tok"},
                                                   {"Content-Type", "application/json; charset=utf-8"}}));
    // The body is compared as text, so spacing and value types count as well as content. An unset
    // app version is sent as an empty string, not left out, and the fixed platform ties this test
    // to Linux.
    const Json expected = {{"id", "kelvra_1_x"},
                           {"name", DeviceRegistryService::deviceName().toStdString()},
                           {"platform", "linux"},
                           {"kind", "desktop"},
                           {"app_version", ""},
                           {"recover_revoked", false}};
    EXPECT_EQ(request.body, json::dump(expected));
}

TEST_F(DeviceRegistryTest, RegistrationWithoutATokenSendsNothing)
{
    DeviceRegistryService devices = registry();
    // No error is expected: a blank token makes the registration finish quietly, as for a
    // signed-out user.
    EXPECT_FALSE(waitForError(devices.registerCurrentDevice(QStringLiteral("  "))));
    EXPECT_EQ(cloud.requestCount(), 0);
    EXPECT_FALSE(storedId()) << "no id is made for a registration that is not sent";
}

struct RegisterFailureCase {
    const char *name;
    int status;
    const char *body;
    bool revoked;
};

void PrintTo(const RegisterFailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class RegistrationFailure : public DeviceRegistryTest, public ::testing::WithParamInterface<RegisterFailureCase> {};

// A revocation needs both status 403 and the revoked wording, which may stand in plain text as
// well as in JSON. The same wording on a 401 is an ordinary failure.
TEST_P(RegistrationFailure, OnlyA403SayingRevokedIsARevocation)
{
    const RegisterFailureCase &c = GetParam();
    cloud.on("POST", "/api/devices/register", FakeResponse::text(c.status, c.body, "application/json"));
    DeviceRegistryService devices = registry();
    // Handlers are tried in order, so the revocation type is caught ahead of the general AppError.
    // Each handler also checks the flag, so the wrong kind of error fails the case.
    try {
        waitForTask(devices.registerCurrentDevice(QStringLiteral("tok")));
        FAIL() << "no error";
    } catch (const DeviceRevokedException &error) {
        EXPECT_TRUE(c.revoked);
        EXPECT_EQ(error.message(), QStringLiteral("device_revoked"));
    } catch (const AppError &error) {
        EXPECT_FALSE(c.revoked);
        EXPECT_EQ(error.message(), QStringLiteral("register device failed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationFailure, ::testing::Values(
    RegisterFailureCase{"revoked", 403, R"({"error":"device revoked"})", true},
    RegisterFailureCase{"revoked_in_plain_text", 403, "this device revoked by owner", true},
    RegisterFailureCase{"other_403", 403, R"({"error":"forbidden"})", false},
    RegisterFailureCase{"revoked_text_on_401", 401, R"({"error":"device revoked"})", false},
    RegisterFailureCase{"server_error", 500, "", false}));

TEST_F(DeviceRegistryTest, ListsTheObjectsOfTheDeviceList)
{
    cloud.on("GET", "/api/devices", FakeResponse::json(200, R"({"devices":[
        {"id":"d1","name":"Laptop","platform":"windows","kind":"desktop","app_version":"1.2","created_at":"2026-01-01","last_seen":7},
        "junk",
        {"name":"no id"}]})"));
    DeviceRegistryService devices = registry();
    // The base URL carries a slash and a space, and the token is padded, to show that both are
    // cleaned before use.
    const QList<AccountDevice> list = waitForTask(devices.listDevices(cloud.url() + QStringLiteral("/ "), QStringLiteral(" tok ")));

    ASSERT_EQ(list.size(), 2);
    // The numeric last_seen 7 arrives as the text "7". The bare string "junk" in the answer is
    // skipped, while fields absent from an object read as empty text.
    EXPECT_EQ(list[0], (AccountDevice{"d1", "Laptop", "windows", "desktop", "1.2", "2026-01-01", "7"}));
    EXPECT_EQ(list[1], (AccountDevice{"", "no id", "", "", "", "", ""})) << "the live list keeps a device without id";
    EXPECT_EQ(chosenHeaders(cloud.lastRequest()), kTokenAlone);
}

struct ListFailureCase {
    const char *name;
    int status;
    const char *body;
    const char *message; // null: the list is empty
};

void PrintTo(const ListFailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class ListAnswer : public DeviceRegistryTest, public ::testing::WithParamInterface<ListFailureCase> {};

TEST_P(ListAnswer, RefusesWhatIsNotADeviceList)
{
    const ListFailureCase &c = GetParam();
    cloud.on("GET", "/api/devices", FakeResponse::text(c.status, c.body, "application/json"));
    DeviceRegistryService devices = registry();
    if (!c.message) {
        EXPECT_TRUE(waitForTask(devices.listDevices(cloud.url(), QStringLiteral("tok"))).isEmpty());
        return;
    }
    EXPECT_EQ(waitForError(devices.listDevices(cloud.url(), QStringLiteral("tok"))), QString::fromUtf8(c.message));
}

// A missing list counts as no devices, but a list of the wrong type is an error. The 401 case has
// a well-formed body, so the status alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(Cases, ListAnswer, ::testing::Values(
    ListFailureCase{"no_list", 200, "{}", nullptr},
    ListFailureCase{"list_not_an_array", 200, R"({"devices":{"id":"d1"}})", "load devices failed"},
    ListFailureCase{"not_an_object", 200, "[]", "load devices failed"},
    ListFailureCase{"refused", 401, R"({"devices":[]})", "load devices failed"},
    ListFailureCase{"not_json", 200, "<html>", "the device list is not JSON"}));

TEST_F(DeviceRegistryTest, RevokesOneDeviceById)
{
    cloud.on("DELETE", "/api/devices/*", FakeResponse::json(204, ""));
    DeviceRegistryService devices = registry();
    waitForTask(devices.revokeDevice(QStringLiteral("d1"), cloud.url(), QStringLiteral("tok")));
    EXPECT_EQ(cloud.lastRequest().method, "DELETE");
    EXPECT_EQ(cloud.lastRequest().path, "/api/devices/d1");
    EXPECT_EQ(chosenHeaders(cloud.lastRequest()), kTokenAlone);

    // An id from outside stays one path segment.
    cloud.on("DELETE", "/api/devices/*", FakeResponse::json(404, R"({"error":"not found"})"));
    // The slashes and the question mark are percent-encoded. Left raw, they could address another
    // path or start a query, and the DELETE would hit something other than the named device.
    EXPECT_EQ(waitForError(devices.revokeDevice(QStringLiteral("a/../b?c"), cloud.url(), QStringLiteral("tok"))),
              QStringLiteral("revoke device failed"));
    EXPECT_EQ(cloud.lastRequest().path, "/api/devices/a%2F..%2Fb%3Fc");
}

TEST_F(DeviceRegistryTest, CachedListRoundTripsWithoutDevicesLackingAnId)
{
    DeviceRegistryService devices = registry();
    // Before the first save the result is nullopt, which differs from an empty list.
    EXPECT_FALSE(waitForTask(devices.loadCachedDevices(QString::fromUtf8(kDeviceAccount))));

    const QList<AccountDevice> saved{AccountDevice{"d1", "Laptop", "windows", "desktop", "", "", ""},
                                     AccountDevice{"", "ghost", "", "", "", "", ""},
                                     AccountDevice{"d2", "Tower", "linux", "desktop", "2", "a", "b"}};
    waitForTask(devices.saveCachedDevices(QString::fromUtf8(kDeviceAccount), saved));

    // Opens the document under a padded, differently cased spelling of the account, so finding it
    // proves that both spellings lead to the same store.
    const auto document = waitForTask(devices.deviceStore(QStringLiteral(" ANN@example.com ")).load());
    ASSERT_TRUE(document);
    EXPECT_EQ(json::text(document->json(), "saved_at"), clock.nowUtc().toIso8601());
    // All three devices are written, the one without an id included. It is dropped on loading, so
    // the saved file and the loaded list differ in length.
    EXPECT_EQ(document->json()["devices"].size(), 3u);

    const auto loaded = waitForTask(devices.loadCachedDevices(QString::fromUtf8(kDeviceAccount)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (QList<AccountDevice>{saved[0], saved[2]}));
    EXPECT_FALSE(waitForTask(devices.loadCachedDevices(QString())));
}

TEST_F(DeviceRegistryTest, CachedListOfOddShapeReadsLeniently)
{
    DeviceRegistryService devices = registry();
    const AccountSnapshotStore store = devices.deviceStore(QString::fromUtf8(kDeviceAccount));
    waitForTask(store.save(JsonObject(jsonFixture(R"({"devices":[1,"x",{"id":"d1"},null]})"))));
    const auto loaded = waitForTask(devices.loadCachedDevices(QString::fromUtf8(kDeviceAccount)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (QList<AccountDevice>{AccountDevice{"d1", "", "", "", "", "", ""}}));

    waitForTask(store.save(JsonObject(jsonFixture(R"({"saved_at":"x"})"))));
    // A saved document without a device list loads as an empty list. nullopt would fail this
    // comparison, so the document still counts as found.
    EXPECT_EQ(waitForTask(devices.loadCachedDevices(QString::fromUtf8(kDeviceAccount))), QList<AccountDevice>{});
}

TEST(DeviceRegistryNames, NameAndPlatformAreNeverEmpty)
{
    EXPECT_FALSE(DeviceRegistryService::deviceName().isEmpty());
    EXPECT_EQ(DeviceRegistryService::deviceName(), DeviceRegistryService::deviceName().trimmed());
    EXPECT_STREQ(clientPlatformName(), "linux");
}

} // namespace
