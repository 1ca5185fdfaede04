/*
 * Checks how conversation projects are read from JSON, matched to sessions and built from older
 * sessions, and whether a session runs on this device or on the backend. Most checks are tables: a
 * row holds the input and the expected result, and one parameterized test body runs them all.
 * Small builders fill only the fields a case needs, and the tests share no changeable state, so
 * rows can be added or moved freely.
 */
#include "services/workspace/conversation_project_grouping.h"

#include "models/conversation_project.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The expected labels contain Chinese text, so the literals are decoded as UTF-8.
QString grpText(const char *text)
{
    return QString::fromUtf8(text);
}

struct ProjectFromJsonCase {
    const char *name;
    const char *json;
    // The fields the case is about, checked through this function.
    std::function<void(const ConversationProject &)> check;
};

class ConversationProjectFromJson : public ::testing::TestWithParam<ProjectFromJsonCase> {};

TEST_P(ConversationProjectFromJson, ReadsOddValuesLeniently)
{
    GetParam().check(ConversationProject::fromJson(Json::parse(GetParam().json)));
}

// The last argument turns the row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationProjectFromJson,
    ::testing::Values(
        ProjectFromJsonCase{"local_device_is_a_device",
                     R"({"execution_type":"local_device","binding_device_name":" Desk "})",
                     [](const ConversationProject &p) {
                         // The type is stored in its short form, and the label joins the type's
                         // caption and the trimmed device name.
                         EXPECT_EQ(p.executionType, grpText("device"));
                         EXPECT_EQ(p.executionLabel(), grpText("设备 · Desk"));
                     }},
        ProjectFromJsonCase{"absent_and_blank_types_are_none", R"({"execution_type":"  "})",
                     [](const ConversationProject &p) {
                         // A type of blanks only is treated like an absent one.
                         EXPECT_EQ(p.executionType, grpText("none"));
                         EXPECT_EQ(p.executionLabel(), grpText("自由会话"));
                         EXPECT_EQ(ConversationProject::fromJson(Json::object()).executionType, grpText("none"));
                     }},
        ProjectFromJsonCase{"unknown_type_stays", R"({"execution_type":"Cloud_Project","binding_project_name":"Api"})",
                     [](const ConversationProject &p) {
                         // The stored type keeps its capitals, yet the label still gets the cloud
                         // caption and the project name.
                         EXPECT_EQ(p.executionType, grpText("Cloud_Project"));
                         EXPECT_EQ(p.executionLabel(), grpText("云开发 · Api"));
                     }},
        ProjectFromJsonCase{"pinned_by_true_or_one_only", R"({"pinned":1})",
                     [](const ConversationProject &p) {
                         // Only the boolean true and the number 1 pin a project; the text "true"
                         // and the number 2 do not.
                         EXPECT_TRUE(p.pinned);
                         EXPECT_TRUE(ConversationProject::fromJson(Json::parse(R"({"pinned":true})")).pinned);
                         EXPECT_FALSE(ConversationProject::fromJson(Json::parse(R"({"pinned":"true"})")).pinned);
                         EXPECT_FALSE(ConversationProject::fromJson(Json::parse(R"({"pinned":2})")).pinned);
                     }},
        ProjectFromJsonCase{"counts_from_text_reals_and_junk",
                     R"({"sort_order":"12","session_count":3.9,"unread_count":"many"})",
                     [](const ConversationProject &p) {
                         // Digits in text are parsed, a real number loses its fraction, so 3.9
                         // gives 3, and text that is no number gives 0.
                         EXPECT_EQ(p.sortOrder, 12);
                         EXPECT_EQ(p.sessionCount, 3);
                         EXPECT_EQ(p.unreadCount, 0);
                     }},
        ProjectFromJsonCase{"numbers_as_text_and_trimmed", R"({"id":42,"name":"  Web  ","archived_at":"2025-01-01"})",
                     [](const ConversationProject &p) {
                         // A numeric id becomes text, so ids can be compared as strings whichever
                         // way they were sent.
                         EXPECT_EQ(p.id, grpText("42"));
                         EXPECT_EQ(p.name, grpText("Web"));
                         EXPECT_TRUE(p.isArchived());
                     }},
        ProjectFromJsonCase{"labels_without_names",
                     R"({"execution_type":"local_project","binding_project_path":" C:\\src\\app "})",
                     [](const ConversationProject &p) {
                         // Without a name the label is the bare caption, with no separator after
                         // it. The path is trimmed, and its doubled backslashes are JSON escapes
                         // for single ones.
                         EXPECT_EQ(p.executionLabel(), grpText("本机项目"));
                         EXPECT_EQ(p.folderPath(), grpText("C:\\src\\app"));
                         EXPECT_EQ(ConversationProject::fromJson(Json::parse(R"({"execution_type":"device"})"))
                                       .executionLabel(),
                                   grpText("本机设备"));
                     }},
        ProjectFromJsonCase{"not_an_object", R"([1,2])",
                     [](const ConversationProject &p) { EXPECT_EQ(p, ConversationProject{}); }}),
    [](const auto &info) { return std::string(info.param.name); });

// The path and binding name default to empty, which gives a project that can be matched by its
// label alone.
ConversationProject makeProject(const char *id, const char *name, const char *path = "", const char *bindingName = "")
{
    ConversationProject p;
    p.id = grpText(id);
    p.name = grpText(name);
    p.bindingProjectPath = grpText(path);
    p.bindingProjectName = grpText(bindingName);
    return p;
}

struct ProjectMatchCase {
    const char *name;
    PushSession session;
    const char *expected; // project id, "" for none
};

// The session carries a folder, so it is compared by path with projects that have one; the
// optional name serves to tempt the label match.
PushSession sessionBoundTo(const char *path, const char *projectName = "")
{
    PushSession s;
    s.id = QStringLiteral("s1");
    s.bindingProjectPath = grpText(path);
    s.projectName = grpText(projectName);
    return s;
}

// Leaves the folder unset, so only labels can decide.
PushSession sessionNamedBinding(const char *bindingName)
{
    PushSession s;
    s.id = QStringLiteral("s1");
    s.bindingProjectName = grpText(bindingName);
    return s;
}

class ProjectMatching : public ::testing::TestWithParam<ProjectMatchCase> {};

TEST_P(ProjectMatching, PathsDecideWhenBothHaveOneElseLabels)
{
    // The third project's name differs from its folder's, which lets a case tell a match by folder
    // name from one by project name.
    const QList<ConversationProject> projects{
        makeProject("web", "Web", "D:/Work/Web"),
        makeProject("app-name", "App"),
        makeProject("folder", "Other", "/home/u/Tools"),
        makeProject("api", "Api", "D:/Elsewhere/Api"),
    };
    const std::optional<ConversationProject> found = matchingConversationProjectForSession(projects, GetParam().session);
    // A null QString equals an empty one, so a row with "" passes exactly when no project is
    // found.
    EXPECT_EQ(found ? found->id : QString(), grpText(GetParam().expected));
}

// "d:\work\WEB\" and "D:/Work/Web" both reduce to d:/work/web and match. The session in C:\Api is
// refused although its name fits the api project, because both sides have a folder and the folders
// differ. With a name only, "APP" finds App regardless of case, and "tools" finds the project
// Other through the last part of its folder, /home/u/Tools.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectMatching,
    ::testing::Values(ProjectMatchCase{"separators_and_case", sessionBoundTo("d:\\work\\WEB\\"), "web"},
                      ProjectMatchCase{"same_named_folder_elsewhere", sessionBoundTo("C:\\Api", "Api"), ""},
                      ProjectMatchCase{"label_without_folder", sessionNamedBinding("APP"), "app-name"},
                      ProjectMatchCase{"folder_name_of_a_project", sessionNamedBinding("tools"), "folder"},
                      ProjectMatchCase{"no_trace", PushSession{}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct ExecutionRouteCase {
    const char *name;
    const char *type;
    const char *boundDevice;
    const char *ownDevice;
    SessionExecutionRoute route;
};

class ExecutionRoute : public ::testing::TestWithParam<ExecutionRouteCase> {};

// The type and both device ids go in as written in the row, so trimming and case are left to the
// function under test.
TEST_P(ExecutionRoute, IsLocalOnlyForABindingToThisDevice)
{
    PushSession session;
    session.bindingType = grpText(GetParam().type);
    session.bindingDeviceId = grpText(GetParam().boundDevice);
    EXPECT_EQ(resolveSessionExecutionRoute(grpText(GetParam().ownDevice), session), GetParam().route);
}

// Device, local_device and local_project are local when the trimmed ids agree, as with "d1" and "
// d1 ". Two empty ids are equal too, but must not count as this device. A cloud_project goes to
// the backend even when it names this device.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutionRoute,
    ::testing::Values(ExecutionRouteCase{"device", "device", "d1", " d1 ", SessionExecutionRoute::localDevice},
                      ExecutionRouteCase{"local_device", " Local_Device ", "d1", "d1", SessionExecutionRoute::localDevice},
                      ExecutionRouteCase{"local_project", "local_project", " d1", "d1", SessionExecutionRoute::localDevice},
                      ExecutionRouteCase{"cloud_project", "cloud_project", "d1", "d1", SessionExecutionRoute::backend},
                      ExecutionRouteCase{"another_device", "device", "d2", "d1", SessionExecutionRoute::backend},
                      ExecutionRouteCase{"no_device_of_our_own", "device", "", "", SessionExecutionRoute::backend},
                      ExecutionRouteCase{"unbound", "none", "d1", "d1", SessionExecutionRoute::backend}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConversationProjectIdentity, NeedsAProjectTraceAndAnId)
{
    // A device binding alone is no trace of a project, so the identity is empty although the
    // session has an id.
    PushSession deviceOnly;
    deviceOnly.id = QStringLiteral("s1");
    deviceOnly.bindingType = QStringLiteral("device");
    deviceOnly.bindingDeviceId = QStringLiteral("d1");
    EXPECT_EQ(conversationProjectIdentityForSession(deviceOnly), QString());

    PushSession traced = deviceOnly;
    traced.bindingProjectId = QStringLiteral("p");
    // The identity is built from the session's id, not from the project id "p", which only serves
    // as the trace.
    EXPECT_EQ(conversationProjectIdentityForSession(traced), grpText("session:s1"));
    // An id of blanks counts as none, even with a project trace present.
    traced.id = QStringLiteral(" ");
    EXPECT_EQ(conversationProjectIdentityForSession(traced), QString());
}

TEST(ConversationProjectFromLegacySession, TakesTheSessionsNameAndBinding)
{
    // The builder sets a folder but no binding type; the project made from it still comes out as
    // local_project.
    PushSession session = sessionBoundTo("/src/tool");
    session.name = QStringLiteral("新会话");
    session.createdAt = QStringLiteral("2025-01-01T00:00:00Z");
    session.bindingDeviceId = QStringLiteral("d1");
    // The id is the synthetic prefix followed by the session's identity, here "session:s1", and
    // the prefix is what marks the project as synthetic.
    const QString id = grpText(kSyntheticConversationProjectPrefix) + QStringLiteral("session:s1");
    const ConversationProject made = conversationProjectFromLegacySession(id, session);
    EXPECT_TRUE(isSyntheticConversationProject(made.id));
    EXPECT_FALSE(isSyntheticConversationProject(QStringLiteral("p1")));
    // Compared with the naming function rather than a fixed text, so the two cannot drift apart;
    // the naming rule itself is checked below.
    EXPECT_EQ(made.name, conversationProjectDisplayNameForSession(session));
    EXPECT_EQ(made.executionType, grpText("local_project"));
    EXPECT_EQ(made.bindingProjectPath, grpText("/src/tool"));
    EXPECT_EQ(made.bindingDeviceId, grpText("d1"));
    EXPECT_EQ(made.createdAt, session.createdAt);
    EXPECT_EQ(made.sortOrder, 0);

    // The display name: custom title, folder name, name, fallback.
    PushSession bare;
    EXPECT_EQ(conversationProjectDisplayNameForSession(bare), grpText("未命名项目"));
    // The blank display name is skipped rather than shown, and with no folder set the trimmed name
    // is next in line.
    bare.name = QStringLiteral(" plain ");
    bare.displayName = QStringLiteral(" ");
    EXPECT_EQ(conversationProjectDisplayNameForSession(bare), grpText("plain"));
}

TEST(NormalizedProjectPath, KeepsALoneSlashAndDropsTrailingOnes)
{
    // Outer blanks go, backslashes become slashes, the trailing slash is dropped and the rest is
    // lower-cased, so differently written paths to one folder compare equal.
    EXPECT_EQ(normalizedProjectPath(grpText(" C:\\Src\\ ")), grpText("c:/src"));
    // A drive root loses its slash like any other path and ends as "c:".
    EXPECT_EQ(normalizedProjectPath(grpText("C:\\")), grpText("c:"));
    // Dropping every slash here would leave an empty text, which could not be told from having no
    // path, so one slash is kept.
    EXPECT_EQ(normalizedProjectPath(grpText("///")), grpText("/"));
    // Labels are only shown to be trimmed and lower-cased, which is what lets "APP" match App.
    EXPECT_EQ(normalizedProjectLabel(grpText(" App ")), grpText("app"));
}

} // namespace
