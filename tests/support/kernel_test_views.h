#pragma once

#include "agent_kernel/kernel_event.h"
#include "agent_kernel/kernel_turn.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

// Views of what the kernel tests collect: the events a kernel published, the
// diagnostic records it wrote and the lines a fake agent program read.

std::vector<KernelEvent> eventsOfKind(const std::vector<KernelEvent> &events, KernelEventKind kind);
std::vector<Json> recordsNamed(const std::vector<JsonObject> &records, const char *event);
// The lines that are JSON objects with that "method", parsed.
std::vector<Json> messagesWithMethod(const QStringList &lines, const char *method);

// "started <turn id>", or the message of the start's failure.
QCoro::Task<QString> turnStartOutcome(QCoro::Task<KernelTurnHandle> start);
