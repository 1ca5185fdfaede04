/*
 * Converts between bytes and text and cuts text by UTF-16 units. The two UTF-8 decoders use the
 * same flags and differ in whether an error is reported, and boundedText trims before it relies on
 * leftCodeUnits for the cut.
 */
#include "core/text.h"

#include <QtCore/QStringDecoder>

#include <algorithm>

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of holding it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // Decoding is lazy and runs on conversion to QString, so the type must be spelled out for
    // hasError() to see the result.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString utf8Text(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

QString boundedText(const QString &text, qsizetype maxUnits)
{
    return leftCodeUnits(text.trimmed(), std::max<qsizetype>(maxUnits, 0));
}

QByteArray base64UrlEncode(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding);
}

std::optional<QByteArray> base64UrlDecode(const QByteArray &text)
{
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding
                                                           | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    return std::move(result.decoded);
}

QString leftCodeUnits(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // With "a" and an emoji (3 units), limit 2 would end on the high half, so only "a" is kept.
    if (limit > 0 && text.at(limit - 1).isHighSurrogate())
        --limit;
    return text.left(limit);
}

QString rightCodeUnits(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    if (limit > 0 && text.at(text.size() - limit).isLowSurrogate())
        --limit;
    return text.right(limit);
}
