#pragma once

#include "core/json.h"

#include <QtCore/QString>

// A conversation project: the cloud's grouping of chat sessions, with its
// optional execution binding (a local folder, a cloud workspace or a
// device). Texts are trimmed as read; times stay the ISO-8601 texts the
// cloud sent. The application never writes it back.
struct ConversationProject {
    QString id{};
    QString name{};
    // "none", "device", "local_project", "cloud_project", or whatever else
    // the cloud sent.
    QString executionType = QStringLiteral("none");
    QString bindingDeviceId{};
    QString bindingDeviceName{};
    QString bindingProjectId{};
    QString bindingProjectName{};
    QString bindingProjectPath{};
    QString workspaceId{};
    qint64 sortOrder = 0;
    bool pinned = false;
    QString archivedAt{};
    QString createdAt{};
    QString updatedAt{};
    qint64 sessionCount = 0;
    qint64 unreadCount = 0;
    QString lastActive{};

    // Lenient: an absent or mistyped value gives the field's default; a
    // number stands as its decimal text; "local_device" reads as "device".
    static ConversationProject fromJson(const Json &json);

    // "本机 · <name>", "云开发 · <name>", "设备 · <device>" or "自由会话".
    QString executionLabel() const;
    // The label's two halves: the kind of place (a localisation key) and
    // the place's own name, empty when the label is the kind alone.
    QString executionKind() const;
    QString executionDetail() const;
    QString folderPath() const { return bindingProjectPath.trimmed(); }
    bool isArchived() const { return !archivedAt.isEmpty(); }

    friend bool operator==(const ConversationProject &, const ConversationProject &) = default;
};
