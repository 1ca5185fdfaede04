#pragma once

#include <qcoro/qcorotask.h>

class QNetworkReply;

// Resumes on the next sign of progress of a reply: its head, body bytes, its
// end or its destruction. Streamed exchanges wait here between reads.
QCoro::Task<void> nextReplyProgress(QNetworkReply *reply);
