#pragma once

// The one line a maintenance run prints: a compact JSON object with sorted keys and a line feed.

#include "Result.h"

#include <QJsonObject>
#include <QString>

#include <string>

namespace parv::maintenance {

inline constexpr std::string_view Protocol = "io.parv.maintenance.v1";
// Printed in place of a document that cannot be encoded.
inline constexpr std::string_view EncodingFailedLine = "{\"ok\":false,\"status\":\"json_encoding_failed\"}\n";

struct EncodedResult {
    std::string line;  // the document and its line feed, or EncodingFailedLine
    int exitCode = 1;  // 0 when ok, 1 when not or when the document could not be encoded
};

// The base keys "protocol", "command", "ok", "status" and "affected", then the extra ones. A status that is
// not UTF-8 cannot be encoded.
EncodedResult encodeResult(const QString &command, const Result &result, const QJsonObject *extra = nullptr);

} // namespace parv::maintenance
