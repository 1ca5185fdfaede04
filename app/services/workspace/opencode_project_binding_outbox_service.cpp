/*
 * Hands the project binding proposals agents leave on disk to a caller-supplied coroutine,
 * deleting each proposal folder after it succeeds. It walks its own folder the way the file outbox
 * does and shares that outbox's manifest reader and skip record, but takes no entry filter. Each
 * manifest must name the expected tool and pass the length checks before it is handed on, one
 * proposal at a time.
 */
#include "services/workspace/opencode_project_binding_outbox_service.h"

#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

QString proposalManifestText(const Json &manifest, std::string_view key)
{
    return json::member(manifest, key) ? json::textForm(manifest, key).trimmed() : QString();
}

} // namespace

QCoro::Task<int> OpenCodeProjectBindingOutboxService::flush(QString projectFolder, Propose propose,
                                                            std::function<void(const OpenCodeOutboxSkip &)> skipped) const
{
    const QString outbox = QDir(projectFolder).filePath(QStringLiteral(".kelvra/binding-proposals"));
    const QFileInfo outboxInfo(outbox);
    if (outboxInfo.isSymLink() || !outboxInfo.isDir())
        co_return 0;
    const auto skip = [&skipped](const QString &folder, QString reason) {
        if (skipped)
            skipped(OpenCodeOutboxSkip{folder, std::move(reason)});
    };
    const QFileInfoList entries = QDir(outbox).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    int handed = 0;
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isDir())
            continue;
        const QString folder = entry.absoluteFilePath();
        const std::variant<Json, QString> read = readOutboxManifest(folder + QStringLiteral("/manifest.json"));
        if (const QString *reason = std::get_if<QString>(&read)) {
            skip(folder, *reason);
            continue;
        }
        const Json &manifest = std::get<Json>(read);
        const Json *tool = json::member(manifest, "tool");
        // The tool name is compared untrimmed and case-sensitively, unlike the trimmed fields
        // below; a missing or non-matching one only skips the entry.
        if (!tool || json::asTextForm(*tool).value_or(QString()) != u"kelvra_propose_project_binding") {
            skip(folder, QStringLiteral("not a project binding proposal"));
            continue;
        }
        OpenCodeProjectBindingProposal proposal{proposalManifestText(manifest, "id"),
                                                proposalManifestText(manifest, "project_name"),
                                                proposalManifestText(manifest, "project_path")};
        // The fallback id comes before the checks, so a manifest without an id can still pass
        // them.
        if (proposal.id.isEmpty())
            proposal.id = entry.fileName().trimmed();
        // Lengths are counted in UTF-16 units after trimming: a 200-unit name passes and a
        // 201-unit one is skipped.
        if (proposal.id.isEmpty() || proposal.projectName.isEmpty() || proposal.projectPath.isEmpty()
            || proposal.projectName.size() > kMaxNameLength || proposal.projectPath.size() > kMaxPathLength) {
            skip(folder, QStringLiteral("incomplete or oversized proposal"));
            continue;
        }
        QCoro::Task<void> proposing = propose(proposal);
        co_await std::move(proposing);
        // The folder goes only after the awaited call returned; an exception from it leaves the
        // proposal on disk and ends the loop.
        if (!QDir(folder).removeRecursively())
            throw FileSystemError(QStringLiteral("Cannot remove proposal ") + QDir::toNativeSeparators(folder), folder);
        ++handed;
    }
    co_return handed;
}
