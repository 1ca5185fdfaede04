/*
 * Builds a chat session value from JSON and derives from it what a session list needs: titles,
 * binding labels, read counters and sort order. Fields keep the text as received, so trimming,
 * fallbacks and date parsing happen in the accessors at each call. Most label accessors go through
 * normalizedBindingType, which itself falls back on the folder paths. Updates return a changed
 * copy through copyWith and leave the original as it was.
 */
#include "models/push_session.h"

#include "models/session_read_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

// Serves both as the last-resort title and as a marker: customTitle treats a stored title equal to
// it as no title at all.
const QString kUntitled = QStringLiteral("新会话");

qint64 integerField(const Json &json, std::string_view key)
{
    return json::integerLenient(json, key).value_or(0);
}

// The last non-blank piece of a path written with either slash.
QString pathBaseName(const QString &path)
{
    // Both slashes become one separator and pieces are searched from the end, so a trailing slash
    // does no harm: "/work/app/" splits into "", "work", "app", "" and gives "app". A path of
    // separators only has no usable piece and comes back in its converted form, so "/" gives "\".
    QString converted = path.trimmed();
    converted.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (converted.isEmpty())
        return {};
    const QStringList pieces = converted.split(QLatin1Char('\\'));
    for (auto it = pieces.crbegin(); it != pieces.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return *it;
    }
    return converted;
}

DateTime epoch()
{
    return DateTime::fromMicrosecondsSinceEpoch(0, false);
}

} // namespace

PushSession PushSession::fromJson(const Json &json)
{
    PushSession session;
    session.id = json::textForm(json, "id");
    session.name = json::textForm(json, "name");
    session.machineName = json::textForm(json, "machine_name");
    session.projectName = json::textForm(json, "project_name");
    session.projectId = json::textForm(json, "project_id");
    session.projectPath = json::textForm(json, "project_path");
    session.ideType = json::textForm(json, "ide_type");
    session.displayName = json::textForm(json, "display_name");
    session.description = json::textForm(json, "description");
    session.conversationProjectId = json::textForm(json, "conversation_project_id");
    session.conversationProjectName = json::textForm(json, "conversation_project_name");
    session.archivedAt = json::textForm(json, "archived_at");
    session.bindingType = json::textForm(json, "binding_type");
    session.bindingDeviceId = json::textForm(json, "binding_device_id");
    session.bindingDeviceName = json::textForm(json, "binding_device_name");
    session.bindingProjectId = json::textForm(json, "binding_project_id");
    session.bindingProjectName = json::textForm(json, "binding_project_name");
    session.bindingProjectPath = json::textForm(json, "binding_project_path");
    session.bindingUpdatedAt = json::textForm(json, "binding_updated_at");
    session.unreadCount = integerField(json, "unread_count");
    session.readThroughSeq = integerField(json, "read_through_seq");
    session.latestIncomingSeq = integerField(json, "latest_incoming_seq");

    // Anything but an object leaves agentTurn unset. It has to be filled before working is
    // computed below, which reads its flag.
    const Json *turn = json::member(json, "agent_turn");
    if (turn && turn->is_object())
        session.agentTurn = AgentTurnState::fromJson(*turn);
    // The typing hint wins; otherwise the turn's own flag decides.
    session.working = json::booleanOr(json, "typing_state", false) || (session.agentTurn && session.agentTurn->working);

    session.lastMessage = json::textForm(json, "last_message");
    session.lastMsgTime = json::textForm(json, "last_msg_time");
    session.createdAt = json::textForm(json, "created_at");
    session.lastActive = json::textForm(json, "last_active");
    return session;
}

PushSession PushSession::copyWith(const Changes &changes) const
{
    PushSession copy = *this;
    // A change that is set overwrites even with an empty string or 0; only an unset one keeps the
    // old value. markReadLocally relies on this to bring unreadCount down to 0.
    const auto apply = [](auto &field, const auto &change) {
        if (change)
            field = *change;
    };
    apply(copy.bindingDeviceId, changes.bindingDeviceId);
    apply(copy.bindingDeviceName, changes.bindingDeviceName);
    apply(copy.bindingProjectId, changes.bindingProjectId);
    apply(copy.bindingProjectName, changes.bindingProjectName);
    apply(copy.bindingProjectPath, changes.bindingProjectPath);
    apply(copy.bindingType, changes.bindingType);
    apply(copy.conversationProjectId, changes.conversationProjectId);
    apply(copy.conversationProjectName, changes.conversationProjectName);
    apply(copy.displayName, changes.displayName);
    apply(copy.lastActive, changes.lastActive);
    apply(copy.latestIncomingSeq, changes.latestIncomingSeq);
    apply(copy.projectId, changes.projectId);
    apply(copy.projectName, changes.projectName);
    apply(copy.projectPath, changes.projectPath);
    apply(copy.readThroughSeq, changes.readThroughSeq);
    apply(copy.unreadCount, changes.unreadCount);
    return copy;
}

PushSession PushSession::markReadLocally(std::optional<qint64> throughSeq) const
{
    // The read position never moves back: with readThroughSeq 8, a throughSeq of 5 keeps 8.
    // Without an argument, everything up to latestIncomingSeq counts as read. Designated
    // initializers must follow the declaration order of Changes.
    return copyWith({
        .readThroughSeq = std::max(readThroughSeq, throughSeq.value_or(latestIncomingSeq)),
        .unreadCount = 0,
    });
}

PushSession PushSession::applyReadState(const SessionReadState &readState) const
{
    // A state for another session, or one that is behind the local read position, is ignored
    // whole, its unread count included. An equal position is still applied, so the count can
    // change without the position moving.
    if (readState.sessionId != id || readState.readThroughSeq < readThroughSeq)
        return *this;
    // latestIncomingSeq takes the larger value, so a state that knows of fewer messages cannot
    // lower it.
    return copyWith({
        .latestIncomingSeq = std::max(latestIncomingSeq, readState.latestIncomingSeq),
        .readThroughSeq = readState.readThroughSeq,
        .unreadCount = readState.unreadCount,
    });
}

QString PushSession::boundFolderPath() const
{
    const QString bound = bindingProjectPath.trimmed();
    return bound.isEmpty() ? projectPath.trimmed() : bound;
}

bool PushSession::hasBoundFolder() const
{
    return !boundFolderPath().isEmpty();
}

// An explicit type wins, trimmed and in lower case, so " Device " gives "device". Without one, a
// session with any folder path counts as a local project. hasBoundFolder must not call back into
// this method, or the two would recurse.
QString PushSession::normalizedBindingType() const
{
    const QString type = bindingType.trimmed().toLower();
    if (!type.isEmpty())
        return type;
    return hasBoundFolder() ? QStringLiteral("local_project") : QStringLiteral("none");
}

// The text is not parsed as a date: any non-blank value means archived.
bool PushSession::isArchived() const
{
    return !archivedAt.trimmed().isEmpty();
}

QString PushSession::customTitle() const
{
    // The choice between the two names comes before the placeholder test, so a displayName equal
    // to the placeholder yields an empty title even when name holds something else.
    const QString chosen = (displayName.trimmed().isEmpty() ? name : displayName).trimmed();
    return chosen == kUntitled ? QString() : chosen;
}

QString PushSession::title() const
{
    // The first non-empty candidate wins: the chosen title, then the binding's label, then the raw
    // id.
    for (const QString &candidate : {customTitle(), chatHeaderLabel(), id}) {
        if (!candidate.isEmpty())
            return candidate;
    }
    return kUntitled;
}

// Like title, but never shows the id: a session with neither a custom title nor a header gets the
// placeholder.
QString PushSession::displayTitle() const
{
    const QString custom = customTitle();
    if (!custom.isEmpty())
        return custom;
    const QString header = chatHeaderLabel();
    return header.isEmpty() ? kUntitled : header;
}

// Emptiness below is tested on the stored values, untrimmed.
QString PushSession::boundFolderName() const
{
    if (!bindingProjectName.isEmpty())
        return bindingProjectName;
    if (!projectName.isEmpty())
        return projectName;
    return pathBaseName(bindingProjectPath.isEmpty() ? projectPath : bindingProjectPath);
}

QString PushSession::chatHeaderLabel() const
{
    const QString type = normalizedBindingType();
    if (type == QLatin1String("cloud_project"))
        return QStringLiteral("云开发");
    if (type == QLatin1String("local_project"))
        return boundFolderName();
    if (type == QLatin1String("device") || type == QLatin1String("local_device"))
        return (bindingDeviceName.isEmpty() ? machineName : bindingDeviceName).trimmed();
    return {};
}

// True for the fixed texts this code supplies itself, the placeholder and the cloud header, as an
// exact, untrimmed match.
bool PushSession::isProgramTitle(const QString &title)
{
    return title == kUntitled || title == QStringLiteral("云开发");
}

QString PushSession::bindingLabel() const
{
    const QString kind = bindingKind();
    const QString detail = bindingDetail();
    // The separator appears only when both halves exist. A local project in folder "app" gives "项目
    // · app", and one without a folder name gives just "项目".
    if (kind.isEmpty() || detail.isEmpty())
        return kind;
    return kind + QStringLiteral(" · ") + detail;
}

QString PushSession::bindingKind() const
{
    const QString type = normalizedBindingType();
    if (type == QLatin1String("device"))
        return QStringLiteral("电脑");
    if (type == QLatin1String("cloud_project"))
        return QStringLiteral("云开发");
    if (type == QLatin1String("local_project"))
        return QStringLiteral("项目");
    return {};
}

QString PushSession::bindingDetail() const
{
    const QString type = normalizedBindingType();
    if (type == QLatin1String("device"))
        return bindingDeviceName.isEmpty() ? machineName : bindingDeviceName;
    if (type == QLatin1String("cloud_project") || type == QLatin1String("local_project"))
        return boundFolderName();
    return {};
}

DateTime pushSessionActivityTime(const PushSession &session)
{
    // lastActive is used only when lastMsgTime is empty. A non-empty lastMsgTime that does not
    // parse gives the epoch, which puts the session after those with later times.
    const QString text = session.lastMsgTime.isEmpty() ? session.lastActive : session.lastMsgTime;
    const std::optional<DateTime> parsed = DateTime::parse(text);
    return parsed ? parsed->toLocal() : epoch();
}

QList<PushSession> sortPushSessions(QList<PushSession> sessions)
{
    // Parse each time once rather than on every comparison.
    QList<std::pair<DateTime, qsizetype>> keyed;
    keyed.reserve(sessions.size());
    for (qsizetype i = 0; i < sessions.size(); ++i)
        keyed.push_back({pushSessionActivityTime(sessions[i]), i});
    // Newest first. Stability keeps sessions with equal times, such as several at the epoch, in
    // their incoming order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first > b.first; });

    QList<PushSession> sorted;
    sorted.reserve(sessions.size());
    // Each index occurs once in keyed, so no session is moved from twice. The list is a by-value
    // parameter, which leaves the caller's own list intact.
    for (const auto &entry : keyed)
        sorted.push_back(std::move(sessions[entry.second]));
    return sorted;
}

DateTime newestPushSessionActivityTime(const QList<PushSession> &sessions)
{
    if (sessions.isEmpty())
        return epoch();
    // Starting from a real session rather than the epoch keeps the result right even if every time
    // lies before 1970.
    DateTime newest = pushSessionActivityTime(sessions.first());
    for (const PushSession &session : sessions)
        newest = std::max(newest, pushSessionActivityTime(session));
    return newest;
}
