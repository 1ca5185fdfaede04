/*
 * Measures the joined text by a running total that append adjusts as lines come and go, instead of
 * joining them each time.
 */
#include "agent_kernel/jsonrpc/json_rpc_stderr_tail.h"

namespace {

constexpr int kStderrTailLines = 32;
constexpr qsizetype kStderrLineLimit = 1024;
constexpr qsizetype kStderrTailLimit = 4096;

const QString &tailSeparator()
{
    static const QString separator = QStringLiteral(" | ");
    return separator;
}

} // namespace

void JsonRpcStderrTail::append(const QString &line)
{
    const QString kept = line.size() > kStderrLineLimit ? line.left(kStderrLineLimit) + QStringLiteral("...") : line;
    if (!m_lines.isEmpty())
        m_joinedSize += tailSeparator().size();
    m_joinedSize += kept.size();
    m_lines.append(kept);
    while (m_lines.size() > kStderrTailLines || (m_lines.size() > 1 && m_joinedSize > kStderrTailLimit)) {
        // The loop runs only with two lines or more, so one separator leaves with the first line.
        // Four cut lines make 4 * 1027 + 9 = 4117 characters, so one goes.
        m_joinedSize -= m_lines.constFirst().size() + tailSeparator().size();
        m_lines.removeFirst();
    }
}

QString JsonRpcStderrTail::text() const
{
    return m_lines.join(tailSeparator());
}
