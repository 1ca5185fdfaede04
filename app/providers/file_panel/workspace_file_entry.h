#pragma once

#include "core/date_time.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// One entry of a workspace folder. The JSON form is that of the
// "workspace_list" result, so a listing read from this disk and one a
// worker sends give the same list.
struct WorkspaceFileEntry {
    QString name;
    // Relative to the workspace root, "/" between segments.
    QString path;
    bool isDirectory = false;
    // Never negative; 0 for a folder listed from this disk.
    qint64 size = 0;
    std::optional<DateTime> modifiedAt{};

    // Lenient: a missing or mistyped value gives the field's default; a
    // missing path is the name; a size may be a number (cut to an integer)
    // or the text of one, and is never negative.
    static WorkspaceFileEntry fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const WorkspaceFileEntry &, const WorkspaceFileEntry &) = default;
};

// The most entries a shown listing holds.
inline constexpr int kFilePanelListingCap = 500;

// Folders first, then by lower-cased name, code unit by code unit.
void sortWorkspaceEntries(QList<WorkspaceFileEntry> &entries);
// The `entries` of a listing result: object elements only, blank names
// dropped, the first 500 kept, sorted. A result without a list gives none.
QList<WorkspaceFileEntry> workspaceEntriesFrom(const Json &result);
bool sameWorkspaceFileEntries(const QList<WorkspaceFileEntry> &a, const QList<WorkspaceFileEntry> &b);
