#pragma once

#include "core/json.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

// Files between the cloud and this worker: the workspace import and export,
// command attachments and the worker file upload. Each call takes the host
// as attached and raises ExecutionHostGone when the host goes while it waits.

// The file name of a download answer's Content-Disposition: the UTF-8
// "filename*" form first, then the plain "filename", else the fallback.
QString attachmentResponseFileName(const QString &contentDisposition, const QString &fallback);

// Downloads the command's uploaded file into the folder at the command's
// relative `path` under `root`, checks its size and hash, and moves it into
// place without ever replacing a file.
QCoro::Task<void> importWorkerFileIntoWorkspace(AttachedHost host, QString root, WorkerCommand command);
// Uploads the workspace file named by `file_path` as a chat file of the
// command, which holds the session's active-command slot meanwhile.
QCoro::Task<Json> exportWorkspaceFileToCloud(AttachedHost host, QString root, WorkerCommand command);
// Downloads each attachment, in order, into the command's inbox under the
// working folder as "NN-<name>", verified against the cloud's hash header.
QCoro::Task<QList<MaterializedCommandAttachment>> downloadCommandAttachments(AttachedHost host,
                                                                             QString workingFolder,
                                                                             QStringList attachmentIds,
                                                                             QString commandId, QString leaseToken);
// Downloads the file a file_uploaded command names into the command's inbox
// under the working folder, in one attempt, checks its size and hash when
// the command gives them, and replaces an older copy of that name. The
// verified file's path.
QCoro::Task<QString> downloadUploadedFile(AttachedHost host, QString workingFolder, WorkerCommand command);
// Sends a file as a chat file of the session's active command; the cloud's
// answer object.
QCoro::Task<Json> uploadWorkerFile(AttachedHost host, QString sessionId, QString filePath, QString caption);
