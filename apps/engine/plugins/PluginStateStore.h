#pragma once

// The owner-only, quota-limited, content-addressed store of large plug-in states. A plain value:
// nothing is kept between calls, so a plug-in control thread may construct one per use. States of
// at most 512 KiB stay inline in the session document; larger ones become a blob and a reference.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>

namespace parv::plugins {

class PluginStateStore
{
public:
    using Cancel = std::function<bool()>;

    struct Limits {
        qint64 maxBytes = 1073741824;
        int maxFiles = 4096;
        int lockWaitMs = 5000;
    };

    // One of the process's two slots for large-state work; destroying it gives the slot back.
    class AdmissionToken
    {
    public:
        AdmissionToken() = default;
        ~AdmissionToken();
        AdmissionToken(const AdmissionToken &) = delete;
        AdmissionToken &operator=(const AdmissionToken &) = delete;
    };
    using Admission = std::unique_ptr<AdmissionToken>;

    PluginStateStore();
    explicit PluginStateStore(QString root);
    PluginStateStore(QString root, Limits limits);

    // "<generic data>/Parv/PluginState/v1" through the storage helper (isolated runs stay inside
    // their root), cleaned; empty when the platform has no such location.
    static QString defaultRoot();
    static Admission admit(QString &error, Cancel cancel, int waitMs);
    // Empty when the class id is not 32 hexadecimal digits.
    static QString identityDigest(const QByteArray &state, const QString &classId);

    bool capture(const QByteArray &state, const QString &classId, QJsonValue &out, QString &error, Cancel cancel = {},
                 AdmissionToken *admission = nullptr) const;
    bool importBlob(const QJsonObject &record, const QString &classId, const QByteArray &state, QString &error,
                    Cancel cancel = {}, AdmissionToken *admission = nullptr) const;
    bool hydrate(const QJsonValue &value, const QString &classId, QByteArray &out, QString &error, Cancel cancel = {},
                 AdmissionToken *admission = nullptr) const;
    bool verifiedBlob(const QJsonObject &record, const QString &classId, QByteArray &out, QString &error,
                      Cancel cancel = {}, AdmissionToken *admission = nullptr) const;

    const QString &root() const { return root_; }
    const Limits &limits() const { return limits_; }

private:
    bool verify(const QJsonObject &record, const QString &classId, const QByteArray &state, QString &error) const;

    QString root_;
    Limits limits_;
};

} // namespace parv::plugins
