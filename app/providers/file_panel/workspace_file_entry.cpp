/*
 * Turns workspace listings between JSON and entries, and puts them in the order the panel shows. A
 * listing result passes through workspaceEntriesFrom, which reads each object with fromJson, drops
 * the nameless ones, stops at the cap and sorts what is left.
 */
#include "providers/file_panel/workspace_file_entry.h"

#include <nlohmann/json.hpp>

#include <algorithm>

WorkspaceFileEntry WorkspaceFileEntry::fromJson(const Json &json)
{
    WorkspaceFileEntry entry;
    entry.name = json::textForm(json, "name").trimmed();
    const std::optional<QString> path = json::presentTextForm(json, "path");
    // The name stands in only when there is no path value at all; a path that trims to nothing
    // stays empty.
    entry.path = path ? path->trimmed() : entry.name;
    entry.isDirectory = json::boolean(json, "is_directory").value_or(false);
    entry.size = std::max<qint64>(0, json::integerTruncating(json, "size").value_or(0));
    if (const std::optional<QString> modified = json::string(json, "modified_at"))
        entry.modifiedAt = DateTime::parse(*modified);
    return entry;
}

Json WorkspaceFileEntry::toJson() const
{
    Json json = Json::object();
    json["name"] = json::fromString(name);
    json["path"] = json::fromString(path);
    json["is_directory"] = isDirectory;
    json["size"] = size;
    // An unknown time is left out rather than written as null, and fromJson reads the missing
    // member back as no time.
    if (modifiedAt)
        json["modified_at"] = json::fromString(modifiedAt->toUtc().toIso8601());
    return json;
}

void sortWorkspaceEntries(QList<WorkspaceFileEntry> &entries)
{
    // Names that differ only in case, such as "Readme" and "README", compare equal, so the stable
    // sort keeps them in their incoming order.
    std::stable_sort(entries.begin(), entries.end(), [](const WorkspaceFileEntry &a, const WorkspaceFileEntry &b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return a.name.toLower() < b.name.toLower();
    });
}

QList<WorkspaceFileEntry> workspaceEntriesFrom(const Json &result)
{
    QList<WorkspaceFileEntry> entries;
    const Json *list = json::member(result, "entries");
    if (!list || !list->is_array())
        return entries;
    for (const Json &element : *list) {
        if (!element.is_object())
            continue;
        WorkspaceFileEntry entry = WorkspaceFileEntry::fromJson(element);
        if (entry.name.isEmpty())
            continue;
        entries.append(std::move(entry));
        // The cap counts kept entries in source order, before sorting: of 600 named entries, a
        // folder in place 550 is left out although folders sort first.
        if (entries.size() == kFilePanelListingCap)
            break;
    }
    sortWorkspaceEntries(entries);
    return entries;
}

bool sameWorkspaceFileEntries(const QList<WorkspaceFileEntry> &a, const QList<WorkspaceFileEntry> &b)
{
    // Order counts as well as content, so sort both lists the same way first.
    return a == b;
}
