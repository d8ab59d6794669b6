#pragma once

// Whether bytes are one JSON text exactly as RFC 8259 writes it. Qt's reader is lenient where the grammar is
// not (".5", "1.", "\x" escapes, raw control characters in strings, a byte-order mark), so a request line is
// checked here first. Grammar only: UTF-8 and the range of numbers are left to the reader. Main thread.

#include <QByteArrayView>

namespace parv::engine::control {

bool strictJson(QByteArrayView text);

} // namespace parv::engine::control
