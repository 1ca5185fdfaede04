#pragma once

#include "core/errors.h"
#include "core/one_shot_signal.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class Clock;

// The download was stopped by its caller's abort trigger; no other failure
// of the download has this type.
class NativeUpdateDownloadAborted : public AppError {
public:
    NativeUpdateDownloadAborted();
};

struct NativeUpdateDownloadOptions {
    // Once fired, the request in flight is aborted and the download fails
    // with NativeUpdateDownloadAborted; it also ends a retry wait at once.
    std::optional<OneShotSignal> abortTrigger{};
    // From 1 to kMaxNativeUpdateSize when given.
    std::optional<qint64> expectedSize{};
    // Bytes in the partial file so far, and the total; once per chunk.
    std::function<void(qint64 received, qint64 total)> onProgress{};
    // Before each retry: its attempt number, what failed, and where it
    // resumes.
    std::function<void(int nextAttempt, const std::exception_ptr &failure, qint64 resumeOffset)> onRetry{};
    // Before a hash is computed.
    std::function<void()> onVerifying{};
    // The target's path with ".partial" added when empty.
    QString partialFile{};
    // The system clock when none; not owned.
    Clock *clock = nullptr;
    // PEM certificates trusted beside the system's authorities.
    QByteArray extraCertificateAuthorities{};
};

inline constexpr qint64 kMaxNativeUpdateSize = 536870912;
inline constexpr int kNativeUpdateDownloadAttempts = 5;
inline constexpr std::chrono::seconds kNativeUpdateHeadTimeout{30};
inline constexpr std::chrono::seconds kNativeUpdateChunkTimeout{180};

// Downloads an installer into the partial file and moves it to the target
// only once its size and SHA-256 match; gives the target's path. A target
// already holding the right bytes is given back without a request. A broken
// transfer resumes from the partial file's length with a range request,
// over up to five attempts with waits of 2, 4, 6 and 8 s. Redirects are
// refused (a 3xx is a rejection), the body is asked for without encoding,
// and TLS errors are never ignored. The partial file stays after every
// failure except a hash mismatch, so that a later call resumes it.
QCoro::Task<QString> downloadVerifiedNativeUpdate(QString targetFile, QString sha256, QUrl url,
                                                  NativeUpdateDownloadOptions options = {});
