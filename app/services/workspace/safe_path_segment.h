#pragma once

#include <QtCore/QString>

// Makes a text from outside (a workspace id, a session or command id) one
// folder or file name that is safe on every system: trimmed; control
// characters and < > : " / \ | ? * become "_"; trailing dots and blanks are
// dropped (Windows drops them, so two names would meet in one folder); a
// name of dots only becomes "_"; and a Windows device name (con, prn, aux,
// nul, com1-9, lpt1-9, with or without an extension, any case) gets a "_" in
// front, since files move between devices. The empty text stays empty.
QString safePathSegment(const QString &text);
