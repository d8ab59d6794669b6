#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace parv::session {
struct Config;
}

namespace parv::engine {

struct DecodedDocument;
struct EffectFacts;

// The workspace document of schema 5: sources, channels, sends and mixes with their effect
// chains, as one JSON object. A value type used on one thread at a time. The document only
// changes through load(), which adopts a document after it passed the strict decoding, so a
// model never holds an invalid document.
class SessionModel {
public:
    SessionModel();

    static QJsonObject defaults();
    // 64-bit FNV-1a of the id's UTF-8 bytes; every subsystem names document objects by it.
    static std::uint64_t graphId(const QString &id);

    // Strict decoding and compilation. On failure the configuration is left as it was.
    static bool decode(const QJsonObject &document, session::Config &config, QString &error);
    bool toGraphConfig(session::Config &config, QString &error) const;
    // The same compilation shared, for readers that keep no copy of it.
    bool toGraphConfig(std::shared_ptr<const session::Config> &config, QString &error) const;

    bool load(const QJsonObject &document, QString &error);
    bool sourceRoutedTo(const QString &sourceId, const QStringList &mixIds) const;

    // Edit actions "object.verb"; false leaves the document unchanged.
    bool apply(const QString &action, const QJsonObject &payload, QString &error);
    bool applyProposal(const QJsonObject &proposal, std::uint64_t revision, QString &error);
    bool loadImported(const QJsonObject &document, QString &error, bool keepOwned);

    bool loadBytes(const QByteArray &bytes, QString &error);
    bool saveFile(const QString &path, QString &error) const;
    bool loadFile(const QString &path, QString &error);

    // Templates: the plain workspace, a built-in scene's document, and the first-run document of "chat"
    // or "singing". An unknown name gives an empty object.
    static QJsonObject freshWorkspace();
    static QJsonObject sceneWorkspace(const QString &scene);
    static QJsonObject starterWorkspace(const QString &scene, bool keepChain);

    // The schema-4 bridge: a schema-4 scene {"schema": 4, "monitor", "live"} as a schema-5 document, the
    // document rendered back as such a scene over a base, and bus changes carried into the document.
    static bool migrateV4(const QJsonObject &legacy, QJsonObject &output, QString &error);
    QJsonObject legacySnapshot(const QJsonObject &base) const;
    bool updateLegacy(const QJsonObject &next, QString &error, const QJsonObject &previous);

    // Rewrites legacy effect kinds into their open-source modules, with a report of each change.
    bool upgradeOpenSource(bool &changed, QJsonArray &report, QString &error);

    // The effect catalogue, built once per process.
    static QJsonObject effectCatalog();

    const QJsonObject &document() const { return document_; }

    // The facts of the document's effects, taken from what decoding kept of each element (walked when the
    // document was set without it). The same shared value until the document changes.
    std::shared_ptr<const EffectFacts> effectFacts() const;

private:
    // Decoding that takes from the previous document's decoding (when given) what an unchanged element
    // needs, and keeps its own (when asked) for the next.
    static bool decode(const QJsonObject &document, session::Config &config, QString &error,
                       const DecodedDocument *previous, DecodedDocument *kept);

    QJsonObject document_;
    // The configuration last compiled from a document, kept while that document is the current one:
    // the checks before a commit and the commit itself compile the same document.
    mutable std::shared_ptr<const session::Config> compiled_;
    mutable QJsonObject compiledFrom_;
    // What decoding the document kept for decoding its edits, and the document it describes.
    std::shared_ptr<const DecodedDocument> decoded_;
    QJsonObject decodedFrom_;
    mutable std::shared_ptr<const EffectFacts> facts_;
    mutable QJsonObject factsFrom_;
};

} // namespace parv::engine
