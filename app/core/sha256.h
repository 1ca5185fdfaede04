#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <memory>

class QIODevice;
struct evp_md_ctx_st;

// SHA-256 through OpenSSL's libcrypto, the one digest code of the
// application. A failure of the library itself raises StateError.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView bytes);
    // Reads the device to its end; false when it stops short of the end.
    bool addData(QIODevice &device);

    // The 32-byte digest of everything added; the object takes no more data.
    QByteArray result();
    // The same as lower-case hex.
    QString hexResult();

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
};

// The 32-byte digest of the bytes.
QByteArray sha256(QByteArrayView bytes);
// Lower-case hex SHA-256 of the bytes.
QString sha256Hex(QByteArrayView bytes);
// Lower-case hex SHA-256 of a file's content, read as a stream. Blocking.
// Raises FileSystemError when the file cannot be read.
QString sha256OfFile(const QString &path);
