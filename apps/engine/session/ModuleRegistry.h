#pragma once

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace parv::modules {

// Admits effect-module manifests (contract version 1) whole or not at all and renders what it admitted
// as one catalogue object. Used once per process by the effect catalogue build; one thread at a time.
class ModuleRegistry {
public:
    // Empties error on entry. On false, error holds one message and the registry is unchanged.
    bool addManifest(const QJsonObject &manifest, const QSet<QString> &compiledKinds, QString &error);
    // {"contractVersion": 1, "packages", "effects" in admission order, "thirdPartyAvailable": false}.
    QJsonObject catalog() const;

private:
    QJsonObject effectsByType;
    QJsonObject packageVersions;
    QList<QString> typeOrder;
};

} // namespace parv::modules
