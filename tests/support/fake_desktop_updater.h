#pragma once

#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

// The process's TLS default trusts the test authority while the object
// lives, so that the API client reaches an https fake as it would the cloud.
class TrustedTestAuthority {
public:
    explicit TrustedTestAuthority(const QByteArray &pem)
        : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusted = m_saved;
        trusted.addCaCertificates(QSslCertificate::fromData(pem));
        QSslConfiguration::setDefaultConfiguration(trusted);
    }
    ~TrustedTestAuthority() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    TrustedTestAuthority(const TrustedTestAuthority &) = delete;
    TrustedTestAuthority &operator=(const TrustedTestAuthority &) = delete;

private:
    QSslConfiguration m_saved;
};

// An "installer" the fake updater runs with the installer's switches: it
// leaves a mark in the folder given by "/D=" and exits with the code. The
// padding makes it large enough to be downloaded in pieces.
inline QByteArray fakeDesktopInstaller(int exitCode = 0, int padding = 0)
{
    QByteArray bytes = "#!/bin/sh\nmkdir -p \"${3#/D=}\" && echo installed > \"${3#/D=}/installed\"\nexit "
                       + QByteArray::number(exitCode) + "\n";
    if (padding > 0)
        bytes.append("#" + QByteArray(padding, 'x') + "\n");
    return bytes;
}

// A stand-in for Windows PowerShell: finds the script after "-File" and runs
// it with sh, passing the "-Name value" parameters on unchanged.
inline QByteArray fakePowerShellProgram()
{
    return QByteArrayLiteral("#!/bin/sh\n"
                             "while [ \"$#\" -gt 0 ] && [ \"$1\" != -File ]; do shift; done\n"
                             "shift\n"
                             "script=\"$1\"; shift\n"
                             // The script file starts with a byte-order mark, which sh would
                             // read as part of the first command.
                             "tail -c +4 \"$script\" > \"$script.sh\"\n"
                             "exec sh \"$script.sh\" \"$@\"\n");
}

// Writes the fake interpreter into `path` and makes it executable.
inline bool writeFakePowerShell(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(fakePowerShellProgram()) < 0)
        return false;
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The updater's duties in sh, small: parameters by name, the handshake, the
// log, the status file replaced through its ".tmp", a private copy of the
// package that is hashed and run, and the failure path with its error code.
// The main process is not waited for: in tests it is the test itself.
// `mode` "silent" never answers; "normal" updates.
inline QString fakeUpdaterScript(const char *mode = "normal")
{
    return QString::fromUtf8(R"SH(
mode=)SH") + QString::fromUtf8(mode)
           + QString::fromUtf8(R"SH(
while [ "$#" -gt 1 ]; do
  name="${1#-}"; eval "P_$name=\"\$2\""; shift 2
done
if [ "$mode" = silent ]; then sleep 60; exit 0; fi
phase=startup
exit_code=
log() { printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S.000')" "$1" >> "$P_LogPath"; }
status() {
  extra=""
  if [ -n "$exit_code" ]; then extra=",\"installer_exit_code\":$exit_code"; fi
  printf '{"schema":1,"attempt_id":"%s","state":"%s","target_version":"%s","phase":"%s","error_code":"%s","message":"%s","fallback_started":%s,"updated_at":"%s"%s}' \
    "$P_AttemptId" "$1" "$P_ExpectedVersion" "$phase" "$2" "$3" "${4:-false}" "$(date -u '+%Y-%m-%dT%H:%M:%S.000000Z')" "$extra" > "$P_StatusPath.tmp"
  mv -f "$P_StatusPath.tmp" "$P_StatusPath"
}
fail() {
  log "ERROR phase=$phase: $1"
  status failed "${phase}_failed" "$1" false
  exit 1
}
printf '%s' "$P_AttemptId" > "$P_HandshakePath"
log "Updater started. pid=$$ mainPid=$P_MainPid"
log "Handoff acknowledged"
status started
phase=verify_package
[ -f "$P_PackagePath" ] || fail "Installer package was not found"
echo "$P_ExpectedSha256" | grep -Eq '^[0-9a-fA-F]{64}$' || fail "Expected package SHA-256 is invalid"
private="$(dirname "$P_StatusPath")/package-$P_AttemptId"
(umask 077; mkdir -p "$private") || fail "Private folder cannot be made"
copy="$private/$(basename "$P_PackagePath")"
cp "$P_PackagePath" "$copy" || fail "Installer package cannot be copied"
actual="$(sha256sum "$copy" | cut -d' ' -f1)"
expected="$(printf '%s' "$P_ExpectedSha256" | tr 'A-F' 'a-f')"
[ "$actual" = "$expected" ] || fail "Package SHA-256 mismatch"
phase=install
status installer_started
sh "$copy" /S /TOVIRA_EXPLICIT_INSTALL=1 "/D=$P_InstallDir"
exit_code=$?
[ "$exit_code" -eq 0 ] || fail "Installer exited with code $exit_code"
phase=complete
status succeeded
log "Updater finished successfully"
)SH");
}

// Waits in real time until the fake updater has written its handshake into
// the hand-off folder, then moves the virtual clock a poll at a time so that
// the application's wait finds it, until `done` holds.
template<typename Done>
bool passDesktopUpdateHandshake(VirtualClock &clock, const QString &handoffRoot, Done done)
{
    return waitUntil([&] {
        const QDir root(handoffRoot);
        for (const QString &name : root.entryList({QStringLiteral("handoff-*.ready")}, QDir::Files))
            if (QFileInfo(root.filePath(name)).size() > 0) {
                clock.advance(std::chrono::milliseconds(100));
                break;
            }
        return done();
    });
}

// Serves the installer at the route, cut once: a request without a range
// gets its first `cut` bytes under the whole length and then silence; a
// range request gets the rest from its start.
inline void serveInstallerCutThenResumable(FakeCloud &cloud, const QString &route, const QByteArray &installer,
                                           qint64 cut)
{
    cloud.onRequest("GET", route, [installer, cut](const FakeRequest &request) {
        const QByteArray range = request.header("range").value_or(QByteArray());
        if (range.isEmpty()) {
            FakeResponse response = FakeResponse::text(200, installer.left(cut), "application/octet-stream");
            response.contentLength = installer.size();
            response.delivery = FakeResponse::Delivery::bodyThenStall;
            return response;
        }
        const qint64 start = range.mid(6, range.size() - 7).toLongLong();
        FakeResponse response = FakeResponse::text(206, installer.mid(start), "application/octet-stream");
        response.headers.append({"Content-Range", "bytes " + QByteArray::number(start) + '-'
                                                      + QByteArray::number(installer.size() - 1) + '/'
                                                      + QByteArray::number(installer.size())});
        return response;
    });
}
