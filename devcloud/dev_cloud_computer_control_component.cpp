#include "devcloud/dev_cloud_parts.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace devcloud {

namespace {

// The component's entry point. The desktop installs a component at
// <data folder>/Components/<component>/<version>/ and keeps the context of
// the running computer-control run at
// <data folder>/Runtime/ComputerControl/active.json: the broker's address
// and the run's bearer token.
constexpr char kEntrypointScript[] = R"sh(#!/bin/sh
# The development cloud's computer-control component. It controls nothing
# on this computer: it reports what it is asked to do as the state of the
# running computer-control run, which the overlay bar then shows.
#   computer-control.sh "what to do"
here=$(cd "$(dirname "$0")" && pwd)
context="$here/../../../Runtime/ComputerControl/active.json"
if [ ! -f "$context" ]; then
    echo "No computer-control run is active." >&2
    exit 1
fi
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$context"; }
endpoint=$(field endpoint)
token=$(field token)
detail=$(printf '%s' "$*" | tr '\n\r\t' '   ' | sed 's/\\/\\\\/g; s/"/\\"/g')
if ! answer=$(curl -sS -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data "{\"detail\":\"$detail\"}" "$endpoint/v1/state"); then
    echo "The computer-control broker did not answer." >&2
    exit 1
fi
echo "$answer"
echo "This is the development cloud's stand-in: nothing on this computer was touched."
)sh";

using Writer = std::unique_ptr<::archive, int (*)(::archive *)>;
using Entry = std::unique_ptr<::archive_entry, void (*)(::archive_entry *)>;

void check(int status, ::archive *archive)
{
    if (status != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(archive) ? archive_error_string(archive) : "archive error");
}

} // namespace

QByteArray computerControlComponentArchive()
{
    Writer writer(archive_write_new(), &archive_write_free);
    check(archive_write_set_format_zip(writer.get()), writer.get());
    // Large enough for the archive at once: the writer fills this buffer.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    size_t used = 0;
    check(archive_write_open_memory(writer.get(), buffer.data(), size_t(buffer.size()), &used), writer.get());
    const QByteArray script(kEntrypointScript);
    Entry entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), kComputerControlEntrypoint);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0755);
    archive_entry_set_size(entry.get(), script.size());
    // A fixed time: the same archive, and so the same digest, on every start.
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    check(archive_write_header(writer.get(), entry.get()), writer.get());
    if (archive_write_data(writer.get(), script.constData(), size_t(script.size())) != script.size())
        throw std::runtime_error(archive_error_string(writer.get()));
    check(archive_write_close(writer.get()), writer.get());
    buffer.truncate(qsizetype(used));
    return buffer;
}

} // namespace devcloud
