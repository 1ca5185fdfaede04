#pragma once

#include <QtCore/QString>

// The id of the conversation project a name stands for: "project_" and the
// 32-bit FNV-1a hash of the trimmed, lower-cased name's UTF-16 code units in
// eight hex digits. Names that differ only in case or surrounding blanks give
// the same id; a blank name gives empty text.
QString conversationProjectIdForName(const QString &name);
