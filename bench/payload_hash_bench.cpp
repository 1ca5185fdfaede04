// The payload hash of a 2 KB value: the canonical text, then its SHA-256.
// Baselines: a plain compact dump of the same value by the JSON library, and
// OpenSSL's one-shot SHA-256 of the same bytes.

#include "bench_timer.h"

#include "core/sha256.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace {

// A session payload of about 2 KB: nested objects with unsorted keys, text
// with non-ASCII and characters the canonical form escapes, integers and reals.
Json samplePayload()
{
    Json messages = Json::array();
    for (int i = 0; i < 8; ++i) {
        messages.push_back(Json{
            {"sender", i % 2 ? "pc" : "mobile"},
            {"id", "msg_" + std::to_string(1000 + i)},
            {"content", "第" + std::to_string(i) + "步: compare <a> & <b>, then 继续 — ok"},
            {"chunk_index", i},
            {"is_final", i == 7},
            {"score", 0.25 * i + 0.1},
            {"created_at", "2024-05-06T07:08:0" + std::to_string(i) + ".123Z"},
        });
    }
    return Json{
        {"session_id", "s_9f2c41d0a7"},
        {"conversation_id", "c_5e1b77"},
        {"kind", "sync_batch"},
        {"revision", 42},
        {"messages", messages},
        {"metadata", Json{{"model", "large-2"}, {"kernel_type", "codex"}, {"reasoning_effort", "high"}, {"total", 12.0}}},
    };
}

void bareSha256(const QByteArray &bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()), digest);
    keep(digest[0]);
}

} // namespace

int main()
{
    const Json payload = samplePayload();
    const QByteArray canonical = canonicalGoJson(payload).toUtf8();
    std::printf("canonical text: %lld bytes\n", static_cast<long long>(canonical.size()));

    printFigures("payloadSha256", "dump + OpenSSL SHA-256",
                 compare([&] { keep(payloadSha256(payload)); },
                         [&] {
                             const std::string text = payload.dump();
                             bareSha256(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
                         }));
    printFigures("canonicalGoJson", "json.dump()",
                 compare([&] { keep(canonicalGoJson(payload)); }, [&] { keep(payload.dump()); }));
    printFigures("sha256Hex", "OpenSSL SHA-256", compare([&] { keep(sha256Hex(canonical)); }, [&] { bareSha256(canonical); }));
    return 0;
}
