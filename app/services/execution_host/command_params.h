#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <initializer_list>
#include <utility>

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
// A JSON object of the given members, for a traced stage's fields.
Json stageFields(std::initializer_list<std::pair<const char *, Json>> members);

} // namespace command_params
