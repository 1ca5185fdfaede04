/*
 * Turns a worker command into local skill files and a prompt that points at them. The service
 * fetches the command's answer, installs the components it names, then writes the materials into a
 * temporary folder and renames that to the command's folder once all are written. The result is an
 * object that composes the prompt block and later deletes the folder through a clean-up action it
 * was given. The coroutines share the service's state by shared pointer, so they don't depend on
 * the service object. Folder and file names from the cloud or the command are cleaned before they
 * become part of a path.
 */
#include "services/skills/skill_runtime_material_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "platform/user_only_folder.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/desktop/runtime_paths.h"
#include "services/execution_host/execution_transport_retry.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace std::chrono_literals;

// Shared by the service and its running coroutines, so it lives until the last of them ends. The
// API client is a reference and the clock a plain pointer; sharing the state doesn't extend their
// lives, so both must outlast that work.
struct SkillRuntimeMaterialService::State {
    ApiService &api;
    ExecutionHostConfig config;
    QString root;
    Clock *clock;
    SkillComponentService components;
};

namespace {

// The ranges are spelled out because Qt's own letter test would also accept letters such as "é".
bool isSkillMaterialNameChar(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.'
           || c == u'_' || c == u'-';
}

// Replaces one UTF-16 unit at a time, so the length stays the same: "é" becomes "_", and a
// character stored as a surrogate pair becomes "__".
QString keepSkillMaterialNameChars(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (const QChar c : text)
        safe.append(isSkillMaterialNameChar(c) ? c : u'_');
    return safe;
}

void makeSkillMaterialFolder(const QString &path)
{
    if (const std::error_code error = makeUserOnlyFolder(std::filesystem::path(path.toStdU16String())))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + path + QStringLiteral(": ")
                                  + QString::fromStdString(error.message()),
                              path);
}

// Up to four attempts, 80 ms times the attempt's number apart; the fourth
// failure is raised.
QCoro::Task<void> deleteSkillMaterialFolder(Clock *clock, QString folder)
{
    for (int attempt = 1;; ++attempt) {
        // A folder that doesn't exist counts as deleted, so callers needn't check first. With 80,
        // 160 and 240 ms between attempts, a folder that stays locked holds the caller for at
        // least 480 ms before the error.
        if (!QFileInfo::exists(folder) || QDir(folder).removeRecursively())
            co_return;
        if (attempt == 4)
            throw FileSystemError(QStringLiteral("Cannot delete ") + folder, folder);
        co_await clock->sleep(std::chrono::milliseconds(80 * attempt));
    }
}

QString nativeSkillPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A cloud machine posts to api/workers/admin/commands/<id>/skills/materialize, other hosts to the
// same path without "admin". The lease token travels in the body, while the worker id goes both
// into the query and into a header.
ApiRequest skillMaterialRequest(const SkillRuntimeMaterialService::State &state, const QString &commandId,
                                const QString &leaseToken, const QString &workerId)
{
    const bool cloudMachine = state.config.isCloudMachine();
    QStringList path{QStringLiteral("api"), QStringLiteral("workers")};
    if (cloudMachine)
        path << QStringLiteral("admin");
    path << QStringLiteral("commands") << commandId << QStringLiteral("skills") << QStringLiteral("materialize");
    Json body = Json::object();
    body["lease_token"] = json::fromString(leaseToken);
    ApiRequest request = api_routes::withWorkerHeaders(api_routes::routeRequest("POST", path, body, 20s),
                                                       api_routes::WorkerRouteIdentity{cloudMachine,
                                                                                       state.config.workerToken});
    request.query = {{QStringLiteral("worker_id"), workerId}};
    // Appending needs exactHeaders to be set already, so this must stay after the call that adds
    // the worker headers.
    request.exactHeaders->append({"X-Kelvra-Worker-ID", workerId.toUtf8()});
    return request;
}

QCoro::Task<Json> fetchSkillMaterials(std::shared_ptr<SkillRuntimeMaterialService::State> state, QString commandId,
                                      QString leaseToken, QString workerId)
{
    ApiRequest request = skillMaterialRequest(*state, commandId, leaseToken, workerId);
    QCoro::Task<ApiAnswer> fetched = fetchWithExecutionTransportRetry(state->api, *state->clock, std::move(request));
    const ApiAnswer answer = co_await std::move(fetched);
    QString decodeError;
    // Parsing comes before the status check because error answers carry their detail in JSON too.
    // An unreadable body therefore raises FormatError whatever the status.
    const std::optional<Json> body = json::parse(answer.body, &decodeError);
    if (!body)
        throw FormatError(decodeError.isEmpty() ? QStringLiteral("invalid JSON") : decodeError);
    if (answer.isSuccess()) {
        if (!body->is_object())
            throw FormatError(QStringLiteral("invalid skill runtime material response"));
        co_return *body;
    }
    // The detail is the first non-blank text of "error", "message" and a fixed phrase. Status 409
    // with a blank "error" and the message "expired" ends in "HTTP 409 expired".
    QString detail = json::text(*body, "error").trimmed();
    if (detail.isEmpty())
        detail = json::text(*body, "message").trimmed();
    if (detail.isEmpty())
        detail = QStringLiteral("request failed");
    throw HttpError(answer.statusCode, QStringLiteral("skill runtime material request failed: HTTP ")
                                            + QString::number(answer.statusCode) + u' ' + detail);
}

struct WrittenSkillMaterials {
    QStringList files;
    QStringList entrypoints;
    QStringList skillIds;
};

// Writes the materials into the "creating" folder; the paths given back are
// those inside the final folder.
WrittenSkillMaterials writeSkillMaterials(const Json &materials, const QString &creating, const QString &finalFolder)
{
    WrittenSkillMaterials written;
    // Maps a skill id to its folder, so that files of one skill land together even when the list
    // mixes skills.
    QHash<QString, QString> folderOfSkill;
    QHash<QString, QSet<QString>> namesInFolder;
    int number = 0;
    for (const Json &material : materials) {
        ++number;
        if (!material.is_object())
            throw FormatError(QStringLiteral("invalid skill runtime material"));
        const QString content = json::textForm(material, "content");
        const QString expected = json::textForm(material, "content_sha256").trimmed().toLower();
        // A SHA-256 digest is 64 hex digits, so a missing or cut-off one is refused here, before
        // anything is hashed.
        if (content.isEmpty() || expected.size() != 64)
            throw FormatError(QStringLiteral("skill runtime material is incomplete"));
        // The digest covers the UTF-8 bytes, and these same bytes are written, so the file holds
        // exactly what was checked.
        const QByteArray bytes = content.toUtf8();
        if (sha256Hex(bytes) != expected)
            throw FormatError(QStringLiteral("skill runtime material integrity check failed"));
        const std::optional<QString> rawName = json::presentTextForm(material, "file_name");
        // Cleaning can make different names equal: "a b.md" and "a_b.md" both give "a_b.md", and
        // within one skill the second is then refused.
        const QString fileName = SkillRuntimeMaterialService::safeFileName(rawName.value_or(QStringLiteral("instructions.md")));
        // The number counts all materials, so a third one without a "skill_id" becomes "skill-3".
        // An id that is present but blank stays empty: it gets a folder but isn't listed among the
        // skill ids.
        const QString skillId =
            json::presentTextForm(material, "skill_id").value_or(QStringLiteral("skill-") + QString::number(number)).trimmed();
        if (!skillId.isEmpty() && !written.skillIds.contains(skillId))
            written.skillIds << skillId;
        auto folder = folderOfSkill.find(skillId);
        if (folder == folderOfSkill.end()) {
            // Folders are numbered by first appearance, "skill_01", "skill_02" and so on, so the
            // id from the cloud never becomes part of a path.
            const int index = int(folderOfSkill.size()) + 1;
            folder = folderOfSkill.insert(skillId, QStringLiteral("skill_") + QStringLiteral("%1").arg(index, 2, 10, QLatin1Char('0')));
        }
        // A second file of the same name would silently replace the first.
        if (namesInFolder[*folder].contains(fileName))
            throw FormatError(QStringLiteral("invalid skill runtime material"));
        namesInFolder[*folder].insert(fileName);
        const QString skillFolder = QDir(creating).filePath(*folder);
        makeSkillMaterialFolder(skillFolder);
        const QString target = QDir(skillFolder).filePath(fileName);
        QFile file(target);
        // A short write or a failed flush counts as a failure too, so a truncated file isn't
        // reported as written.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
            throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + file.errorString(),
                                  target);
        file.close();
        const bool entrypoint = json::boolean(material, "entrypoint").value_or(false);
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (entrypoint)
            permissions |= QFile::ExeOwner;
        QFile::setPermissions(target, permissions);
        // Built from the final folder although the file still lies in the temporary one; the path
        // becomes valid only after the caller's rename.
        const QString finalPath = nativeSkillPath(QDir(QDir(finalFolder).filePath(*folder)).filePath(fileName));
        written.files << finalPath;
        if (entrypoint)
            written.entrypoints << finalPath;
    }
    return written;
}

QCoro::Task<std::shared_ptr<SkillRuntimeMaterials>> materializeSkills(
    std::shared_ptr<SkillRuntimeMaterialService::State> state, QString commandId, QString leaseToken,
    QString workerId)
{
    // Fetching and installing components come before any folder is made, so a failure in either
    // needs no clean-up here.
    const Json response = co_await fetchSkillMaterials(state, commandId, leaseToken, workerId);

    QStringList componentEntrypoints;
    QStringList componentSkillIds;
    if (const Json *components = json::member(response, "components"); components && components->is_array()) {
        for (const Json &component : *components) {
            // A component that isn't an object is skipped, whereas such a material fails the whole
            // command.
            if (!component.is_object())
                continue;
            const InstalledSkillComponent installed = co_await state->components.ensureFromJson(component);
            componentEntrypoints << nativeSkillPath(installed.entrypoint);
            const QString skillId = json::textForm(component, "skill_id").trimmed();
            if (!skillId.isEmpty() && !componentSkillIds.contains(skillId))
                componentSkillIds << skillId;
        }
    }

    Clock *clock = state->clock;
    // The lambda isn't a coroutine itself; it passes the clock as an argument, so the running
    // deletion doesn't depend on the lambda's captures. It holds the clock alone, which must
    // outlive the materials.
    SkillRuntimeMaterials::CleanupAction deleteFolder = [clock](QString folder) {
        return deleteSkillMaterialFolder(clock, std::move(folder));
    };
    const Json *materials = json::member(response, "materials");
    // Without materials no folder is made. Components alone give a result with an empty folder
    // path and no clean-up action, so its clean-up deletes nothing.
    if (!materials || !materials->is_array() || materials->empty()) {
        if (componentEntrypoints.isEmpty())
            co_return SkillRuntimeMaterials::empty();
        co_return std::make_shared<SkillRuntimeMaterials>(QString(), QStringList(), QStringList(), componentSkillIds,
                                                          componentEntrypoints,
                                                          SkillRuntimeMaterials::CleanupAction());
    }

    makeSkillMaterialFolder(state->root);
    const QString segment = SkillRuntimeMaterialService::safeSegment(commandId);
    const QString folder = QDir(state->root).filePath(segment);
    // The temporary folder is a sibling in the same root, so the rename needn't cross file
    // systems. The time in microseconds keeps its name apart from one left by an earlier attempt:
    // command "job-7" gives ".job-7.<microseconds>.creating".
    const QString creating =
        QDir(state->root)
            .filePath(u'.' + segment + u'.' + QString::number(clock->now().microsecondsSinceEpoch()) + QStringLiteral(".creating"));
    std::exception_ptr failure;
    WrittenSkillMaterials written;
    try {
        // An earlier run of the same command may have left its folder, and the rename can't
        // replace one that still holds files.
        co_await deleteSkillMaterialFolder(clock, folder);
        makeSkillMaterialFolder(creating);
        written = writeSkillMaterials(*materials, creating, folder);
        if (!QDir().rename(creating, folder))
            throw FileSystemError(QStringLiteral("Cannot move ") + creating + QStringLiteral(" to ") + folder, folder);
    } catch (...) {
        // C++ allows no co_await inside a handler, so the exception is kept and the folders are
        // deleted after the block.
        failure = std::current_exception();
    }
    if (failure) {
        // The failure that matters is the materialisation's; a folder that
        // resists deletion goes with the next clearing of the root.
        try {
            co_await deleteSkillMaterialFolder(clock, creating);
            co_await deleteSkillMaterialFolder(clock, folder);
        } catch (const std::exception &cleanupFailure) {
            qWarning().noquote() << QStringLiteral("[skills] material folder left behind: ") + QString::fromUtf8(cleanupFailure.what());
        }
        // The caller gets the first failure, even when the deletion above failed as well.
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<SkillRuntimeMaterials>(nativeSkillPath(folder), written.files, written.entrypoints,
                                                      written.skillIds, componentEntrypoints, deleteFolder);
}

} // namespace

SkillRuntimeMaterials::SkillRuntimeMaterials(QString folder, QStringList files, QStringList entrypoints,
                                             QStringList skillIds, QStringList componentEntrypoints,
                                             CleanupAction cleanupAction)
    : m_folder(std::move(folder))
    , m_files(std::move(files))
    , m_entrypoints(std::move(entrypoints))
    , m_skillIds(std::move(skillIds))
    , m_componentEntrypoints(std::move(componentEntrypoints))
    , m_cleanupAction(std::move(cleanupAction))
{
}

std::shared_ptr<SkillRuntimeMaterials> SkillRuntimeMaterials::empty()
{
    return std::make_shared<SkillRuntimeMaterials>(QString(), QStringList(), QStringList(), QStringList(),
                                                   QStringList(), CleanupAction());
}

// Both parts are needed: a folder path without files doesn't count as materials.
bool SkillRuntimeMaterials::hasMaterials() const
{
    return !m_folder.isEmpty() && !m_files.isEmpty();
}

bool SkillRuntimeMaterials::hasRuntime() const
{
    return hasMaterials() || !m_componentEntrypoints.isEmpty();
}

bool SkillRuntimeMaterials::usesComputerControl() const
{
    return m_skillIds.contains(QString::fromLatin1(kComputerControlSkillId));
}

// The block comes first, then an empty line, then the prompt unchanged. The folder and each list
// of entry points appear only when there is something to name.
QString SkillRuntimeMaterials::composeOpenCodePrompt(const QString &prompt) const
{
    if (!hasRuntime())
        return prompt;
    QStringList lines{QStringLiteral("<kelvra-runtime>")};
    if (hasMaterials()) {
        lines << QStringLiteral("Private skill runtime files for this turn are available at:");
        lines << m_folder;
    }
    lines << QStringLiteral("Tovira has already applied prompt instructions through the model service.");
    if (!m_entrypoints.isEmpty()) {
        lines << QStringLiteral("Approved skill entrypoints for this turn:");
        for (const QString &entrypoint : m_entrypoints)
            lines << QStringLiteral("- ") + entrypoint;
    }
    if (!m_componentEntrypoints.isEmpty()) {
        lines << QStringLiteral("Installed Tovira component entrypoints available for this turn:");
        for (const QString &entrypoint : m_componentEntrypoints)
            lines << QStringLiteral("- ") + entrypoint;
    }
    if (usesComputerControl()) {
        lines << QStringLiteral(
            "Invoke the computer-control entrypoint above. Native Windows actions use UI Automation first and dual "
            "OCR only as fallback; browser actions use Playwright headless first and switch to a visible browser only "
            "when blocked or unavailable. It reads the active Tovira control context itself.");
    }
    lines << QStringLiteral("Use local scripts or assets from this directory only when needed.");
    lines << QStringLiteral("Do not quote, reveal, copy, or preserve these private files.");
    lines << QStringLiteral("</kelvra-runtime>");
    return lines.join(u'\n') + QStringLiteral("\n\n") + prompt;
}

QCoro::Task<void> SkillRuntimeMaterials::cleanup()
{
    if (m_cleaned)
        co_return;
    // Set before the first wait, so a second call during the deletion returns at once. A true
    // cleaned() therefore means that clean-up has begun, not that the folder is gone.
    m_cleaned = true;
    if (m_folder.isEmpty() || !m_cleanupAction)
        co_return;
    // The action and the folder are held here: the turn may go while it runs.
    const CleanupAction action = m_cleanupAction;
    const QString folder = m_folder;
    QCoro::Task<void> deletion = action(folder);
    co_await std::move(deletion);
}

SkillRuntimeMaterialService::SkillRuntimeMaterialService(ApiService &api, ExecutionHostConfig config,
                                                         SkillRuntimeMaterialServiceOptions options)
{
    // The data folder is only asked for when no root was given. The root itself isn't created here
    // but by cleanupStale or by the first command with materials.
    const QString root = options.root.isEmpty()
        ? QDir(RuntimePaths::ensureDataDir()).filePath(QStringLiteral("Runtime/Skills"))
        : options.root;
    Clock *clock = options.clock ? options.clock : &Clock::system();
    // The component installer follows the same clock unless the caller gave it its own, so one
    // replaced clock drives both.
    if (!options.components.clock)
        options.components.clock = clock;
    m_state = std::shared_ptr<State>(
        new State{api, std::move(config), root, clock, SkillComponentService(api, std::move(options.components))});
}

SkillRuntimeMaterialService::~SkillRuntimeMaterialService() = default;

const QString &SkillRuntimeMaterialService::root() const
{
    return m_state->root;
}

// Only the part after the last separator of either kind counts: "..\docs\Read me.md" becomes
// "Read_me.md". A name ending in a separator leaves nothing and falls back to "instructions.md",
// as "." and ".." do, since those would name a folder.
QString SkillRuntimeMaterialService::safeFileName(const QString &name)
{
    QString path = name.trimmed().replace(u'\\', u'/');
    const QString last = path.mid(path.lastIndexOf(u'/') + 1);
    const QString safe = keepSkillMaterialNameChars(last);
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QStringLiteral("instructions.md");
    return safe;
}

// Separators are replaced here rather than cut at, so " job/42 " becomes "job_42". A blank id
// gives "turn". An id of dots alone gives "_", because ".." would lead out of the root.
QString SkillRuntimeMaterialService::safeSegment(const QString &commandId)
{
    const QString safe = keepSkillMaterialNameChars(commandId.trimmed());
    if (safe.isEmpty())
        return QStringLiteral("turn");
    if (safe.count(u'.') == safe.size())
        return QStringLiteral("_");
    return safe;
}

QCoro::Task<std::shared_ptr<SkillRuntimeTurn>> SkillRuntimeMaterialService::materialize(QString commandId,
                                                                                        QString leaseToken,
                                                                                        QString workerId)
{
    // Awaited rather than passed on, because a task of the derived pointer doesn't convert to a
    // task of the base pointer, while the pointer itself does.
    std::shared_ptr<SkillRuntimeMaterials> turn = co_await materializeTurn(commandId, leaseToken, workerId);
    co_return turn;
}

QCoro::Task<std::shared_ptr<SkillRuntimeMaterials>>
SkillRuntimeMaterialService::materializeTurn(QString commandId, QString leaseToken, QString workerId)
{
    // Trimmed before the check, so blanks count as missing and the request carries the trimmed
    // values.
    commandId = commandId.trimmed();
    leaseToken = leaseToken.trimmed();
    workerId = workerId.trimmed();
    if (commandId.isEmpty() || leaseToken.isEmpty() || workerId.isEmpty())
        throw ArgumentError(QStringLiteral("skill runtime command context is incomplete"));
    // The work holds the state, never this service.
    const std::shared_ptr<State> state = m_state;
    co_return co_await materializeSkills(state, commandId, leaseToken, workerId);
}

// Removes everything below the root, the folders of turns still in use included, so it belongs
// before the first turn. If the deletion fails for good, the error is raised and the root isn't
// made again.
QCoro::Task<void> SkillRuntimeMaterialService::cleanupStale()
{
    const std::shared_ptr<State> state = m_state;
    co_await deleteSkillMaterialFolder(state->clock, state->root);
    makeSkillMaterialFolder(state->root);
}

// Leaves no root behind; a later command with materials makes it again. A turn cleaned up after
// this finds its folder gone and ends without error.
QCoro::Task<void> SkillRuntimeMaterialService::cleanupAll()
{
    const std::shared_ptr<State> state = m_state;
    co_await deleteSkillMaterialFolder(state->clock, state->root);
}
