/*
 * Converts device UIDs to text ids and back, and recognises UIDs built from a fixed prefix and a
 * UUID-shaped tail. An id is accepted only in the exact spelling the encoder produces.
 */
#include "base/EndpointIds.h"

namespace parv::engine {

QString endpointIdForUid(const QByteArray &uid)
{
    return QString::fromLatin1(uid.toBase64());
}

bool uidForEndpointId(const QString &endpointId, QByteArray &uid)
{
    // Cleared first, so a refused id leaves the output empty.
    uid.clear();
    if (endpointId.isEmpty())
        return false;
    const QByteArray text = endpointId.toLatin1();
    // Characters outside Latin-1 do not survive the round trip and are refused here.
    if (QString::fromLatin1(text) != endpointId)
        return false;
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding must reproduce the input: "QQ" without padding is refused because "A" encodes as
    // "QQ==".
    if (!decoded || decoded.decoded.toBase64() != text)
        return false;
    uid = decoded.decoded;
    return true;
}

} // namespace parv::engine

namespace parv::platform::mac {

bool internalCaptureDeviceUid(const QByteArray &uid)
{
    static constexpr char prefix[] = "io.parv.capture.";
    constexpr int prefixLength = sizeof(prefix) - 1;
    if (uid.size() != prefixLength + 36 || !uid.startsWith(prefix))
        return false;
    for (int i = 0; i < 36; ++i) {
        const char c = uid.at(prefixLength + i);
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return false;
    }
    return true;
}

} // namespace parv::platform::mac
