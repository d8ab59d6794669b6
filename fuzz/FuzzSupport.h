#pragma once

// What the harnesses share: one application object with a private settings store, and the input as JSON.

#include <QByteArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace parv::fuzz {

// The process's application object, with settings in a fresh temporary folder (made once).
void initialiseApplication();

QByteArray bytesOf(const uint8_t *data, size_t size);

// The input parsed as a JSON object; empty when it is not one.
QJsonObject objectOf(const uint8_t *data, size_t size);

} // namespace parv::fuzz
