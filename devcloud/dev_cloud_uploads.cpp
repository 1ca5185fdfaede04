/*
 * Takes in files over HTTP in fixed-size chunks, keeps them in the uploads and upload_chunks
 * tables, and serves them back to clients and workers. An upload starts as a pending row, gathers
 * its chunks, and leaves the pending state once the joined bytes match the digest declared at the
 * start: attachments become staged, chat files become ready. Files from a worker or from other
 * code arrive whole and are stored as ready at once. A finished chat file gets a chat message and
 * a sync event, while a staged attachment gets its message only when a later message names it.
 * Upload rows are looked up under the caller's email, and that lookup has to come before the
 * chunks are read, because chunks are keyed by upload id alone.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace devcloud {

namespace {

// Used when a row is created and then stored in it. Later steps read the size from the row, so
// changing this constant leaves uploads already begun readable.
constexpr qint64 kUploadChunkSize = 256 * 1024;
// Checked against the declared size when an upload is opened and against the real size of a
// worker's form file. With 256 KiB chunks it allows at most 400 chunks per upload.
constexpr qint64 kMaxUploadSize = 100LL * 1024 * 1024;

// One row of the uploads table. The fields stand in the order of the SELECT in findUpload, which
// fills them by position, so a new column has to be added in both places at the same index.
struct UploadRow {
    QString uploadId;
    QString kind;
    // The sender's own key for the upload. Opening an upload again with the same key finds the
    // existing row instead of making a second one. Agent files have no such key and store their
    // upload id here.
    QString clientUploadId;
    QString sessionId;
    QString fileName;
    // Filled from the client's hint for attachments. Both inserts of kind 'file' store it empty,
    // so readers need a fallback.
    QString mimeType;
    qint64 byteSize = 0;
    // The digest the client declared when opening the upload, or the one computed from the bytes
    // for an agent file. Completion compares the joined chunks with it.
    QString sha256;
    qint64 chunkSize = 0;
    // Attachments go from pending to staged or cancelled. Chat files go from pending to ready, or
    // are inserted as ready. Chunks are accepted only while the row is pending.
    QString state;
    QString caption;
    QString sender;
};

// Matches email, kind and id together, so another account's upload, or an id of the other kind,
// looks the same as one that does not exist. The state is not checked here; callers decide which
// states they accept.
std::optional<UploadRow> findUpload(SqliteDatabase &db, const QString &email, const QString &kind, const QString &uploadId)
{
    SqliteStatement query = db.prepare(
        "SELECT upload_id, kind, client_upload_id, session_id, file_name, mime_type, byte_size, sha256, chunk_size, "
        "state, caption, sender FROM uploads WHERE email = ? AND kind = ? AND upload_id = ?");
    query.bind(1, email).bind(2, kind).bind(3, uploadId);
    if (!query.step())
        return std::nullopt;
    return UploadRow{query.columnText(0), query.columnText(1), query.columnText(2), query.columnText(3),
                     query.columnText(4), query.columnText(5), query.columnInt64(6), query.columnText(7),
                     query.columnInt64(8), query.columnText(9), query.columnText(10), query.columnText(11)};
}

// A file the chat's file routes serve: a chat file once complete, or an
// attachment of the composer once staged (its picture shows in the thread
// as any chat image does).
std::optional<UploadRow> findServedFile(SqliteDatabase &db, const QString &email, const QString &id)
{
    // A chat file that is still pending does not end the search. It falls through to the
    // attachment lookup, and when that finds nothing staged the caller sees no file at all.
    std::optional<UploadRow> row = findUpload(db, email, QStringLiteral("file"), id);
    if (row && row->state == QLatin1String("ready"))
        return row;
    row = findUpload(db, email, QStringLiteral("attachment"), id);
    if (row && row->state == QLatin1String("staged"))
        return row;
    return std::nullopt;
}

// Accepts lower-case digits only, because the declared digest is later compared as plain text with
// the result of sha256Hex. An upper-case digest is refused at the start rather than failing at
// completion.
bool isSha256Hex(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Rounds up, so a partly filled last chunk counts. With chunks of 262144 bytes, 600000 bytes give
// 862143 / 262144 = 3 chunks, exactly 262144 bytes give 1, and 0 bytes give 0. The chunk size must
// not be zero.
qint64 chunkCount(qint64 byteSize, qint64 chunkSize)
{
    return (byteSize + chunkSize - 1) / chunkSize;
}

// One part of a multipart/form-data body.
struct FormPart {
    QByteArray name;
    QByteArray fileName;
    QByteArray body;
};

// Returns the quoted value of a part header's parameter, or an empty array when it is absent or
// its closing quote is missing.
QByteArray formHeaderParameter(const QByteArray &head, const QByteArray &parameter)
{
    // The leading "; " keeps a search for name from matching inside filename, since "; filename="
    // does not contain "; name=".
    const QByteArray marker = "; " + parameter + "=\"";
    const qsizetype at = head.indexOf(marker);
    if (at < 0)
        return {};
    const qsizetype start = at + marker.size();
    const qsizetype end = head.indexOf('"', start);
    return end < 0 ? QByteArray() : head.mid(start, end - start);
}

// The parts in order, or none when the body does not read as the form.
std::optional<QList<FormPart>> formParts(const FakeRequest &request)
{
    const QByteArray type = request.header("Content-Type").value_or(QByteArray());
    const qsizetype at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/form-data") || at < 0)
        return std::nullopt;
    // Everything after "boundary=" (9 characters) is taken as the boundary, so it has to be the
    // last parameter of the header and stand without quotes.
    const QByteArray delimiter = "--" + type.mid(at + 9).trimmed();
    QList<FormPart> parts;
    qsizetype cursor = request.body.indexOf(delimiter);
    // The body has to open with the delimiter. Text before the first part is not accepted.
    if (cursor != 0)
        return std::nullopt;
    // At the top of each round the cursor stands on a delimiter. Two dashes after it close the
    // form, a line break opens another part, and anything else makes the whole body unreadable.
    for (;;) {
        cursor += delimiter.size();
        if (request.body.mid(cursor, 2) == "--")
            return parts;
        if (request.body.mid(cursor, 2) != "\r\n")
            return std::nullopt;
        cursor += 2;
        const qsizetype headEnd = request.body.indexOf("\r\n\r\n", cursor);
        const QByteArray boundaryLine = "\r\n" + delimiter;
        // The search includes the line break before the delimiter, because that break belongs to
        // the boundary and not to the part. Uploaded bytes therefore come out without two extra
        // bytes at the end.
        const qsizetype next = request.body.indexOf(boundaryLine, cursor);
        // A blank line found only beyond the next delimiter belongs to a later part, so this part
        // has no proper end to its headers and the form is refused.
        if (headEnd < 0 || next < 0 || headEnd > next)
            return std::nullopt;
        const QByteArray head = request.body.mid(cursor, headEnd - cursor);
        // The body runs from behind the 4-byte blank line up to the next boundary. When the two
        // meet, the length is 0 and the part is kept with an empty body.
        parts.append(FormPart{formHeaderParameter(head, "name"), formHeaderParameter(head, "filename"),
                              request.body.mid(headEnd + 4, next - headEnd - 4)});
        // Skips only the line break, which leaves the cursor on the delimiter as the top of the
        // loop expects.
        cursor = next + 2;
    }
}

} // namespace

Uploads::Uploads(Core &core, Sync &sync, Sessions &sessions)
    : m_core(core)
    , m_sync(sync)
    , m_sessions(sessions)
{
}

// Registers the limits and routes. The handlers keep a pointer to this object, so it must live as
// long as the core can call them. Some handlers serve two URL families and tell them apart by the
// path prefix, so a changed path here also needs a change to the prefix test and segment numbers
// in the handler.
void Uploads::mount()
{
    const auto bind = [this](FakeResponse (Uploads::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    // These routes carry raw file bytes in the request body, so they get the upload limit. The
    // limit and the route are matched by separate patterns that have to stay the same.
    for (const char *chunks : {"/api/v1/attachments/*/chunks/*", "/api/files/*/chunks/*"})
        m_core.bodyLimit("PUT", QString::fromLatin1(chunks), Core::kUploadBodyLimit);
    m_core.bodyLimit("POST", QStringLiteral("/api/workers/admin/files/upload"), Core::kUploadBodyLimit);
    m_core.route("POST", QStringLiteral("/api/v1/attachments"), bind(&Uploads::initAttachment));
    m_core.route("PUT", QStringLiteral("/api/v1/attachments/*/chunks/*"), bind(&Uploads::putChunk));
    m_core.route("POST", QStringLiteral("/api/v1/attachments/*/complete"), bind(&Uploads::completeAttachment));
    m_core.route("DELETE", QStringLiteral("/api/v1/attachments/*/pending"), bind(&Uploads::cancelAttachment));
    m_core.route("GET", QStringLiteral("/api/v1/attachments/*"), bind(&Uploads::download));
    m_core.route("POST", QStringLiteral("/api/files/resumable"), bind(&Uploads::createFile));
    m_core.route("PUT", QStringLiteral("/api/files/*/chunks/*"), bind(&Uploads::putChunk));
    m_core.route("POST", QStringLiteral("/api/files/*/complete"), bind(&Uploads::completeFile));
    m_core.route("GET", QStringLiteral("/api/files/*"), bind(&Uploads::download));
    m_core.route("GET", QStringLiteral("/api/workers/files/*"), bind(&Uploads::workerFileDownload));
    m_core.route("GET", QStringLiteral("/api/workers/admin/files/*"), bind(&Uploads::workerFileDownload));
    m_core.route("POST", QStringLiteral("/api/workers/admin/files/upload"), bind(&Uploads::workerFileUpload));
    m_core.route("GET", QStringLiteral("/api/files/*/thumbnail"), bind(&Uploads::thumbnail));
}

// Joins the chunks into the full file, or returns nothing while any chunk is missing. It does not
// compare the digest; the two completion handlers do that before they change the state.
std::optional<QByteArray> Uploads::assembled(const QString &uploadId, qint64 chunkSize, qint64 byteSize) const
{
    if (!missingChunks(uploadId, chunkSize, byteSize).isEmpty())
        return std::nullopt;
    // The order by index is what makes the joined bytes the original file, since chunks may arrive
    // in any order.
    SqliteStatement query =
        m_core.db->prepare("SELECT data FROM upload_chunks WHERE upload_id = ? AND chunk_index < ? ORDER BY chunk_index");
    query.bind(1, uploadId).bind(2, chunkCount(byteSize, chunkSize));
    QByteArray whole;
    while (query.step())
        whole += query.columnBlob(0);
    return whole;
}

// Lists the absent chunk indexes in rising order. For 600000 bytes in 262144-byte chunks with 0
// and 2 stored, the result is just 1. A zero-byte upload has no chunks and so is never missing
// any.
QList<qint64> Uploads::missingChunks(const QString &uploadId, qint64 chunkSize, qint64 byteSize) const
{
    SqliteStatement query = m_core.db->prepare("SELECT chunk_index FROM upload_chunks WHERE upload_id = ?");
    query.bind(1, uploadId);
    QSet<qint64> present;
    while (query.step())
        present.insert(query.columnInt64(0));
    QList<qint64> missing;
    for (qint64 index = 0; index < chunkCount(byteSize, chunkSize); ++index) {
        if (!present.contains(index))
            missing.push_back(index);
    }
    return missing;
}

// Opens an attachment upload or finds the one already opened under the same client_upload_id,
// which lets a client repeat the call after a lost answer.
FakeResponse Uploads::initAttachment(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid attachment"));
    const QString clientUploadId = trimmedText(*body, "client_upload_id");
    const QString sessionId = trimmedText(*body, "session_id");
    // An absent or unreadable size becomes -1 and is refused, while a declared size of 0 is
    // allowed. Such an empty attachment can be completed without sending any chunk.
    const qint64 byteSize = json::integerLenient(*body, "byte_size").value_or(-1);
    const QString digest = trimmedText(*body, "sha256");
    if (clientUploadId.isEmpty() || sessionId.isEmpty() || byteSize < 0 || byteSize > kMaxUploadSize || !isSha256Hex(digest))
        return badRequest(QStringLiteral("invalid attachment"));
    SqliteStatement known = m_core.db->prepare(
        "SELECT upload_id FROM uploads WHERE email = ? AND kind = 'attachment' AND client_upload_id = ?");
    known.bind(1, caller->email).bind(2, clientUploadId);
    QString attachmentId;
    if (known.step()) {
        attachmentId = known.columnText(0);
    } else {
        attachmentId = newId(QStringLiteral("att_"));
        m_core.db
            ->prepare("INSERT INTO uploads(email, upload_id, kind, client_upload_id, session_id, file_name, mime_type, "
                      "byte_size, sha256, chunk_size, state, created_at) "
                      "VALUES (?, ?, 'attachment', ?, ?, ?, ?, ?, ?, ?, 'pending', ?)")
            .bind(1, caller->email)
            .bind(2, attachmentId)
            .bind(3, clientUploadId)
            .bind(4, sessionId)
            .bind(5, trimmedText(*body, "file_name"))
            .bind(6, trimmedText(*body, "mime_hint"))
            .bind(7, byteSize)
            .bind(8, digest)
            .bind(9, kUploadChunkSize)
            .bind(10, nowIso())
            .step();
    }
    // Read back so that a repeated call answers with the stored chunk size, length and state.
    // Values in the repeated request that differ from the first one are not taken over.
    const std::optional<UploadRow> row = findUpload(*m_core.db, caller->email, QStringLiteral("attachment"), attachmentId);
    Json answerBody = Json::object();
    answerBody["attachment_id"] = json::fromString(attachmentId);
    answerBody["chunk_size"] = row->chunkSize;
    answerBody["total_chunks"] = chunkCount(row->byteSize, row->chunkSize);
    answerBody["state"] = json::fromString(row->state);
    return answer(201, answerBody);
}

// Stores one chunk of either kind of upload. The checks run from the row to its state, the index,
// the length and the digest, and nothing is written until all have passed.
FakeResponse Uploads::putChunk(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const bool attachment = request.path.startsWith("/api/v1/");
    // Segments count from the empty piece before the leading slash. In
    // /api/v1/attachments/X/chunks/N the id is 4 and the index 6; in /api/files/X/chunks/N they
    // are 3 and 5.
    const QString uploadId = pathSegment(request, attachment ? 4 : 3);
    const QString kind = attachment ? QStringLiteral("attachment") : QStringLiteral("file");
    const std::optional<UploadRow> row = findUpload(*m_core.db, caller->email, kind, uploadId);
    if (!row)
        return notFound(QStringLiteral("upload not found"));
    // Once completed, the bytes have been checked against the declared digest, so a later chunk
    // must not replace them.
    if (row->state != QLatin1String("pending"))
        return failure(409, QStringLiteral("upload is no longer pending"));
    bool parsed = false;
    const qint64 index = pathSegment(request, attachment ? 6 : 5).toLongLong(&parsed);
    const qint64 count = chunkCount(row->byteSize, row->chunkSize);
    // The index is bounded before it is multiplied below. This keeps the offset inside the file
    // and the expected length above zero.
    if (!parsed || index < 0 || index >= count)
        return badRequest(QStringLiteral("chunk index out of range"));
    // Every chunk is full except perhaps the last. For 600000 bytes and index 2, 600000 - 524288
    // leaves 75712 bytes expected; for index 0 the full 262144 apply. Exact lengths here are what
    // make the joined chunks add up to the declared size.
    const qint64 expected = std::min(row->chunkSize, row->byteSize - index * row->chunkSize);
    if (request.body.size() != expected)
        return badRequest(QStringLiteral("chunk size mismatch"));
    // A missing header turns into an empty string, which cannot equal a digest, so the header is
    // in effect required.
    if (QString::fromLatin1(request.header("X-Chunk-SHA256").value_or(QByteArray())).trimmed() != sha256Hex(request.body)) {
        Json error = Json::object();
        error["error"] = Json{{"code", "chunk_digest_mismatch"}, {"message", "chunk digest mismatch"}, {"retryable", false}};
        return answer(400, error);
    }
    // Sending a chunk again replaces its data rather than adding a second row, so a client may
    // retry any index while the upload is pending.
    m_core.db
        ->prepare("INSERT INTO upload_chunks(upload_id, chunk_index, data) VALUES (?, ?, ?) "
                  "ON CONFLICT(upload_id, chunk_index) DO UPDATE SET data = excluded.data")
        .bind(1, uploadId)
        .bind(2, index)
        .bind(3, request.body)
        .step();
    return ok(Json{{"ok", true}});
}

// Checks and stages an attachment. A repeated call on a staged one skips the work and gives the
// same answer without a second sync event; a cancelled one is refused.
FakeResponse Uploads::completeAttachment(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<UploadRow> row =
        findUpload(*m_core.db, caller->email, QStringLiteral("attachment"), pathSegment(request, 4));
    if (!row)
        return notFound(QStringLiteral("attachment not found"));
    if (row->state == QLatin1String("pending")) {
        const std::optional<QByteArray> whole = assembled(row->uploadId, row->chunkSize, row->byteSize);
        // Missing chunks and a wrong digest share one answer. The row stays pending in both cases,
        // so the client can send chunks again and retry.
        if (!whole || sha256Hex(*whole) != row->sha256) {
            Json error = Json::object();
            error["error"] = Json{{"code", "attachment_incomplete"}, {"message", "chunks missing"}, {"retryable", true}};
            return answer(409, error);
        }
        m_core.db->prepare("UPDATE uploads SET state = 'staged' WHERE email = ? AND upload_id = ?")
            .bind(1, caller->email)
            .bind(2, row->uploadId)
            .step();
        m_sessions.ensureSession(caller->email, row->sessionId);
        Json payload = Json::object();
        payload["attachment_id"] = json::fromString(row->uploadId);
        payload["session_id"] = json::fromString(row->sessionId);
        payload["client_upload_id"] = json::fromString(row->clientUploadId);
        payload["file_name"] = json::fromString(row->fileName);
        payload["mime_type"] = json::fromString(row->mimeType);
        payload["byte_size"] = row->byteSize;
        payload["sha256"] = json::fromString(row->sha256);
        // The event says ready where the table says staged. The later event from announceChatFile
        // uses the same word, so listeners see one state for both.
        payload["state"] = "ready";
        m_sync.append(caller->email, QStringLiteral("attachment.upsert"), row->uploadId, row->sessionId, payload);
    } else if (row->state != QLatin1String("staged")) {
        return failure(409, QStringLiteral("upload is no longer pending"));
    }
    Json answerBody = Json::object();
    answerBody["attachment_id"] = json::fromString(row->uploadId);
    answerBody["state"] = "staged";
    return ok(answerBody);
}

FakeResponse Uploads::cancelAttachment(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString attachmentId = pathSegment(request, 4);
    m_core.db->prepare("UPDATE uploads SET state = 'cancelled' WHERE email = ? AND upload_id = ? AND state = 'pending'")
        .bind(1, caller->email)
        .bind(2, attachmentId)
        .step();
    m_core.db->prepare("DELETE FROM upload_chunks WHERE upload_id = ?").bind(1, attachmentId).step();
    // The answer is the same whether or not a pending row was found, so a repeated cancel also
    // succeeds.
    return ok(Json{{"ok", true}});
}

// Serves a finished upload as a whole. The attachment route accepts only staged attachments, while
// the file route also falls back to them through findServedFile. An unfinished upload is answered
// like an unknown one.
FakeResponse Uploads::download(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const bool attachment = request.path.startsWith("/api/v1/");
    std::optional<UploadRow> row;
    if (attachment) {
        row = findUpload(*m_core.db, caller->email, QStringLiteral("attachment"), pathSegment(request, 4));
        if (row && row->state != QLatin1String("staged"))
            row.reset();
    } else {
        row = findServedFile(*m_core.db, caller->email, pathSegment(request, 3));
    }
    if (!row)
        return notFound(QStringLiteral("file not found"));
    const std::optional<QByteArray> whole = assembled(row->uploadId, row->chunkSize, row->byteSize);
    if (!whole)
        return notFound(QStringLiteral("file not found"));
    return FakeResponse::text(200, *whole, row->mimeType.isEmpty() ? QByteArray("application/octet-stream")
                                                                   : row->mimeType.toUtf8());
}

// Answers with the full stored image, since no smaller copy is made.
FakeResponse Uploads::thumbnail(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<UploadRow> row = findServedFile(*m_core.db, caller->email, pathSegment(request, 3));
    static const QRegularExpression imageName(QStringLiteral("\\.(png|jpe?g|gif|webp|bmp)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    // The file name decides when the type does not. This matters for chat files, whose stored type
    // is empty: "Photo.JPG" still counts as an image because the pattern ignores case.
    const bool image = row && (row->mimeType.startsWith(QLatin1String("image/")) || imageName.match(row->fileName).hasMatch());
    if (!row || !image)
        return notFound(QStringLiteral("no thumbnail"));
    const std::optional<QByteArray> whole = assembled(row->uploadId, row->chunkSize, row->byteSize);
    if (!whole)
        return notFound(QStringLiteral("no thumbnail"));
    return FakeResponse::text(200, *whole, row->mimeType.isEmpty() ? QByteArray("image/png") : row->mimeType.toUtf8());
}

// Returns the refusal to send, or nothing when the worker may go on, so a value here means stop.
// The command must exist for this email, be assigned to this worker and still carry this lease
// token; a token replaced by a newer lease gives 409.
std::optional<FakeResponse> Uploads::refuseWorkerCommand(const QString &email, const QString &commandId,
                                                         const QString &workerId, const QString &leaseToken) const
{
    SqliteStatement query =
        m_core.db->prepare("SELECT worker_id, lease_token FROM commands WHERE email = ? AND command_id = ?");
    query.bind(1, email).bind(2, commandId);
    if (!query.step())
        return notFound(QStringLiteral("command not found"));
    if (query.columnText(0) != workerId)
        return failure(409, QStringLiteral("command is assigned to another worker"));
    if (query.columnText(1) != leaseToken)
        return failure(409, QStringLiteral("lease superseded"));
    return std::nullopt;
}

FakeResponse Uploads::workerFileDownload(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const auto query = [&request](const char *name) {
        return request.query(QString::fromLatin1(name)).value_or(QString()).trimmed();
    };
    if (const std::optional<FakeResponse> refused =
            refuseWorkerCommand(caller->email, query("command_id"), query("worker_id"), query("lease_token")))
        return *refused;
    // The admin path has one more segment before the id, which moves it from 4 to 5.
    const QString fileId = pathSegment(request, request.path.startsWith("/api/workers/admin/") ? 5 : 4);
    std::optional<UploadRow> row = findUpload(*m_core.db, caller->email, QStringLiteral("attachment"), fileId);
    // An attachment that is absent or not staged gives way to a chat file with the same id. The
    // check below then covers whichever row was found last.
    if (!row || row->state != QLatin1String("staged"))
        row = findUpload(*m_core.db, caller->email, QStringLiteral("file"), fileId);
    if (!row || (row->state != QLatin1String("staged") && row->state != QLatin1String("ready")))
        return notFound(QStringLiteral("file not found"));
    const std::optional<QByteArray> whole = assembled(row->uploadId, row->chunkSize, row->byteSize);
    if (!whole)
        return notFound(QStringLiteral("file not found"));
    FakeResponse answer = FakeResponse::text(
        200, *whole, row->mimeType.isEmpty() ? QByteArray("application/octet-stream") : row->mimeType.toUtf8());
    // The percent-encoded UTF-8 form lets names with spaces, quotes or non-ASCII letters travel in
    // a header.
    answer.headers.append({"Content-Disposition", "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(row->fileName)});
    // Computed from the bytes being sent rather than copied from the row, so the worker can check
    // the transfer itself.
    answer.headers.append({"X-Content-SHA256", sha256Hex(*whole).toLatin1()});
    return answer;
}

// Takes a whole file from a worker as one form, checks the worker's hold on the command, and hands
// the file to storeAgentFile. Unlike the chunked path, there is no pending stage.
FakeResponse Uploads::workerFileUpload(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<QList<FormPart>> parts = formParts(request);
    if (!parts)
        return badRequest(QStringLiteral("invalid form"));
    QHash<QByteArray, QString> fields;
    std::optional<FormPart> file;
    // When a name occurs more than once, the last part wins, for the file as for the plain fields.
    // The order of the parts does not matter otherwise.
    for (const FormPart &part : *parts) {
        if (part.name == "file")
            file = part;
        else
            fields.insert(part.name, QString::fromUtf8(part.body));
    }
    const QString sessionId = fields.value("session_id").trimmed();
    const QString fileName = file ? QString::fromUtf8(file->fileName).trimmed() : QString();
    // Fields that were not sent read as empty strings, so this also catches a missing session_id.
    // A file with a name but no bytes is accepted.
    if (!file || sessionId.isEmpty() || fileName.isEmpty() || file->body.size() > kMaxUploadSize)
        return badRequest(QStringLiteral("invalid form"));
    const QString workerId = fields.value("worker_id").trimmed();
    if (QString::fromUtf8(request.header("X-Kelvra-Worker-ID").value_or(QByteArray())).trimmed() != workerId)
        return failure(403, QStringLiteral("worker mismatch"));
    const QString commandId = fields.value("command_id").trimmed();
    if (const std::optional<FakeResponse> refused =
            refuseWorkerCommand(caller->email, commandId, workerId, fields.value("lease_token").trimmed()))
        return *refused;

    AgentFile sent;
    sent.sessionId = sessionId;
    sent.fileName = fileName;
    sent.bytes = file->body;
    sent.caption = fields.value("caption");
    sent.sender = fields.value("sender").trimmed();
    sent.commandId = commandId;
    const QString fileId = storeAgentFile(caller->email, sent);
    Json answerBody = Json::object();
    answerBody["success"] = true;
    answerBody["file_id"] = json::fromString(fileId);
    answerBody["file_name"] = json::fromString(fileName);
    answerBody["file_size"] = qint64(file->body.size());
    answerBody["sha256"] = json::fromString(sha256Hex(file->body));
    return ok(answerBody);
}

// Stores complete bytes as a ready chat file, then posts the message and the sync event for it,
// and returns the new file id. The size limit is not checked here, so that is up to the caller.
QString Uploads::storeAgentFile(const QString &email, const AgentFile &file)
{
    const QString fileId = newId(QStringLiteral("file_"));
    const QString digest = sha256Hex(file.bytes);
    m_core.db
        ->prepare("INSERT INTO uploads(email, upload_id, kind, client_upload_id, session_id, file_name, mime_type, "
                  "byte_size, sha256, chunk_size, state, caption, sender, created_at) "
                  "VALUES (?, ?, 'file', ?, ?, ?, '', ?, ?, ?, 'ready', ?, ?, ?)")
        .bind(1, email)
        .bind(2, fileId)
        .bind(3, fileId)
        .bind(4, file.sessionId)
        .bind(5, file.fileName)
        .bind(6, qint64(file.bytes.size()))
        .bind(7, digest)
        .bind(8, kUploadChunkSize)
        .bind(9, file.caption)
        .bind(10, file.sender)
        .bind(11, nowIso())
        .step();
    // Cuts the bytes at the same offsets putChunk would use, so assembled reads both alike. For
    // 600000 bytes the offsets are 0, 262144 and 524288, and mid shortens the last piece to 75712.
    // Empty input writes no chunk, which agrees with a chunk count of 0.
    for (qint64 index = 0; index * kUploadChunkSize < file.bytes.size(); ++index) {
        m_core.db->prepare("INSERT INTO upload_chunks(upload_id, chunk_index, data) VALUES (?, ?, ?)")
            .bind(1, fileId)
            .bind(2, index)
            .bind(3, file.bytes.mid(index * kUploadChunkSize, kUploadChunkSize))
            .step();
    }
    Sessions::NewMessage message;
    message.sessionId = file.sessionId;
    message.sender = QStringLiteral("assistant");
    message.content = file.caption.trimmed().isEmpty() ? file.fileName : file.caption;
    message.msgType = QStringLiteral("file");
    message.fileId = fileId;
    message.clientMessageId = QStringLiteral("worker_file_") + fileId;
    message.turnId = file.turnId;
    message.metadata = Json{{"file_name", json::fromString(file.fileName)},
                            {"file_size", qint64(file.bytes.size())},
                            {"sha256", json::fromString(digest)},
                            {"command_id", json::fromString(file.commandId)}};
    // The session is ensured before a message is put into it, and the message is stored before the
    // announcement, which needs its id.
    m_sessions.ensureSession(email, file.sessionId);
    const Sessions::StoredMessage stored = m_sessions.appendMessage(email, message);
    announceChatFile(email, fileId, file.sessionId, stored.messageId, file.fileName, qint64(file.bytes.size()), digest,
                     file.caption);
    return fileId;
}

// Turns the staged attachments named by a message into file messages of their own, one per id in
// the given order. Ids that are not text, not found, not staged or from another session are passed
// over silently, so one bad entry does not stop the rest.
void Uploads::attachToMessage(const QString &email, const Sessions::NewMessage &carrier, const Json &attachmentIds)
{
    if (!attachmentIds.is_array())
        return;
    for (const Json &id : attachmentIds) {
        if (!id.is_string())
            continue;
        const std::optional<UploadRow> row =
            findUpload(*m_core.db, email, QStringLiteral("attachment"), QString::fromStdString(id.get<std::string>()));
        if (!row || row->state != QLatin1String("staged") || row->sessionId != carrier.sessionId)
            continue;
        Sessions::NewMessage message;
        message.sessionId = carrier.sessionId;
        message.sender = carrier.sender;
        message.content = row->fileName;
        message.msgType = QStringLiteral("file");
        message.fileId = row->uploadId;
        // What the sending device named its own copy of the file message.
        message.clientMessageId = QStringLiteral("attachment:") + row->uploadId;
        // The turn ids and status come from the carrier, so the file message belongs to the same
        // turn as the message that named it.
        message.clientTurnId = carrier.clientTurnId;
        message.turnId = carrier.turnId;
        message.status = carrier.status;
        message.metadata = Json{{"file_name", json::fromString(row->fileName)},
                                {"file_size", row->byteSize},
                                {"sha256", json::fromString(row->sha256)}};
        const Sessions::StoredMessage stored = m_sessions.appendMessage(email, message);
        // Reuses the attachment id from the event sent at completion, this time with the message
        // id. The empty caption leaves the metadata out.
        announceChatFile(email, row->uploadId, row->sessionId, stored.messageId, row->fileName, row->byteSize,
                         row->sha256, QString());
    }
}

// Appends the sync event that ties a file to its chat message. The type is worked out from the
// file name alone, not from the stored type, and stays empty for names that are not images.
void Uploads::announceChatFile(const QString &email, const QString &fileId, const QString &sessionId,
                               const QString &messageId, const QString &fileName, qint64 byteSize,
                               const QString &sha256, const QString &caption)
{
    Json payload = Json::object();
    payload["attachment_id"] = json::fromString(fileId);
    payload["session_id"] = json::fromString(sessionId);
    payload["message_id"] = json::fromString(messageId);
    payload["file_name"] = json::fromString(fileName);
    static const QRegularExpression imageName(QStringLiteral("\\.(png|jpe?g|gif|webp|bmp)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QString lowered = fileName.toLower();
    // The first test sorts out names that are not images, so the last branch is reached only by
    // .jpg and .jpeg. "Scan.JPEG" passes the pattern, matches none of the four endings and becomes
    // image/jpeg; "notes.pdf" gets an empty type.
    const QString mime = !imageName.match(fileName).hasMatch() ? QString()
        : lowered.endsWith(QLatin1String(".png"))              ? QStringLiteral("image/png")
        : lowered.endsWith(QLatin1String(".gif"))              ? QStringLiteral("image/gif")
        : lowered.endsWith(QLatin1String(".webp"))             ? QStringLiteral("image/webp")
        : lowered.endsWith(QLatin1String(".bmp"))              ? QStringLiteral("image/bmp")
                                                               : QStringLiteral("image/jpeg");
    payload["mime_type"] = json::fromString(mime);
    payload["byte_size"] = byteSize;
    payload["sha256"] = json::fromString(sha256);
    payload["state"] = "ready";
    // A caption that only repeats the file's name is none.
    if (!caption.trimmed().isEmpty() && caption.trimmed() != fileName.trimmed())
        payload["metadata"] = Json{{"caption", json::fromString(caption)}};
    m_sync.append(email, QStringLiteral("attachment.upsert"), fileId, sessionId, payload);
}

// Opens a resumable chat file, or finds the one with the same client_upload_id, and reports which
// chunks are still needed. A client that was cut off calls it again and sends only those.
FakeResponse Uploads::createFile(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid file"));
    const QString sessionId = trimmedText(*body, "session_id");
    const QString clientUploadId = trimmedText(*body, "client_upload_id");
    // An absent size becomes 0 and is refused together with a declared 0, so unlike attachments a
    // chat file sent this way cannot be empty.
    const qint64 byteSize = json::integerLenient(*body, "byte_size").value_or(0);
    const QString digest = trimmedText(*body, "sha256");
    if (sessionId.isEmpty() || clientUploadId.isEmpty() || byteSize <= 0 || byteSize > kMaxUploadSize || !isSha256Hex(digest))
        return badRequest(QStringLiteral("invalid file"));
    SqliteStatement known =
        m_core.db->prepare("SELECT upload_id FROM uploads WHERE email = ? AND kind = 'file' AND client_upload_id = ?");
    known.bind(1, caller->email).bind(2, clientUploadId);
    QString fileId;
    if (known.step()) {
        fileId = known.columnText(0);
    } else {
        fileId = newId(QStringLiteral("file_"));
        m_core.db
            ->prepare("INSERT INTO uploads(email, upload_id, kind, client_upload_id, session_id, file_name, mime_type, "
                      "byte_size, sha256, chunk_size, state, caption, sender, created_at) "
                      "VALUES (?, ?, 'file', ?, ?, ?, '', ?, ?, ?, 'pending', ?, ?, ?)")
            .bind(1, caller->email)
            .bind(2, fileId)
            .bind(3, clientUploadId)
            .bind(4, sessionId)
            .bind(5, trimmedText(*body, "file_name"))
            .bind(6, byteSize)
            .bind(7, digest)
            .bind(8, kUploadChunkSize)
            .bind(9, json::textForm(*body, "caption"))
            .bind(10, trimmedText(*body, "sender"))
            .bind(11, nowIso())
            .step();
    }
    const std::optional<UploadRow> row = findUpload(*m_core.db, caller->email, QStringLiteral("file"), fileId);
    Json answerBody = Json::object();
    answerBody["success"] = true;
    answerBody["file_id"] = json::fromString(fileId);
    answerBody["chunk_size"] = row->chunkSize;
    answerBody["upload_state"] = row->state == QLatin1String("ready") ? "ready" : "uploading";
    Json missing = Json::array();
    // Uses the row's sizes, not the request's, so the indexes agree with those putChunk will
    // accept. The list is empty once every chunk has arrived, even while the state is still
    // "uploading", and the client then still has to call complete.
    for (const qint64 index : missingChunks(fileId, row->chunkSize, row->byteSize))
        missing.push_back(index);
    answerBody["missing_chunks"] = std::move(missing);
    answerBody["file_size"] = row->byteSize;
    answerBody["sha256"] = json::fromString(row->sha256);
    return ok(answerBody);
}

// Checks a resumable file, marks it ready and posts its message. All of that happens only from the
// pending state, so repeating the call on a ready file returns success without a second message or
// event.
FakeResponse Uploads::completeFile(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<UploadRow> row = findUpload(*m_core.db, caller->email, QStringLiteral("file"), pathSegment(request, 3));
    if (!row)
        return notFound(QStringLiteral("file not found"));
    if (row->state == QLatin1String("pending")) {
        const std::optional<QByteArray> whole = assembled(row->uploadId, row->chunkSize, row->byteSize);
        if (!whole)
            return failure(409, QStringLiteral("chunks missing"));
        // The row stays pending on a mismatch, so chunks can still be replaced and completion
        // tried again.
        if (sha256Hex(*whole) != row->sha256)
            return failure(409, QStringLiteral("file digest mismatch"));
        m_core.db->prepare("UPDATE uploads SET state = 'ready' WHERE email = ? AND upload_id = ?")
            .bind(1, caller->email)
            .bind(2, row->uploadId)
            .step();
        Sessions::NewMessage message;
        message.sessionId = row->sessionId;
        // Only "mobile" and "user" are shown as the user's own messages. Any other sender, an
        // empty one included, becomes the assistant.
        message.sender = row->sender == QLatin1String("mobile") || row->sender == QLatin1String("user")
                             ? QStringLiteral("user")
                             : QStringLiteral("assistant");
        message.content = row->caption.isEmpty() ? row->fileName : row->caption;
        message.msgType = QStringLiteral("file");
        message.fileId = row->uploadId;
        // The client's upload key also serves as the message's client id, so the device can match
        // the stored message with the upload it started.
        message.clientMessageId = row->clientUploadId;
        message.metadata = Json{{"file_name", json::fromString(row->fileName)}, {"file_size", row->byteSize},
                                {"sha256", json::fromString(row->sha256)}};
        const Sessions::StoredMessage stored = m_sessions.appendMessage(caller->email, message);
        announceChatFile(caller->email, row->uploadId, row->sessionId, stored.messageId, row->fileName, row->byteSize,
                         row->sha256, row->caption);
    }
    Json answerBody = Json::object();
    answerBody["success"] = true;
    answerBody["file_id"] = json::fromString(row->uploadId);
    answerBody["file_size"] = row->byteSize;
    answerBody["sha256"] = json::fromString(row->sha256);
    return ok(answerBody);
}

} // namespace devcloud
