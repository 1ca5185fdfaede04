/*
 * Turns a project's JSON into trimmed fields and derives from the execution type the texts that
 * say where the project runs. fromJson settles the type once, so an absent, null or blank one
 * becomes "none". The three label methods lower-case the stored type again and test it against the
 * same names, so a new type needs a branch in each of them or it reads as a free conversation.
 */
#include "models/conversation_project.h"

#include <nlohmann/json.hpp>

namespace {

QString projectText(const Json &json, std::string_view key)
{
    return json::textForm(json, key).trimmed();
}

// A number truncated; text parsed as a decimal integer; anything else 0.
qint64 projectCount(const Json &json, std::string_view key)
{
    const Json *value = json::member(json, key);
    if (!value)
        return 0;
    if (value->is_number())
        return json::asIntegerTruncating(*value).value_or(0);
    // The whole text must be an integer: " 12 " gives 12, while "12.5" makes toLongLong fail and
    // gives 0, although the number 12.5 is truncated to 12 above.
    bool ok = false;
    const qint64 parsed = json::textForm(json, key).trimmed().toLongLong(&ok);
    return ok ? parsed : 0;
}

} // namespace

ConversationProject ConversationProject::fromJson(const Json &json)
{
    ConversationProject project;
    // Anything but an object gives an untouched default project, with an empty id and the type
    // "none".
    if (!json.is_object())
        return project;
    project.id = projectText(json, "id");
    project.name = projectText(json, "name");
    const std::optional<QString> type = json::presentTextForm(json, "execution_type");
    project.executionType = type ? type->trimmed() : QStringLiteral("none");
    // The alias is replaced before the label methods see it, as none of them knows "local_device".
    if (project.executionType == QLatin1String("local_device"))
        project.executionType = QStringLiteral("device");
    if (project.executionType.isEmpty())
        project.executionType = QStringLiteral("none");
    project.bindingDeviceId = projectText(json, "binding_device_id");
    project.bindingDeviceName = projectText(json, "binding_device_name");
    project.bindingProjectId = projectText(json, "binding_project_id");
    project.bindingProjectName = projectText(json, "binding_project_name");
    project.bindingProjectPath = projectText(json, "binding_project_path");
    project.workspaceId = projectText(json, "workspace_id");
    project.sortOrder = projectCount(json, "sort_order");
    const Json *pinned = json::member(json, "pinned");
    // Pinned means the boolean true or the number 1; any other number, and text such as "true",
    // counts as not pinned.
    project.pinned = pinned
                     && ((pinned->is_boolean() && pinned->get<bool>())
                         || (pinned->is_number() && pinned->get<double>() == 1.0));
    project.archivedAt = projectText(json, "archived_at");
    project.createdAt = projectText(json, "created_at");
    project.updatedAt = projectText(json, "updated_at");
    project.sessionCount = projectCount(json, "session_count");
    project.unreadCount = projectCount(json, "unread_count");
    project.lastActive = projectText(json, "last_active");
    return project;
}

QString ConversationProject::executionLabel() const
{
    const QString type = executionType.toLower();
    // A blank detail switches to the text that can stand alone, so no label ends in a bare
    // separator: "设备 · " with "Mac" gives "设备 · Mac", with "  " it gives "本机设备".
    const auto labelled = [](const char *kind, const QString &detail, const char *alone) {
        const QString trimmed = detail.trimmed();
        return trimmed.isEmpty() ? QString::fromUtf8(alone) : QString::fromUtf8(kind) + trimmed;
    };
    if (type == QLatin1String("local_project"))
        return labelled("本机 · ", bindingProjectName, "本机项目");
    if (type == QLatin1String("cloud_project"))
        return labelled("云开发 · ", bindingProjectName, "云开发");
    if (type == QLatin1String("device"))
        return labelled("设备 · ", bindingDeviceName, "本机设备");
    return QStringLiteral("自由会话");
}

QString ConversationProject::executionKind() const
{
    const QString type = executionType.toLower();
    // Without a name the kind equals the whole text of executionLabel, and executionDetail is
    // empty; the two methods must change together.
    if (type == QLatin1String("local_project"))
        return bindingProjectName.trimmed().isEmpty() ? QStringLiteral("本机项目") : QStringLiteral("本机");
    if (type == QLatin1String("cloud_project"))
        return QStringLiteral("云开发");
    if (type == QLatin1String("device"))
        // "设备" alone is the settings' page of devices.
        return bindingDeviceName.trimmed().isEmpty() ? QStringLiteral("本机设备") : QStringLiteral("设备 / Device");
    return QStringLiteral("自由会话");
}

QString ConversationProject::executionDetail() const
{
    const QString type = executionType.toLower();
    if (type == QLatin1String("local_project") || type == QLatin1String("cloud_project"))
        return bindingProjectName.trimmed();
    if (type == QLatin1String("device"))
        return bindingDeviceName.trimmed();
    return {};
}
