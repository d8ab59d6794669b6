#pragma once

class QJsonArray;
class QJsonObject;
class QString;

namespace parv::engine {

// The effect catalogue: the built-in package, the two compiled-in manifests, the LSP-backed rows and
// the product row; or {"effects": [], "thirdPartyAvailable": false, "error"} when a registration fails.
// Built once per process on first use (any thread; late callers wait) and handed out by value.
QJsonObject sharedEffectCatalog();

// One build, from the manifests at the given paths (the compiled-in resources by default).
QJsonObject buildEffectCatalog();
QJsonObject buildEffectCatalog(QString const &freeManifestPath, QString const &proManifestPath);

// The descriptors of the seven LSP-backed kinds listed before the matcher, in catalogue order.
QJsonArray openSourceEffectCatalog();

} // namespace parv::engine
