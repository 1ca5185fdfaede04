#pragma once

#include <qcoro/qcorotask.h>

// The value type of a QCoro::Task.
template<typename T>
struct TaskValue;
template<typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};
