#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// Readers of a command's params that the command protocol, the steering and
// the reply turns share.
namespace command_params {

// A number truncated, else the text form parsed as a decimal integer, else
// 0; negative values stay negative.
qint64 positiveInt(const Json *value);
// The non-empty ids of params "attachment_ids", without repeats.
QStringList commandAttachmentIds(const Json &params);
// By media type, else by the path's extension.
bool isImageAttachment(const QString &path, const QString &mediaType);

} // namespace command_params
