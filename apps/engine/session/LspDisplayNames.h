#pragma once

#include <QString>

namespace parv::engine {

// Chinese display name of an LSP parameter, by its key alone; the library's own name where no table or
// pattern knows the key. Pure; safe on any thread.
QString openSourceParameterName(const QString &key, const QString &libraryName);

// Chinese display text of an LSP enumeration item; the item itself where nothing applies.
QString openSourceItemName(QString item);

} // namespace parv::engine
