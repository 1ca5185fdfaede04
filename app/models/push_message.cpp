/*
 * Turns the loosely filled JSON of a message into a PushMessage, answers questions about it and
 * writes it back. fromJson indexes the members once, then fills the fields in an order that
 * matters: content feeds the caption, both feed the command name, and these decide the event type
 * and then the render target. Its last step checks the content hash; tryFromJson turns a failure
 * into an empty result. The identity functions at the end work on the finished fields and give
 * equal keys to messages that share, for example, a stream item, a client id or a file.
 */
#include "models/push_message.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "core/text.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <array>
#include <tuple>
#include <utility>

namespace {

// Both directions of the name conversion walk this table; a status missing from it would be
// written as "none".
constexpr std::array<std::pair<SendStatus, const char *>, 4> kSendStatusNames{{
    {SendStatus::none, "none"},
    {SendStatus::sending, "sending"},
    {SendStatus::sent, "sent"},
    {SendStatus::failed, "failed"},
}};

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The expected type is inserted as given, so callers supply the article: "chunk_index" with "an
// integer" gives: push message "chunk_index" is not an integer.
[[noreturn]] void wrongType(std::string_view key, const char *expected)
{
    throw FormatError(QStringLiteral("push message \"%1\" is not %2").arg(keyText(key), QLatin1String(expected)));
}

// The type and routing values nearly every message carries: shared static
// texts instead of a fresh decode for each message of a stream.
QString commonOrDecodedText(const std::string &utf8)
{
    static const std::array<std::pair<std::string_view, QString>, 10> common{{
        {"text", QStringLiteral("text")},
        {"stream", QStringLiteral("stream")},
        {"chat", QStringLiteral("chat")},
        {"pc", QStringLiteral("pc")},
        {"mobile", QStringLiteral("mobile")},
        {"hidden", QStringLiteral("hidden")},
        {"activity", QStringLiteral("activity")},
        {"status", QStringLiteral("status")},
        {"command", QStringLiteral("command")},
        {"pending", QStringLiteral("pending")},
    }};
    for (const auto &[wire, text] : common) {
        if (utf8 == wire)
            return text;
    }
    return utf8Text(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

// The members a message is read from, found in one pass over the object:
// reading them one search at a time walked the object a few dozen times.
class MessageMembers {
    // The position of a key is its slot in m_values, so the order is free. A new key must raise
    // the array's count and fit the two limits kLongestKey and kMostOfOneLength below.
    static constexpr std::array<std::string_view, 33> kKeys{
        "msg_type", "stream_id", "opencode_message_id", "id", "delta", "content", "sender", "caption", "command_name",
        "event_type", "render_target", "file_id", "file_name", "metadata", "image_v2", "session_id",
        "conversation_id", "has_image", "chunk_index", "is_final", "status", "created_at", "mime", "file_size",
        "byte_size", "sha256", "download_url", "send_status", "client_message_id", "opencode_session_id", "part_id",
        "stage", "server_seq",
    };

public:
    // A key the reader knows, with its place in the table found while
    // compiling: a key missing from the table does not compile.
    class Key {
    public:
        // The literal's array includes the closing zero, hence N - 1: "id" has N = 3 and a name of
        // 2 characters.
        template<std::size_t N>
        consteval Key(const char (&name)[N]) // NOLINT(google-explicit-constructor): written as a literal
            : m_name(name, N - 1)
            , m_index(indexOf(m_name))
        {
            // A throw cannot be part of a constant expression, so reaching it stops the build; it
            // never runs in the program.
            if (m_index < 0)
                throw "not a key of a push message";
        }
        std::string_view name() const { return m_name; }
        std::size_t index() const { return std::size_t(m_index); }

    private:
        std::string_view m_name;
        int m_index;
    };

    // Keeps pointers into the given object instead of copies, so the object must outlive this
    // index and stay unchanged. Members with unknown names are skipped.
    explicit MessageMembers(const Json &object)
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const int index = indexOf(it.key());
            // The first member of a name counts, as a search would find it.
            if (index >= 0 && !m_values[std::size_t(index)])
                m_values[std::size_t(index)] = &it.value();
        }
    }

    // The member, or null when the key is absent.
    const Json *get(Key key) const { return m_values[key.index()]; }

private:
    // The length of "opencode_message_id" and "opencode_session_id", the longest keys of the
    // table.
    static constexpr std::size_t kLongestKey = 19;
    // Reached by the length 9: stream_id, file_name, has_image, file_size and byte_size. The row
    // type adds one more slot for the closing -1.
    static constexpr std::size_t kMostOfOneLength = 5;
    // For each key length, the indexes of the keys of that length; -1 ends.
    using ByLength = std::array<std::array<int, kMostOfOneLength + 1>, kLongestKey + 1>;
    // Built while compiling. A key longer than kLongestKey would index past the last row, which a
    // constant expression does not allow, so the build stops instead of the program misreading
    // memory.
    static constexpr ByLength kByLength = [] {
        ByLength table{};
        for (auto &indexes : table)
            indexes.fill(-1);
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto &indexes = table[kKeys[i].size()];
            std::size_t slot = 0;
            while (indexes[slot] >= 0)
                ++slot;
            indexes[slot] = int(i);
        }
        return table;
    }();

    static constexpr int indexOf(std::string_view key)
    {
        // Guards the row access below, since member names come from the input and may have any
        // length; it also makes front() valid.
        if (key.empty() || key.size() > kLongestKey)
            return -1;
        // Only keys of the same length are compared. For "id" row 2 holds index 3 and then -1, so
        // one comparison finds it; an unknown "ix" fails that comparison and stops at the -1.
        for (const int index : kByLength[key.size()]) {
            if (index < 0)
                return -1;
            const std::string_view candidate = kKeys[std::size_t(index)];
            if (candidate.front() == key.front() && candidate == key)
                return index;
        }
        return -1;
    }

    // Null stands for an absent key. A member that is present but holds JSON null has a pointer
    // here, so readers must test for both.
    std::array<const Json *, kKeys.size()> m_values{};
};

using MessageKey = MessageMembers::Key;

// Null counts as absent; any other type than text is an error.
std::optional<QString> textAt(const MessageMembers &json, MessageKey key)
{
    const Json *value = json.get(key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        wrongType(key.name(), "text");
    return commonOrDecodedText(value->get_ref<const std::string &>());
}

// Absent and null become empty text, while another type still raises. Surrounding blanks are kept,
// which matters for delta and content, where a chunk may begin or end with a space.
QString rawText(const MessageMembers &json, MessageKey key)
{
    return textAt(json, key).value_or(QString());
}

QString normalizeText(const MessageMembers &json, MessageKey key)
{
    return rawText(json, key).trimmed();
}

// Metadata values are any JSON: text is taken as it is, other values as
// their JSON text; null counts as absent.
std::optional<QString> metadataText(const Json *value)
{
    return value ? json::asTextForm(*value) : std::nullopt;
}

QString metadataTrimmedText(const JsonObject &metadata, std::string_view key)
{
    return metadataText(metadata.value(key)).value_or(QString()).trimmed();
}

const QString &paperClipMark()
{
    static const QString mark = QStringLiteral("📎 ");
    return mark;
}

// A given caption wins. Otherwise the text must look like a file echo, with the clip mark in front
// and the file line second: "📎 Report\n文件: a.pdf (2 KB)" gives "Report", and a text without such a
// second line gives no caption.
QString deriveFileCaption(const QString &caption, const QString &content)
{
    const QString explicitCaption = caption.trimmed();
    if (!explicitCaption.isEmpty())
        return explicitCaption;
    // Looked at as a view first: nearly every message is no file echo.
    if (!QStringView(content).trimmed().startsWith(paperClipMark()))
        return {};
    const QString text = content.trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() < 2 || !lines.at(1).trimmed().startsWith(QStringLiteral("文件: ")))
        return {};
    QString firstLine = lines.at(0).trimmed();
    const qsizetype mark = firstLine.indexOf(paperClipMark());
    if (mark >= 0)
        firstLine.remove(mark, paperClipMark().size());
    return firstLine.trimmed();
}

// Recovers a command from the text of a mobile message that names none. Button labels map to fixed
// commands, "📲 reboot" gives "reboot", and texts starting with "ws_" as well as the two plain
// names below stand for themselves; all else is no command. The labels are compared whole, so the
// caller passes trimmed text.
QString deriveLegacyCommandName(const QString &sender, QStringView displayText)
{
    if (sender != QLatin1String("mobile"))
        return {};
    // The labels of the old mobile client's buttons, compared with their marks.
    static const std::array<std::pair<QString, QString>, 4> legacyCommands{{
        {QStringLiteral("📸 截图"), QStringLiteral("capture_screen")},
        {QStringLiteral("▶️ 继续优化"), QStringLiteral("continue_optimization")},
        {QStringLiteral("⏹️ 停止优化"), QStringLiteral("stop_optimization")},
        {QStringLiteral("📊 获取状态"), QStringLiteral("get_status")},
    }};
    for (const auto &[label, command] : legacyCommands) {
        if (displayText == label)
            return command;
    }
    static const QString phoneMark = QStringLiteral("📲 ");
    if (displayText.startsWith(phoneMark))
        return displayText.mid(phoneMark.size()).trimmed().toString();
    if (displayText.startsWith(QLatin1String("ws_")))
        return displayText.toString();
    if (displayText == QLatin1String("reply") || displayText == QLatin1String("file_uploaded"))
        return displayText.toString();
    return {};
}

// Recognises failure notices by their wording, and only from the sender "pc". The last form needs
// both its opening and the later " 失败:", so a text that merely starts with "❌ 执行 " is not taken
// for one.
bool looksLikeLegacyUnsupportedCommandWarning(const QString &sender, QStringView displayText)
{
    if (sender != QLatin1String("pc"))
        return false;
    return displayText.startsWith(QStringLiteral("⚠️ 暂不支持的命令:"))
        || displayText.startsWith(QStringLiteral("暂不支持的命令:"))
        || (displayText.startsWith(QStringLiteral("❌ 执行 ")) && displayText.contains(QStringLiteral(" 失败:")));
}

// A "reply" carries a command name but is ordinary conversation, so by itself it does not move a
// message from "chat" to "command" or "activity".
bool isActiveCommand(const QString &commandName)
{
    return !commandName.isEmpty() && commandName != QLatin1String("reply");
}

bool isTypingType(const QString &msgType)
{
    return msgType == QLatin1String("typing") || msgType == QLatin1String("stop_typing");
}

QString normalizeEventType(const QString &explicitEventType, const QString &msgType, bool legacyWarning,
                           const QString &commandName)
{
    // The first match wins: a given type, then typing, status, command and finally chat. A
    // "status" message that also names a command is therefore a status event.
    if (!explicitEventType.isEmpty())
        return explicitEventType;
    if (isTypingType(msgType))
        return QStringLiteral("typing");
    if (msgType == QLatin1String("status") || legacyWarning)
        return QStringLiteral("status");
    if (isActiveCommand(commandName))
        return QStringLiteral("command");
    return QStringLiteral("chat");
}

QString normalizeRenderTarget(const QString &explicitRenderTarget, const QString &msgType, const QString &eventType,
                              bool legacyWarning, const QString &commandName, QStringView displayText)
{
    // Workspace listings and the agent's own bookkeeping items are never shown,
    // whatever target the sender asked for.
    if (commandName == QLatin1String("workspace_list") || commandName == QLatin1String("workspace_create_file")
        || commandName == QLatin1String("workspace_create_folder"))
        return QStringLiteral("hidden");
    // For these two commands the display text names the item. The four names below are matched
    // with their case; other items go on to the sender's target or, without one, to "activity".
    if (commandName == QLatin1String("codex.tool_started") || commandName == QLatin1String("codex.tool_completed")) {
        const QStringView item = displayText.trimmed();
        if (item == QLatin1String("userMessage") || item == QLatin1String("agentMessage")
            || item == QLatin1String("hookPrompt") || item == QLatin1String("sleep"))
            return QStringLiteral("hidden");
    }
    if (!explicitRenderTarget.isEmpty())
        return explicitRenderTarget;
    // Tested before typing, so a message with an active command goes to "activity" even if its
    // type is "typing".
    if (legacyWarning || isActiveCommand(commandName))
        return QStringLiteral("activity");
    if (isTypingType(msgType) || eventType == QLatin1String("typing"))
        return QStringLiteral("hidden");
    // Reached by messages without an active command, so "command" can only come from an event type
    // the sender gave.
    if (eventType == QLatin1String("status") || eventType == QLatin1String("command")
        || eventType == QLatin1String("command_result") || eventType == QLatin1String("system")
        || eventType == QLatin1String("telemetry"))
        return QStringLiteral("activity");
    return QStringLiteral("chat");
}

QString fileNameFromContent(const QString &content)
{
    // The lazy group ends at the first " (" after the label: "文件: a.pdf (2 KB)" gives "a.pdf".
    // Without a match the name stays empty.
    static const QRegularExpression pattern(QStringLiteral("文件: (.+?) \\("));
    const QRegularExpressionMatch match = pattern.match(content);
    return match.hasMatch() ? match.captured(1) : QString();
}

// An integer; else the decimal text of file_size, then of byte_size.
qint64 readFileSize(const MessageMembers &json)
{
    const Json *fileSize = json.get("file_size");
    const Json *byteSize = json.get("byte_size");
    // Integers in either member are tried before text in either one: a file_size of "10" beside a
    // byte_size of 12 gives 12, and "10" counts only when byte_size holds no integer.
    if (fileSize) {
        if (auto size = json::asInteger(*fileSize))
            return *size;
    }
    if (byteSize) {
        if (auto size = json::asInteger(*byteSize))
            return *size;
    }
    for (const Json *value : {fileSize, byteSize}) {
        if (value) {
            if (auto size = json::asIntegerLenient(*value))
                return *size;
        }
    }
    return 0;
}

QString fileExtension(const QString &fileName)
{
    // Only the last dot counts: "a.tar.GZ" gives "gz". A name without a dot, or ending in one, has
    // no extension.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == fileName.size() - 1)
        return {};
    return fileName.mid(dot + 1).toLower();
}

} // namespace

QString sendStatusName(SendStatus status)
{
    for (const auto &[value, name] : kSendStatusNames) {
        if (value == status)
            return QLatin1String(name);
    }
    return QStringLiteral("none");
}

SendStatus sendStatusFromJson(const Json &value)
{
    // Unlike the fields read through textAt, an unrecognised value is no error here and simply
    // means that no send status is known.
    const QString name = json::asString(value).value_or(QString()).trimmed();
    for (const auto &[status, statusName] : kSendStatusNames) {
        if (name == QLatin1String(statusName))
            return status;
    }
    return SendStatus::none;
}

PushMessage PushMessage::fromJson(const Json &json)
{
    return fromJson(json, Clock::system());
}

PushMessage PushMessage::fromJson(const Json &object, const Clock &clock)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("push message is not a JSON object"));

    const MessageMembers json(object);
    PushMessage message;

    message.msgType = normalizeText(json, "msg_type");
    if (message.msgType.isEmpty())
        message.msgType = QStringLiteral("text");

    message.streamId = normalizeText(json, "stream_id");
    message.opencodeMessageId = normalizeText(json, "opencode_message_id");
    message.id = normalizeText(json, "id");
    // A message without its own id borrows the stream's, then the opencode message's, which is why
    // both are read first. With none of the three the id stays empty.
    if (message.id.isEmpty())
        message.id = message.streamId;
    if (message.id.isEmpty())
        message.id = message.opencodeMessageId;

    message.delta = rawText(json, "delta");
    message.content = rawText(json, "content");
    // A chunk that brings only a delta shows it as content. The assignment shares the text's
    // buffer, which toJson detects to convert it only once.
    if (message.content.isEmpty())
        message.content = message.delta;

    message.sender = normalizeText(json, "sender");
    if (message.sender.isEmpty())
        message.sender = QStringLiteral("pc");

    // Needs the content after its fallback to delta, since the caption may be derived from it.
    message.caption = deriveFileCaption(normalizeText(json, "caption"), message.content);

    // A view into caption or content, so neither may be changed while it is still used below. It
    // picks the same text as displayText() without copying it.
    const QStringView displayText = QStringView(message.caption.isEmpty() ? message.content : message.caption).trimmed();

    message.commandName = normalizeText(json, "command_name");
    // Deriving needs the settled sender and display text; a name given by the sender is never
    // replaced.
    if (message.commandName.isEmpty())
        message.commandName = deriveLegacyCommandName(message.sender, displayText);

    const bool legacyWarning = looksLikeLegacyUnsupportedCommandWarning(message.sender, displayText);
    message.eventType =
        normalizeEventType(normalizeText(json, "event_type"), message.msgType, legacyWarning, message.commandName);
    // Comes after the event type, which is one of its inputs. The given target is passed along
    // rather than used directly, because some commands stay hidden whatever it says.
    message.renderTarget = normalizeRenderTarget(normalizeText(json, "render_target"), message.msgType,
                                                 message.eventType, legacyWarning, message.commandName, displayText);

    message.fileId = rawText(json, "file_id");
    message.fileName = rawText(json, "file_name");
    if (message.msgType == QLatin1String("file")) {
        // isFile() requires a file id, so the message id stands in for a missing one; without it
        // such a message would not be treated as a file.
        if (message.fileId.isEmpty())
            message.fileId = message.id;
        if (message.fileName.isEmpty())
            message.fileName = fileNameFromContent(message.content);
    }

    if (const Json *metadata = json.get("metadata"))
        message.metadata = JsonObject(*metadata);
    // Must follow the metadata assignment, which would otherwise discard it. imageV2() looks for
    // the image only inside metadata, so a top-level one has to be placed there; a value that is
    // no object is ignored.
    if (const Json *imageV2 = json.get("image_v2"); imageV2 && imageV2->is_object())
        message.metadata.set("image_v2", *imageV2);

    message.sessionId = rawText(json, "session_id");
    message.conversationId = rawText(json, "conversation_id");
    const Json *hasImage = json.get("has_image");
    // Any value but the boolean true reads as false without an error, unlike is_final below, where
    // a wrong type rejects the message.
    message.hasImage = hasImage && hasImage->is_boolean() && hasImage->get<bool>();

    // Absent and null keep the field's default; a present value that is no integer rejects the
    // message.
    if (const Json *chunkIndex = json.get("chunk_index"); chunkIndex && !chunkIndex->is_null()) {
        const auto index = json::asInteger(*chunkIndex);
        if (!index)
            wrongType("chunk_index", "an integer");
        message.chunkIndex = *index;
    }
    if (const Json *isFinal = json.get("is_final"); isFinal && !isFinal->is_null()) {
        if (!isFinal->is_boolean())
            wrongType("is_final", "a boolean");
        message.isFinal = isFinal->get<bool>();
    }
    // Only an absent or null status becomes "pending"; an empty text is kept as it is.
    message.status = textAt(json, "status").value_or(QStringLiteral("pending"));

    const std::optional<QString> createdAt = textAt(json, "created_at");
    // A missing or unreadable time does not reject the message: it takes the current time of the
    // given clock. A text of another JSON type still raises in textAt.
    std::optional<DateTime> created = createdAt ? DateTime::parse(*createdAt) : std::nullopt;
    message.createdAt = created ? *created : clock.now();

    message.mime = normalizeText(json, "mime");
    message.fileSize = readFileSize(json);
    message.sha256 = normalizeText(json, "sha256");
    message.downloadUrl = rawText(json, "download_url");
    if (const Json *sendStatus = json.get("send_status"))
        message.sendStatus = sendStatusFromJson(*sendStatus);
    message.clientMessageId = rawText(json, "client_message_id");
    message.opencodeSessionId = normalizeText(json, "opencode_session_id");
    message.partId = normalizeText(json, "part_id");
    message.stage = normalizeText(json, "stage");
    const Json *serverSeq = json.get("server_seq");
    // Absent or unreadable gives 0, which toJson treats as having no sequence number and leaves
    // out.
    message.serverSeq = (serverSeq ? json::asIntegerLenient(*serverSeq) : std::nullopt).value_or(0);

    // Stays last because the check reads metadata, isFinal, msgType and the content after its
    // fallback; run earlier, it would judge unfilled fields.
    if (!message.hasValidFinalContentHash())
        throw FormatError(QStringLiteral("final message content hash mismatch"));
    return message;
}

std::optional<PushMessage> PushMessage::tryFromJson(const Json &json, QString *error)
{
    return tryFromJson(json, Clock::system(), error);
}

std::optional<PushMessage> PushMessage::tryFromJson(const Json &json, const Clock &clock, QString *error)
{
    // Covers the application's own errors and those of the JSON library; other exceptions, such as
    // a failed allocation, pass through. The error text may be null and is written only on
    // failure.
    try {
        return fromJson(json, clock);
    } catch (const AppError &failure) {
        if (error)
            *error = failure.message();
    } catch (const Json::exception &failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
    }
    return std::nullopt;
}

Json PushMessage::toJson() const
{
    Json json = Json::object();
    // Every key is written once, so members are appended without the
    // look-up of operator[]; the room is made first because growing the list
    // copies every member (its keys are const and cannot be moved).
    Json::object_t &members = json.get_ref<Json::object_t &>();
    // 18 members are always written and 13 depend on their value, 31 in all; a new member must
    // raise the number, or the list may grow and copy.
    members.reserve(31); // room for every member below
    const auto add = [&members]<std::size_t N>(const char(&key)[N], Json value) {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                             std::forward_as_tuple(std::move(value)));
    };
    add("id", json::fromString(id));
    add("session_id", json::fromString(sessionId));
    add("conversation_id", json::fromString(conversationId));
    Json contentText = json::fromString(content);
    // A stream chunk's content is its delta, the same shared text: converted
    // once, written twice.
    Json deltaText;
    // Sharing is only a shortcut: two equal texts in separate buffers are converted twice and give
    // the same JSON.
    if (!delta.isEmpty())
        deltaText = delta.isSharedWith(content) ? contentText : json::fromString(delta);
    // Moves contentText away, so the delta must have taken its copy before this line.
    add("content", std::move(contentText));
    add("msg_type", json::fromString(msgType));
    add("event_type", json::fromString(eventType));
    add("render_target", json::fromString(renderTarget));
    add("command_name", json::fromString(commandName));
    add("has_image", hasImage);
    add("sender", json::fromString(sender));
    add("chunk_index", chunkIndex);
    add("is_final", isFinal);
    add("status", json::fromString(status));
    add("created_at", json::fromString(createdAt.toIso8601()));
    add("file_id", json::fromString(fileId));
    add("file_name", json::fromString(fileName));
    // From here on, fields that hold their empty value are left out where a condition says so;
    // fromJson gives the same empty value for an absent key.
    if (!mime.isEmpty())
        add("mime", json::fromString(mime));
    if (fileSize > 0)
        add("file_size", fileSize);
    if (!sha256.isEmpty())
        add("sha256", json::fromString(sha256));
    add("download_url", json::fromString(downloadUrl));
    add("caption", json::fromString(caption));
    if (sendStatus != SendStatus::none)
        add("send_status", json::fromString(sendStatusName(sendStatus)));
    if (!clientMessageId.isEmpty())
        add("client_message_id", json::fromString(clientMessageId));
    if (!streamId.isEmpty())
        add("stream_id", json::fromString(streamId));
    if (!opencodeSessionId.isEmpty())
        add("opencode_session_id", json::fromString(opencodeSessionId));
    if (!opencodeMessageId.isEmpty())
        add("opencode_message_id", json::fromString(opencodeMessageId));
    if (!partId.isEmpty())
        add("part_id", json::fromString(partId));
    if (!stage.isEmpty())
        add("stage", json::fromString(stage));
    if (!delta.isEmpty())
        add("delta", std::move(deltaText));
    if (!metadata.isEmpty())
        add("metadata", metadata.json());
    if (serverSeq > 0)
        add("server_seq", serverSeq);
    return json;
}

PushMessage PushMessage::copyWith(const Changes &changes) const
{
    // Only the fields set in the changes are replaced, and a set but empty text clears its field.
    // Nothing is derived again: caption, event type and render target stay as they were even when
    // the content changes, and the content hash is not checked.
    PushMessage copy = *this;
    if (changes.metadata)
        copy.metadata = *changes.metadata;
    if (changes.chunkIndex)
        copy.chunkIndex = *changes.chunkIndex;
    if (changes.content)
        copy.content = *changes.content;
    if (changes.delta)
        copy.delta = *changes.delta;
    if (changes.isFinal)
        copy.isFinal = *changes.isFinal;
    if (changes.serverSeq)
        copy.serverSeq = *changes.serverSeq;
    if (changes.stage)
        copy.stage = *changes.stage;
    if (changes.status)
        copy.status = *changes.status;
    return copy;
}

QString PushMessage::streamKey() const
{
    // The most specific id comes first; the conversation id and the message's own id serve only
    // messages that name no stream. The result is empty when all four are.
    if (!streamId.isEmpty())
        return streamId;
    if (!opencodeMessageId.isEmpty())
        return opencodeMessageId;
    if (!conversationId.isEmpty())
        return conversationId;
    return id;
}

bool PushMessage::isFile() const
{
    return msgType == QLatin1String("file") && !fileId.isEmpty();
}

bool PushMessage::isFromUser() const
{
    // Asked of every message whenever a timeline is merged: the senders as
    // stored are told at once, without a trimmed, lower-case copy.
    if (sender == QLatin1String("mobile") || sender == QLatin1String("user"))
        return true;
    // The three senders known not to be the user skip the copy; any other spelling, such as "
    // Mobile ", is trimmed and lower-cased before it is compared.
    if (sender != QLatin1String("ai") && sender != QLatin1String("pc") && sender != QLatin1String("assistant")) {
        const QString who = sender.trimmed().toLower();
        if (who == QLatin1String("mobile") || who == QLatin1String("user"))
            return true;
    }
    // Files the desktop composer sent are the user's whatever the sender says.
    return msgType == QLatin1String("file") && conversationId.trimmed().startsWith(QLatin1String("composer_"));
}

bool PushMessage::isEphemeralStream() const
{
    return msgType == QLatin1String("stream") || msgType == QLatin1String("stream_error")
        || msgType == QLatin1String("heartbeat");
}

bool PushMessage::isHeartbeat() const
{
    return msgType == QLatin1String("heartbeat");
}

bool PushMessage::isStreamError() const
{
    return msgType == QLatin1String("stream_error");
}

bool PushMessage::isStatus() const
{
    return msgType == QLatin1String("status") || eventType == QLatin1String("status");
}

bool PushMessage::isHidden() const
{
    return renderTarget == QLatin1String("hidden");
}

bool PushMessage::shouldRenderInChat() const
{
    return renderTarget == QLatin1String("chat");
}

QString PushMessage::displayText() const
{
    return (caption.isEmpty() ? content : caption).trimmed();
}

bool PushMessage::canEdit() const
{
    // The user's own finished text is editable, unless it is shown as an activity or has nothing
    // to display.
    return isFromUser() && msgType == QLatin1String("text") && isFinal && !isEphemeralStream()
        && renderTarget != QLatin1String("activity") && !displayText().isEmpty();
}

bool PushMessage::isInlineImageAttachment() const
{
    if (!isFile())
        return false;
    // The sender's flag is enough by itself; the file name is consulted only without it.
    if (hasImage)
        return true;
    // Written in lower case because fileExtension gives lower case, so "IMG.HEIC" is found as
    // "heic".
    static const QStringList imageExtensions{
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
        QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("heic"),
    };
    return imageExtensions.contains(fileExtension(fileName));
}

JsonObject PushMessage::imageV2() const
{
    const Json *value = metadata.value("image_v2");
    return value ? JsonObject(*value) : JsonObject();
}

QString PushMessage::thumbnailUrl() const
{
    // The URL inside image_v2 wins whenever it is present and not null, even as empty text; only
    // otherwise does the one directly in metadata count.
    if (auto url = metadataText(imageV2().value("thumbnail_url")))
        return *url;
    return metadataText(metadata.value("thumbnail_url")).value_or(QString());
}

QString PushMessage::kernelType() const
{
    return metadataTrimmedText(metadata, "kernel_type");
}

QString PushMessage::modelSource() const
{
    return metadataTrimmedText(metadata, "model_source");
}

QString PushMessage::modelId() const
{
    return metadataTrimmedText(metadata, "model");
}

QString PushMessage::reasoningEffort() const
{
    return metadataTrimmedText(metadata, "reasoning_effort");
}

bool PushMessage::hasValidFinalContentHash() const
{
    const QString expected = metadataTrimmedText(metadata, "final_content_sha256").toLower();
    // Without a digest there is nothing to check, so ordinary messages and stream chunks pass.
    if (expected.isEmpty())
        return true;
    // A digest promises a finished text, so on a chunk or on any type but "text" it fails whatever
    // the content. The hash is taken over the UTF-8 bytes of the untrimmed content.
    return isFinal && msgType == QLatin1String("text") && sha256Hex(content.toUtf8()) == expected;
}

QString messageRenderIdentity(const PushMessage &message)
{
    // An identity placed in the metadata overrides all the rules below and is used without a
    // prefix.
    const QString explicitIdentity = metadataTrimmedText(message.metadata, "ui_render_identity");
    if (!explicitIdentity.isEmpty())
        return explicitIdentity;

    const QString prefix =
        message.renderTarget == QLatin1String("activity") ? QStringLiteral("activity") : QStringLiteral("chat");

    // Chunks of one item share a key, so they can be drawn as one entry: item "m1" in the chat
    // gives "chat:item:m1". Part and stream key follow as fallbacks; with all of them blank the
    // rules for other messages apply.
    if (message.isEphemeralStream()) {
        if (const QString item = message.opencodeMessageId.trimmed(); !item.isEmpty())
            return prefix + QLatin1String(":item:") + item;
        if (const QString part = message.partId.trimmed(); !part.isEmpty())
            return prefix + QLatin1String(":part:") + part;
        if (const QString stream = message.streamKey().trimmed(); !stream.isEmpty())
            return prefix + QLatin1String(":stream:") + stream;
    }

    const QString clientMessageId = message.clientMessageId.trimmed();
    if (message.msgType == QLatin1String("text") && !clientMessageId.isEmpty()) {
        // The user's different sender names fold into "user", so copies of one message from
        // "mobile" and from "user" get the same key. The session id keeps equal client ids of two
        // sessions apart.
        const QString who = message.isFromUser() ? QStringLiteral("user") : message.sender.trimmed().toLower();
        return prefix + QLatin1String(":client:") + who + QLatin1Char(':') + message.sessionId + QLatin1Char(':')
            + clientMessageId;
    }

    return prefix + QLatin1String(":message:") + message.id;
}

// The parts returned are views into the message's own texts: the message must outlive them and
// stay unchanged while they are used.
std::optional<MessageLogicalIdentityParts> messageLogicalIdentityParts(const PushMessage &message)
{
    const QStringView sessionId = QStringView(message.sessionId).trimmed();
    if (sessionId.isEmpty() || message.eventType != QLatin1String("chat")
        || message.renderTarget != QLatin1String("chat"))
        return std::nullopt;
    // A message from another sender qualifies only with this metadata flag set to the boolean
    // true; text such as "true" or the number 1 does not count.
    if (!message.isFromUser()) {
        const Json *optimisticAttachment = message.metadata.value("composer_optimistic_attachment");
        if (!optimisticAttachment || !optimisticAttachment->is_boolean() || !optimisticAttachment->get<bool>())
            return std::nullopt;
    }

    // The file id takes precedence over the client id. isFile() tests the id untrimmed, so one
    // made of blanks gets this far and then falls through to the client id.
    if (message.isFile()) {
        if (const QStringView fileId = QStringView(message.fileId).trimmed(); !fileId.isEmpty())
            return MessageLogicalIdentityParts{sessionId, true, fileId};
    }
    if (const QStringView clientMessageId = QStringView(message.clientMessageId).trimmed(); !clientMessageId.isEmpty())
        return MessageLogicalIdentityParts{sessionId, false, clientMessageId};
    return std::nullopt;
}

std::optional<QString> messageLogicalIdentity(const PushMessage &message)
{
    const std::optional<MessageLogicalIdentityParts> parts = messageLogicalIdentityParts(message);
    if (!parts)
        return std::nullopt;
    QString identity;
    // The 11 is two separators, the 4 letters of "user" and the 5 of "file:" or "text:": session
    // "s1" and key "f9" make 2 + 2 + 11 = 15 characters.
    identity.reserve(parts->sessionId.size() + parts->key.size() + 11);
    identity.append(parts->sessionId);
    identity.append(QChar(u'\0'));
    identity.append(QLatin1String("user"));
    identity.append(QChar(u'\0'));
    // The tag keeps a file id and a client message id with the same text from giving equal
    // identities.
    identity.append(parts->file ? QLatin1String("file:") : QLatin1String("text:"));
    identity.append(parts->key);
    return identity;
}
