#include "providers/chat/message_working_state.h"

#include "core/virtual_clock.h"
#include "l10n/tovira_localizations.h"
#include "providers/chat/message_list_state.h"

#include "support/fake_account_sync_coordinator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct FailedTurn {
    const char *code;
    Json parameters;
    const char *detail;
    // What the error line says, in Chinese and in English.
    const char *chinese;
    const char *english;
};

// A failed turn's line explains the reasons this program knows in the
// user's words, in either language, and keeps the host's technical detail
// out of it; any other failure shows the detail behind the program's own
// lead-in.
TEST(MessageWorkingState, AFailedTurnSaysWhyInTheUsersWordsOrShowsItsDetailBehindTheLeadIn)
{
    const FailedTurn cases[] = {
        {"project_folder_unavailable", Json{{"path", "/home/u/molvek"}}, "Bound project directory unavailable",
         "找不到此项目的文件夹（可能已被移动、重命名或删除）：/home/u/molvek",
         "This project's folder cannot be found (it may have been moved, renamed or deleted): /home/u/molvek"},
        {"codex_unavailable", Json::object(), "Tovira Codex runtime is unavailable",
         "这台电脑上无法运行 Codex：它没有安装，或无法启动。",
         "Codex cannot run on this computer: it is not installed, or it cannot be started."},
        {"agent_unavailable", Json{{"agent", "Claude Code"}}, "未找到 Node.js（需要 22 或更高版本）。",
         "这台电脑上无法运行此智能体（它没有安装，或无法启动）：Claude Code",
         "This agent cannot run on this computer (it is not installed, or it cannot be started): Claude Code"},
        {"model_unavailable", Json{{"model", "opus-9"}}, "Unable to select Claude model: opus-9",
         "智能体不接受所选的模型，请换一个模型再试：opus-9",
         "The agent does not take the chosen model; choose another model and try again: opus-9"},
        {"previous_turn_still_running", Json::object(), "Bad state: 上一模型任务未能停止，新消息未执行，请检查执行端状态。",
         "上一个任务未能停止，这条消息没有执行，请稍后再试。",
         "The previous task did not stop, so this message was not run. Please try again in a moment."},
        {"cloud_storage_full", Json::object(), "Cloud storage is over the active capacity.",
         "云端存储空间已满：请先删除一些文件，再添加新内容。",
         "The cloud storage is full: delete some files before adding new ones."},
        // Without a reason: the detail as the user reads it, without the
        // kind of failure in front, and an agent's or the cloud's known
        // words in the program's own.
        {"", Json::object(), "Bad state: Aborted", "消息已送达服务端，但执行失败: 任务已中止。",
         "The message reached the server, but running it failed: The task was stopped."},
        {"", Json::object(), "Exception: session not found", "消息已送达服务端，但执行失败: 找不到这个会话，它可能已被删除。",
         "The message reached the server, but running it failed: This session cannot be found; it may have been deleted."},
        // A reason this program does not know yet, and none at all.
        {"some_future_reason", Json::object(), "disk quota exceeded",
         "消息已送达服务端，但执行失败: disk quota exceeded",
         "The message reached the server, but running it failed: disk quota exceeded"},
        {"", Json::object(), "", "消息已送达服务端，但执行失败，请重试。",
         "The message reached the server, but running it failed. Please try again."},
    };
    for (const FailedTurn &failed : cases) {
        SCOPED_TRACE(failed.code);
        VirtualClock clock;
        FakeAccountSyncCoordinator sync{clock};
        MessageListState list;
        MessageWorkingState working(list, sync, QStringLiteral("s1"), {});
        working.applyRemoteAgentTurn(AgentTurnState::fromJson(
            Json{{"session_id", "s1"}, {"turn_id", "t1"}, {"state", "failed"}, {"state_seq", 3},
                 {"error_detail", failed.detail}, {"error_code", failed.code}, {"error_params", failed.parameters}}));
        const QString shown = working.turnErrorText();
        EXPECT_EQ(ToviraLocalizations::chinese().text(shown).toStdString(), failed.chinese);
        EXPECT_EQ(ToviraLocalizations::english().text(shown).toStdString(), failed.english);
    }
}

} // namespace
