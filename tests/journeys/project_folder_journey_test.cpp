// A project's folder as its user works in it: a turn of a project whose
// bound folder has gone fails and says why instead of running elsewhere,
// and the file panel of a cloud-development project lists, and makes
// folders in, the project's workspace.

#include "journey_fixture.h"

#include <QtCore/QDir>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>

namespace {

class ProjectFolderJourney : public JourneyTest {
protected:
    // The cloud's stored command of the turn.
    Json commandOfTurn(const QString &turnId)
    {
        for (const Json &command : cloudState().value("commands", Json::array())) {
            if (json::text(command, "turn_id") == turnId)
                return command;
        }
        return Json::object();
    }

    // The workspace entries the file panel lists, by their paths.
    static QStringList panelEntries()
    {
        QStringList paths;
        auto *list = qobject_cast<QListWidget *>(journey::visible(QStringLiteral("file_panel_list")));
        for (int row = 0; list && row < list->count(); ++row)
            paths << list->item(row)->data(Qt::AccessibleTextRole).toString();
        return paths;
    }
};

} // namespace

TEST_F(ProjectFolderJourney, ATurnOfAProjectWhoseFolderHasGoneFailsAndSaysWhy)
{
    folder.write(QStringLiteral("home/projects/molvek/README.md"), "Molvek\n");
    const QString sessionId = startInANewLocalProject(QStringLiteral("Molvek"), projectFolder());
    ASSERT_FALSE(sessionId.isEmpty());
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);

    // The folder is moved away behind the program's back.
    ASSERT_TRUE(QDir().rename(projectFolder(), projectFolder() + QStringLiteral("-moved")));
    journey::sendFromComposer(QStringLiteral("Read the README"));

    std::vector<Json> turns;
    ASSERT_TRUE(waitUntil([&] {
        turns = cloudTurnsOf(sessionId);
        return turns.size() == 1 && json::text(turns[0], "state") == QLatin1String("failed");
    }, journey::kWatchdog)) << cloudState().dump();
    // The cloud sent the turn with the session's binding, and the desktop
    // refused it for that folder instead of running it anywhere else.
    const Json command = commandOfTurn(json::text(turns[0], "turn_id"));
    const Json params = command.value("params", Json::object());
    EXPECT_EQ(json::text(params, "binding_type"), QStringLiteral("local_project")) << command.dump();
    EXPECT_EQ(json::text(params, "binding_project_path"), projectFolder()) << command.dump();
    // The technical account stays in the error detail; the reason the
    // screens explain comes with it, naming the folder.
    const QString technical = QStringLiteral("Bound project directory unavailable; refusing working-directory fallback");
    EXPECT_TRUE(json::text(turns[0], "error_detail").contains(technical)) << turns[0].dump();
    EXPECT_EQ(json::text(turns[0], "error_code"), QStringLiteral("project_folder_unavailable")) << turns[0].dump();
    EXPECT_EQ(json::text(turns[0].value("error_params", Json::object()), "path"), projectFolder()) << turns[0].dump();

    // The error line under the thread says why, plainly, in the interface's
    // language, and after a switch in the other one.
    const auto errorLine = [] {
        auto *line = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktop-thread-error")));
        return line ? line->text() : QString();
    };
    const std::optional<journey::Language> first = interfaceLanguage();
    ASSERT_TRUE(first.has_value());
    for (const journey::Language language : {*first, *first == journey::Language::english ? journey::Language::chinese
                                                                                           : journey::Language::english}) {
        if (language != interfaceLanguage()) {
            switchInterfaceLanguage(language);
            journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);
        }
        const QString expected =
            language == journey::Language::english
                ? QStringLiteral("This project's folder cannot be found (it may have been moved, renamed or deleted): ")
                      + projectFolder()
                : QStringLiteral("找不到此项目的文件夹（可能已被移动、重命名或删除）：") + projectFolder();
        EXPECT_TRUE(waitUntil([&] { return errorLine() == expected; }, journey::kWatchdog))
            << errorLine().toStdString();
        EXPECT_FALSE(errorLine().contains(technical));
        screenshot(language == journey::Language::english ? QStringLiteral("project_folder_gone_en")
                                                           : QStringLiteral("project_folder_gone_zh"));
    }
}

TEST_F(ProjectFolderJourney, TheFilePanelOfACloudProjectListsItsWorkspaceAndMakesFolders)
{
    const QString sessionId = startInANewCloudProject(QStringLiteral("Cloud files"));
    ASSERT_FALSE(sessionId.isEmpty());
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    ASSERT_NE(journey::waitFor(QStringLiteral("right_panel")), nullptr);

    journey::click(QStringLiteral("file_panel_new_folder"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("file_panel_name_dialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("file_panel_name_field"), QStringLiteral("drafts"));
    journey::click(QStringLiteral("file_panel_name_create"));

    const auto panelError = [] {
        auto *line = qobject_cast<QLabel *>(journey::visible(QStringLiteral("file_panel_error")));
        return line ? line->text() : QString();
    };
    EXPECT_TRUE(waitUntil([] { return panelEntries().contains(QStringLiteral("drafts")); }, journey::kWatchdog))
        << panelEntries().join(QLatin1Char('|')).toStdString() << " / error: " << panelError().toStdString();
    EXPECT_EQ(panelError(), QString());
    screenshot(QStringLiteral("cloud_project_new_folder"));
}
