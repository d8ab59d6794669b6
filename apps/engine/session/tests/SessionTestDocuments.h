#pragma once

#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

// Small helpers to build and edit session documents in tests.
namespace parv::testing {

inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The compact text in which documents and settings objects are stored.
inline QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A document as the model holds it once loaded (normalised); a refused load fails the calling test.
inline QJsonObject loaded(const QJsonObject &document)
{
    engine::SessionModel model;
    QString error;
    EXPECT_TRUE(model.load(document, error)) << error.toStdString();
    return model.document();
}

inline QJsonObject withArray(QJsonObject document, const QString &name,
                             const std::function<void(QJsonArray &)> &edit)
{
    QJsonArray array = document.value(name).toArray();
    edit(array);
    document.insert(name, array);
    return document;
}

// Edits one element (by index) of a document array.
inline QJsonObject withItem(QJsonObject document, const QString &name, qsizetype index,
                            const std::function<void(QJsonObject &)> &edit)
{
    return withArray(document, name, [&](QJsonArray &array) {
        QJsonObject item = array.at(index).toObject();
        edit(item);
        array.replace(index, item);
    });
}

inline QJsonObject findById(const QJsonObject &document, const QString &name, const QString &id)
{
    for (const QJsonValue &value : document.value(name).toArray())
        if (value.toObject().value(QLatin1String("id")).toString() == id)
            return value.toObject();
    return {};
}

inline QJsonObject gainEffect(const QString &id, double db = 0)
{
    return QJsonObject{{"id", id}, {"type", "gain"}, {"enabled", true}, {"parameters", QJsonObject{{"gainDb", db}}}};
}

} // namespace parv::testing
