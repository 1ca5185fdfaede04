#include "agent_kernel/jsonrpc/json_rpc_envelope_scan.h"

#include <QtCore/QByteArray>

namespace {

bool isBlank(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool isDigit(char byte)
{
    return byte >= '0' && byte <= '9';
}

// Walks one line from its start; every step moves forward, so the scan is
// linear in the line's length.
class Scanner {
public:
    explicit Scanner(QByteArrayView line)
        : m_line(line)
    {
    }

    JsonRpcEnvelopeScan run()
    {
        skipBlanks();
        if (!take('{'))
            return m_scan;
        int depth = 1;
        bool atKey = true;
        while (m_at < m_line.size() && depth > 0) {
            const char byte = m_line[m_at];
            if (byte == '"') {
                const QByteArrayView text = readString();
                if (depth == 1 && atKey) {
                    atKey = false;
                    readMemberOf(text);
                }
                continue;
            }
            ++m_at;
            if (byte == '{' || byte == '[')
                ++depth;
            else if (byte == '}' || byte == ']')
                --depth;
            else if (byte == ',' && depth == 1)
                atKey = true;
        }
        return m_scan;
    }

private:
    void skipBlanks()
    {
        while (m_at < m_line.size() && isBlank(m_line[m_at]))
            ++m_at;
    }

    bool take(char byte)
    {
        if (m_at >= m_line.size() || m_line[m_at] != byte)
            return false;
        ++m_at;
        return true;
    }

    // At an opening quote: the string's raw bytes, escapes left as they are.
    // Ends at the line's end when the string does not close.
    QByteArrayView readString()
    {
        const qsizetype start = ++m_at;
        while (m_at < m_line.size()) {
            const char byte = m_line[m_at];
            if (byte == '\\') {
                m_at += 2;
                continue;
            }
            if (byte == '"')
                return m_line.sliced(start, m_at++ - start);
            ++m_at;
        }
        m_at = m_line.size();
        return m_line.sliced(start);
    }

    // After a key at the top level: reads the value when the key is one of
    // the envelope's; any other value is left to the main walk.
    void readMemberOf(QByteArrayView key)
    {
        skipBlanks();
        if (!take(':'))
            return;
        skipBlanks();
        if (m_at >= m_line.size())
            return;
        if (key == "method") {
            m_scan.hasMethod = m_line[m_at] != 'n';
            return;
        }
        if (key != "id" || m_scan.id)
            return;
        if (m_line[m_at] == '"') {
            m_scan.id = digitsValue(readString());
            return;
        }
        const qsizetype start = m_at;
        if (m_line[m_at] == '-')
            ++m_at;
        while (m_at < m_line.size() && isDigit(m_line[m_at]))
            ++m_at;
        // A real or a number cut by the line's end is no request's id.
        if (m_at < m_line.size() && (m_line[m_at] == '.' || m_line[m_at] == 'e' || m_line[m_at] == 'E'))
            return;
        if (m_at == m_line.size())
            return;
        m_scan.id = digitsValue(m_line.sliced(start, m_at - start));
    }

    static std::optional<qint64> digitsValue(QByteArrayView text)
    {
        bool ok = false;
        const qint64 value = QByteArray(text.data(), text.size()).toLongLong(&ok, 10);
        if (!ok || text.isEmpty() || !(isDigit(text.front()) || text.front() == '-'))
            return std::nullopt;
        return value;
    }

    QByteArrayView m_line;
    qsizetype m_at = 0;
    JsonRpcEnvelopeScan m_scan;
};

} // namespace

JsonRpcEnvelopeScan JsonRpcEnvelopeScan::of(QByteArrayView line)
{
    return Scanner(line).run();
}
