#pragma once

#include <qcoro/qcorotask.h>

// A task that has nothing to do: awaiting it finishes at once.
inline QCoro::Task<void> finishedTask()
{
    co_return;
}

// The value type of a QCoro::Task.
template<typename T>
struct TaskValue;
template<typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};
