/*
 * Tests which module manifests a registry admits and what catalogue it then renders. A table of
 * small mutations drives the first test: each row edits a new copy of one valid manifest, offers
 * it to an empty registry and compares the verdict and the exact message. The later tests call one
 * registry several times, because order of admission, clashes with what is already held and the
 * package limit only show across calls. Since a refusal must change nothing, they compare the
 * whole catalogue before and after it.
 */
#include "session/ModuleRegistry.h"
#include "session/tests/QtPrinters.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <limits>

using parv::modules::ModuleRegistry;

namespace {

// Parse errors are dropped: malformed text gives a null document, whose object() is empty. A typo
// in one of the literals below therefore shows up as a refused or unequal manifest, not as a parse
// failure.
QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A manifest that uses every optional key once, so each fault below breaks exactly one rule.
QJsonObject validManifest()
{
    // The details serve the rows below. Resources appear in both accepted forms, an object with an
    // id and a bare string, and the first effect refers to both. "extra" is a default without a
    // parameter record, which is admitted. The second effect carries just the required keys, so it
    // also proves that the others may be left out. Changing an id or a default here can make
    // several rows fail for a second reason.
    return parse(R"({
      "contractVersion": 1, "packageId": "acme.pack", "version": "2.0", "cmakeEntry": "build/CMakeLists.txt",
      "resources": [{"id": "clip.a", "path": "a.wav"}, "clip.b"],
      "presets": [{"id": "x"}],
      "effects": [{
        "typeId": "acme.gain", "type": "acme.gain", "name": "Gain", "version": "1", "tier": "pro",
        "uiEntry": "ui/Gain.qml", "contractVersion": 1, "algorithm": "a gain", "stateVersion": 1,
        "latencySamples": 0, "tailSamples": 10, "infiniteTail": false, "channels": [1, 2],
        "sampleRates": [48000], "sidechain": false, "resourceIds": ["clip.a", "clip.b"],
        "defaults": {"gainDb": 0, "bands": [1, 2], "on": true, "label": "x", "extra": 5},
        "parameters": {
          "gainDb": {"type": "number", "default": 0, "min": -60, "max": 24, "unit": "dB", "eventId": 1},
          "bands": {"type": "array", "default": [1, 2], "length": 2, "min": 0, "max": 10},
          "on": {"type": "boolean", "default": true},
          "label": {"type": "string", "default": "x"}
        }
      }, {
        "typeId": "acme.delay", "name": "Delay", "version": "1", "tier": "free", "defaults": {}
      }]
    })");
}

using Mutation = std::function<void(QJsonObject &)>;

// Edits the first effect only, the one with all the optional keys. An undefined value means that
// the key is to be missing.
void setEffect(QJsonObject &manifest, const QString &key, const QJsonValue &value)
{
    // toArray() and toObject() return copies, so changing them does not reach the manifest by
    // itself.
    QJsonArray effects = manifest.value("effects").toArray();
    QJsonObject effect = effects.at(0).toObject();
    if (value.isUndefined())
        effect.remove(key);
    else
        effect.insert(key, value);
    // Written back from the inside out: the effect into the array, then the array into the
    // manifest. Without both steps the mutation would be lost and a fault row would test the valid
    // manifest.
    effects[0] = effect;
    manifest.insert("effects", effects);
}

// Puts one parameter record into the first effect and, if a default is given, the matching entry
// into "defaults". The two are separate arguments so that a row can make them disagree or leave
// the entry out.
void setParameter(QJsonObject &manifest, const QString &name, const QJsonObject &record,
                  const QJsonValue &defaultValue = QJsonValue::Undefined)
{
    QJsonArray effects = manifest.value("effects").toArray();
    QJsonObject effect = effects.at(0).toObject();
    // Starts from the records already there, so the new one is judged beside valid neighbours and
    // a refusal can be put down to it.
    QJsonObject parameters = effect.value("parameters").toObject();
    parameters.insert(name, record);
    effect.insert("parameters", parameters);
    // Without a default the "defaults" object stays as it was. For a new name this leaves a record
    // whose key is absent there, which is itself one of the faults.
    if (!defaultValue.isUndefined()) {
        QJsonObject defaults = effect.value("defaults").toObject();
        defaults.insert(name, defaultValue);
        effect.insert("defaults", defaults);
    }
    // The same write-back as in setEffect, one level deeper: record, parameters, effect, array,
    // manifest.
    effects[0] = effect;
    manifest.insert("effects", effects);
}

// Wraps the leaf in the given number of arrays, so nested(2, 0.5) is [[0.5]] and nested(0, 0.5) is
// the bare number. It builds the two sides of the depth limit, 16 and 17.
QJsonValue nested(int arrays, const QJsonValue &leaf)
{
    // Kept as a QJsonValue so that the braces in the loop build an array with one element, adding
    // a level on each pass.
    QJsonValue value = leaf;
    for (int i = 0; i < arrays; ++i)
        value = QJsonArray{value};
    return value;
}

// One row of the table: a change to the valid manifest and the verdict it must lead to.
struct Fault {
    // Shown by SCOPED_TRACE, so a failing row can be found by its name.
    const char *what;
    // Gets a valid manifest and edits it in place; it should break one rule only, or the message
    // may come from another rule than the row names.
    Mutation mutate;
    const char *message; // nullptr: admitted
};

// Several rules share this text: a bad or repeated typeId, an overlong name, an unknown tier and
// defaults of the wrong kind. Matching it does not tell which of them refused the manifest.
const QString Identity = QStringLiteral("效果标识、版本、权益或默认状态无效或重复");
// Likewise shared by the checks on a single parameter, from a missing type to a depth of 17
// arrays.
const QString Parameter = QStringLiteral("参数类型、单位、默认值或范围无效");

// Many rows come in pairs around a limit, one just inside and one just outside: 96 and 97
// characters for packageId, 64 and 65 for version, 1920000 and 1920001 for latency. Keep both
// halves when a limit moves; a single row would not notice a bound that is off by one.
std::vector<Fault> faults()
{
    // The inner lambda outlives this call, so it captures by value. The key is held as a bare
    // pointer, which is enough because the rows pass string literals.
    auto top = [](const char *key, QJsonValue v) {
        return [key, v](QJsonObject &m) { if (v.isUndefined()) m.remove(key); else m.insert(key, v); };
    };
    // Same idea for a key of the first effect; setEffect handles the undefined value.
    auto eff = [](const char *key, QJsonValue v) { return [key, v](QJsonObject &m) { setEffect(m, key, v); }; };
    // The record goes in under "p", a name the valid manifest does not use, so it is added to the
    // four existing records and replaces none. A row that leaves out the second argument gets no
    // entry in "defaults".
    auto param = [](QJsonObject record, QJsonValue def = QJsonValue::Undefined) {
        return [record, def](QJsonObject &m) { setParameter(m, "p", record, def); };
    };
    // 255 letters after "b/" make 257 characters, cut to 256: the longest path admitted. The row
    // for 257 appends one more letter to this string, so only the length differs between the two.
    const QString longPath = QString(255, u'a').prepend(u"b/").left(256);
    return {
        {"valid manifest", [](QJsonObject &) {}, nullptr},
        {"contract version 1.0", top("contractVersion", 1.0), nullptr},
        {"contract version string", top("contractVersion", "1"), "模块清单版本、包标识或效果列表无效"},
        {"contract version 2", top("contractVersion", 2), "模块清单版本、包标识或效果列表无效"},
        {"no packageId", top("packageId", QJsonValue::Undefined), "模块清单版本、包标识或效果列表无效"},
        {"packageId of 96", top("packageId", QString(96, u'p')), nullptr},
        {"packageId of 97", top("packageId", QString(97, u'p')), "模块清单版本、包标识或效果列表无效"},
        {"packageId leading dot", top("packageId", ".pack"), "模块清单版本、包标识或效果列表无效"},
        {"packageId leading dash", top("packageId", "-pack"), "模块清单版本、包标识或效果列表无效"},
        {"packageId trailing newline", top("packageId", "pack\n"), "模块清单版本、包标识或效果列表无效"},
        {"packageId with space", top("packageId", "a pack"), "模块清单版本、包标识或效果列表无效"},
        {"version of 64", top("version", QString(64, u'v')), nullptr},
        {"version of 65", top("version", QString(65, u'v')), "模块清单版本、包标识或效果列表无效"},
        {"version of spaces", top("version", "   "), "模块清单版本、包标识或效果列表无效"},
        {"version with NUL", top("version", QString("1") + QChar(u'\0')), "模块清单版本、包标识或效果列表无效"},
        {"effects not array", top("effects", QJsonObject{}), "模块清单版本、包标识或效果列表无效"},
        {"empty effects", top("effects", QJsonArray{}), nullptr},
        {"65 effects",
         [](QJsonObject &m) {
             // Each effect has its own typeId and all the required keys, so the number of effects
             // is the one thing wrong.
             QJsonArray many;
             for (int i = 0; i < 65; ++i)
                 many.append(QJsonObject{{"typeId", QString("e%1").arg(i)}, {"name", "n"}, {"version", "1"},
                                         {"tier", "free"}, {"defaults", QJsonObject{}}});
             m.insert("effects", many);
         },
         "模块清单超过容量限制"},
        {"one byte over 1 MiB",
         [](QJsonObject &m) {
             // The size is measured on the compact text without the padding member. Adding that
             // member costs a comma, the quoted name, a colon and two quotes, 9 bytes in all, and
             // then one byte for each "x".
             const qsizetype size = QJsonDocument(m).toJson(QJsonDocument::Compact).size();
             const qsizetype overhead = QByteArray(R"(,"pad":"")").size();
             // size + 9 + (1048576 - size - 9 + 1) = 1048577, one byte too many. Because the sum
             // starts from the measured size, it stays right when the valid manifest is edited.
             m.insert("pad", QString(1048576 - size - overhead + 1, u'x'));
         },
         "模块清单超过容量限制"},
        {"exactly 1 MiB",
         [](QJsonObject &m) {
             // The same sum without the extra byte lands on 1048576, which is still admitted, so
             // the limit is inclusive. The row also shows that an unknown top-level key is no
             // fault.
             const qsizetype size = QJsonDocument(m).toJson(QJsonDocument::Compact).size();
             const qsizetype overhead = QByteArray(R"(,"pad":"")").size();
             m.insert("pad", QString(1048576 - size - overhead, u'x'));
         },
         nullptr},
        {"cmakeEntry absolute", top("cmakeEntry", "/CMakeLists.txt"), "模块构建入口必须是包内相对路径"},
        {"cmakeEntry number", top("cmakeEntry", 1), "模块构建入口必须是包内相对路径"},
        {"resources not array", top("resources", "clip"), "模块资源引用无效"},
        {"65 resources",
         [](QJsonObject &m) {
             // Distinct ids, so that the count is at fault and not a repetition.
             QJsonArray list;
             for (int i = 0; i < 65; ++i)
                 list.append(QString("r%1").arg(i));
             m.insert("resources", list);
             // The first effect refers to "clip.a" and "clip.b", which the new list no longer has.
             // Emptying its references keeps that second fault out of the row.
             setEffect(m, "resourceIds", QJsonArray{});
         },
         "模块资源引用无效"},
        {"resource without id", top("resources", QJsonArray{QJsonObject{{"path", "a.wav"}}}), "模块资源标识无效或重复"},
        {"resource repeated", top("resources", QJsonArray{"a", QJsonObject{{"id", "a"}}}), "模块资源标识无效或重复"},
        {"effect not object", top("effects", QJsonArray{1}), "效果描述必须为对象"},
        {"typeId missing", eff("typeId", QJsonValue::Undefined), "效果标识、版本、权益或默认状态无效或重复"},
        {"typeId repeated in manifest",
         [](QJsonObject &m) {
             // setEffect reaches only the first effect, so the second is edited by hand here. It
             // has no "type" key, so taking over the first one's typeId causes a repetition and no
             // mismatch between type and typeId.
             QJsonArray effects = m.value("effects").toArray();
             QJsonObject second = effects.at(1).toObject();
             second.insert("typeId", "acme.gain");
             effects[1] = second;
             m.insert("effects", effects);
         },
         "效果标识、版本、权益或默认状态无效或重复"},
        {"name of 129", eff("name", QString(129, u'n')), "效果标识、版本、权益或默认状态无效或重复"},
        {"tier Free", eff("tier", "Free"), "效果标识、版本、权益或默认状态无效或重复"},
        {"defaults array", eff("defaults", QJsonArray{}), "效果标识、版本、权益或默认状态无效或重复"},
        {"type differs", eff("type", "acme.other"), "稳定效果类型与 typeId 不一致"},
        {"empty uiEntry", eff("uiEntry", ""), nullptr},
        {"uiEntry doubled slash", eff("uiEntry", "ui//a"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry trailing slash", eff("uiEntry", "ui/"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry dot step", eff("uiEntry", "ui/./a"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry parent step", eff("uiEntry", "../a"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry backslash", eff("uiEntry", "ui\\a"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry drive colon", eff("uiEntry", "c:ui"), "效果编辑器入口必须是包内相对路径"},
        {"uiEntry of 256", eff("uiEntry", longPath), nullptr},
        {"uiEntry of 257", eff("uiEntry", longPath + u'x'), "效果编辑器入口必须是包内相对路径"},
        {"effect contract 2", eff("contractVersion", 2), "效果契约版本不兼容"},
        {"algorithm blank", eff("algorithm", " "), "算法描述无效"},
        {"latency at limit", eff("latencySamples", 1920000), nullptr},
        {"latency over limit", eff("latencySamples", 1920001), "状态版本、延迟或尾音无效"},
        {"latency negative", eff("latencySamples", -1), "状态版本、延迟或尾音无效"},
        {"latency fraction", eff("latencySamples", 0.5), "状态版本、延迟或尾音无效"},
        {"latency string", eff("latencySamples", "0"), "状态版本、延迟或尾音无效"},
        {"stateVersion fraction", eff("stateVersion", 1.5), "状态版本、延迟或尾音无效"},
        {"infiniteTail number", eff("infiniteTail", 0), "无限尾音标记无效"},
        {"channels empty", eff("channels", QJsonArray{}), "模块格式能力无效"},
        {"channels four", eff("channels", QJsonArray{1, 2, 1, 2}), "模块格式能力无效"},
        {"channels not array", eff("channels", 2), "模块格式能力无效"},
        {"channels 3", eff("channels", QJsonArray{3}), "模块格式不支持或重复"},
        {"channels repeated", eff("channels", QJsonArray{1, 1}), "模块格式不支持或重复"},
        {"channels string", eff("channels", QJsonArray{"2"}), "模块格式不支持或重复"},
        {"channels stereo", eff("channels", QJsonArray{2}), nullptr},
        {"sample rate 22050", eff("sampleRates", QJsonArray{22050}), "模块格式不支持或重复"},
        {"sidechain string", eff("sidechain", "no"), "侧链能力必须为布尔值"},
        {"resourceIds not array", eff("resourceIds", "clip.a"), "效果资源依赖无效"},
        {"resourceIds unknown", eff("resourceIds", QJsonArray{"clip.z"}), "效果引用了缺失或重复资源"},
        {"resourceIds repeated", eff("resourceIds", QJsonArray{"clip.a", "clip.a"}), "效果引用了缺失或重复资源"},
        {"parameters array", eff("parameters", QJsonArray{}), "参数描述无效"},
        {"parameter without default", param({{"type", "number"}}, 0), "参数类型、单位、默认值或范围无效"},
        {"parameter default differs", param({{"type", "number"}, {"default", 1}}, 0), "参数类型、单位、默认值或范围无效"},
        {"parameter default 1 equals 1.0", param({{"type", "number"}, {"default", 1}}, 1.0), nullptr},
        {"parameter key not in defaults", param({{"type", "number"}, {"default", 0}}), "参数类型、单位、默认值或范围无效"},
        {"parameter record not object",
         [](QJsonObject &m) {
             // setParameter accepts only objects as records, so this row goes through the levels
             // itself. The default for gainDb stays in place; just its record turns into a number.
             QJsonArray effects = m.value("effects").toArray();
             QJsonObject e = effects.at(0).toObject();
             QJsonObject p = e.value("parameters").toObject();
             p.insert("gainDb", 0);
             e.insert("parameters", p);
             effects[0] = e;
             m.insert("effects", effects);
         },
         "参数类型、单位、默认值或范围无效"},
        {"number record, boolean default", param({{"type", "number"}, {"default", true}}, true), "参数类型、单位、默认值或范围无效"},
        {"type integer", param({{"type", "integer"}, {"default", 1}}, 1), "参数类型、单位、默认值或范围无效"},
        {"type missing", param({{"default", 1}}, 1), "参数类型、单位、默认值或范围无效"},
        {"default above max", param({{"type", "number"}, {"default", 2}, {"min", 0}, {"max", 1}}, 2), "参数类型、单位、默认值或范围无效"},
        {"default at bounds", param({{"type", "number"}, {"default", 1}, {"min", 1}, {"max", 1}}, 1), nullptr},
        {"array element above max",
         param({{"type", "array"}, {"default", QJsonArray{0.5, 2}}, {"max", 1}}, QJsonArray{0.5, 2}),
         "参数类型、单位、默认值或范围无效"},
        {"strings in array not ranged",
         param({{"type", "array"}, {"default", QJsonArray{"zz", 0.5}}, {"max", 1}}, QJsonArray{"zz", 0.5}), nullptr},
        {"min above max with string default",
         param({{"type", "string"}, {"default", "s"}, {"min", 5}, {"max", 1}}, "s"), "参数类型、单位、默认值或范围无效"},
        {"min not a number", param({{"type", "number"}, {"default", 0}, {"min", "0"}}, 0), "参数类型、单位、默认值或范围无效"},
        {"unit of 33", param({{"type", "number"}, {"default", 0}, {"unit", QString(33, u'u')}}, 0), "参数类型、单位、默认值或范围无效"},
        {"empty unit", param({{"type", "number"}, {"default", 0}, {"unit", ""}}, 0), nullptr},
        {"length mismatch",
         param({{"type", "array"}, {"default", QJsonArray{1, 2, 3, 4, 5, 6, 7}}, {"length", 8}},
               QJsonArray{1, 2, 3, 4, 5, 6, 7}),
         "参数类型、单位、默认值或范围无效"},
        {"length on scalar", param({{"type", "number"}, {"default", 0}, {"length", 1}}, 0), "参数类型、单位、默认值或范围无效"},
        {"items window holds 8",
         param({{"type", "array"}, {"default", QJsonArray{1, 2, 3, 4, 5, 6, 7, 8}}, {"minItems", 0}, {"maxItems", 8}},
               QJsonArray{1, 2, 3, 4, 5, 6, 7, 8}),
         nullptr},
        {"items window empty default",
         param({{"type", "array"}, {"default", QJsonArray{}}, {"minItems", 0}, {"maxItems", 8}}, QJsonArray{}), nullptr},
        {"nine items over maxItems 8",
         param({{"type", "array"}, {"default", QJsonArray{1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"minItems", 0}, {"maxItems", 8}},
               QJsonArray{1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "参数类型、单位、默认值或范围无效"},
        {"maxItems 1025", param({{"type", "array"}, {"default", QJsonArray{}}, {"maxItems", 1025}}, QJsonArray{}), "参数类型、单位、默认值或范围无效"},
        {"maxItems 2.5", param({{"type", "array"}, {"default", QJsonArray{}}, {"maxItems", 2.5}}, QJsonArray{}), "参数类型、单位、默认值或范围无效"},
        {"minItems above count", param({{"type", "array"}, {"default", QJsonArray{1}}, {"minItems", 2}}, QJsonArray{1}), "参数类型、单位、默认值或范围无效"},
        {"minItems on scalar", param({{"type", "number"}, {"default", 0}, {"minItems", 0}}, 0), "参数类型、单位、默认值或范围无效"},
        {"16 arrays deep examined", param({{"type", "array"}, {"default", nested(16, 0.5)}, {"max", 1}}, nested(16, 0.5)), nullptr},
        {"16 arrays deep out of range",
         param({{"type", "array"}, {"default", nested(16, 2)}, {"max", 1}}, nested(16, 2)), "参数类型、单位、默认值或范围无效"},
        {"17 arrays deep fails whatever it holds",
         param({{"type", "array"}, {"default", nested(17, "s")}}, nested(17, "s")), "参数类型、单位、默认值或范围无效"},
    };
}

TEST(ModuleRegistry, ManifestRulesGiveTheirMessages)
{
    for (const Fault &fault : faults()) {
        SCOPED_TRACE(fault.what);
        // A new manifest and a new registry for each row: neither an earlier mutation nor an
        // admitted package may affect the next verdict.
        QJsonObject manifest = validManifest();
        fault.mutate(manifest);
        ModuleRegistry registry;
        // Filled beforehand so that the check for an empty error below proves that success clears
        // it. With an empty string to start with, a registry that never wrote to it would pass as
        // well.
        QString error = QStringLiteral("stale");
        // The empty list says that no effect type is compiled in. That is no reason for refusal;
        // it only affects the availability written to the catalogue.
        const bool admitted = registry.addManifest(manifest, {}, error);
        if (fault.message == nullptr) {
            EXPECT_TRUE(admitted) << error.toStdString();
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_FALSE(admitted);
            // The whole text is compared, so a manifest refused by the wrong rule fails the row
            // even though the verdict is right.
            EXPECT_EQ(error, QString::fromUtf8(fault.message));
            // A refused manifest leaves nothing behind.
            EXPECT_EQ(registry.catalog(), ModuleRegistry().catalog());
        }
    }
}

TEST(ModuleRegistry, EmptyRegistryRendersEmptyCatalogue)
{
    // Compared as objects, so the order of keys in the literal has no meaning. All four keys must
    // be there even when nothing has been admitted.
    EXPECT_EQ(ModuleRegistry().catalog(), parse(R"({"contractVersion":1,"packages":{},"effects":[],"thirdPartyAvailable":false})"));
}

TEST(ModuleRegistry, StampsEffectsAndListsThemInAdmissionOrder)
{
    ModuleRegistry registry;
    QString error;
    QJsonObject first = validManifest();
    // Claims that the registry must overrule: the effect is not in the list of compiled types
    // below, yet calls itself available and brings its own reason.
    setEffect(first, "available", true);
    setEffect(first, "reason", "mine");
    // Only the delay is named as compiled, so one manifest yields an available and an unavailable
    // effect.
    ASSERT_TRUE(registry.addManifest(first, {"acme.delay"}, error)) << error.toStdString();

    // The opposite case: a compiled effect that carries a reason for being unavailable. The reason
    // has to be gone from the catalogue.
    QJsonObject second = parse(R"({"contractVersion": 1, "packageId": "other", "version": "0.1",
      "effects": [{"typeId": "other.fx", "name": "Fx", "version": "1", "tier": "free", "defaults": {},
                   "reason": "stale"}]})");
    ASSERT_TRUE(registry.addManifest(second, {"other.fx"}, error));

    const QJsonObject catalog = registry.catalog();
    // Packages are rendered as a map from packageId to version, not as a list, so admission order
    // shows in the effects alone.
    EXPECT_EQ(catalog.value("packages").toObject(), parse(R"({"acme.pack": "2.0", "other": "0.1"})"));
    const QJsonArray effects = catalog.value("effects").toArray();
    // Two effects from the first manifest and one from the second. This is an ASSERT because the
    // lines after it index into the array.
    ASSERT_EQ(effects.size(), 3);
    const QJsonObject gain = effects.at(0).toObject();
    const QJsonObject delay = effects.at(1).toObject();
    const QJsonObject fx = effects.at(2).toObject();
    EXPECT_EQ(gain.value("typeId"), QJsonValue("acme.gain"));
    EXPECT_EQ(delay.value("typeId"), QJsonValue("acme.delay"));
    EXPECT_EQ(fx.value("typeId"), QJsonValue("other.fx"));

    // Not compiled: listed, but unavailable with the reason; a manifest's own claims are overridden.
    EXPECT_EQ(gain.value("available"), QJsonValue(false));
    EXPECT_EQ(gain.value("reason"), QJsonValue("模块尚未编译并接入宿主"));
    // The manifest gives packageId at the top level only; the registry copies it into the effect.
    EXPECT_EQ(gain.value("packageId"), QJsonValue("acme.pack"));
    EXPECT_EQ(gain.value("contractVersion"), QJsonValue(1));
    // value() gives Undefined for a missing key. The event id belongs to the parameter record,
    // checked next, and must not leak up to the effect.
    EXPECT_EQ(gain.value("eventId"), QJsonValue::Undefined);
    EXPECT_EQ(gain.value("parameters").toObject().value("gainDb").toObject().value("eventId"), QJsonValue(1));

    EXPECT_EQ(delay.value("available"), QJsonValue(true));
    EXPECT_FALSE(delay.contains("reason"));
    // The delay's manifest has no "type", so the registry must have filled it in from typeId.
    EXPECT_EQ(delay.value("type"), QJsonValue("acme.delay"));
    EXPECT_FALSE(fx.contains("reason"));
    EXPECT_EQ(catalog.value("thirdPartyAvailable"), QJsonValue(false));
}

TEST(ModuleRegistry, RefusesKnownPackagesAndTypesWithoutPartialAdmission)
{
    ModuleRegistry registry;
    QString error;
    ASSERT_TRUE(registry.addManifest(validManifest(), {}, error));
    // The reference for both refusals below: each has to leave the catalogue equal to this one.
    const QJsonObject before = registry.catalog();

    // Both the package and its effect types are known by now. The message expected is the one
    // about the package, which fixes the order of the two checks.
    EXPECT_FALSE(registry.addManifest(validManifest(), {}, error));
    EXPECT_EQ(error, QStringLiteral("模块包已注册"));
    EXPECT_EQ(registry.catalog(), before);

    // The clash is the second effect: the first, valid one must not be admitted either.
    QJsonObject clash = parse(R"({"contractVersion": 1, "packageId": "late", "version": "1", "effects": [
      {"typeId": "late.fx", "name": "Fx", "version": "1", "tier": "free", "defaults": {}},
      {"typeId": "acme.gain", "name": "Gain", "version": "1", "tier": "free", "defaults": {}}]})");
    EXPECT_FALSE(registry.addManifest(clash, {}, error));
    EXPECT_EQ(error, Identity);
    EXPECT_EQ(registry.catalog(), before);

    // A successful call empties a stale error.
    QJsonObject fine = clash;
    // Keeps the packageId and the first effect of the refused manifest. It would be refused now if
    // the failed attempt had left either "late" or "late.fx" registered.
    fine.insert("effects", QJsonArray{clash.value("effects").toArray().at(0)});
    EXPECT_TRUE(registry.addManifest(fine, {}, error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(ModuleRegistry, HoldsAtMostThirtyTwoPackages)
{
    ModuleRegistry registry;
    QString error;
    // The manifests have no effects, so nothing but the number of packages grows towards a limit.
    for (int i = 0; i < 32; ++i) {
        QJsonObject manifest{{"contractVersion", 1}, {"packageId", QString("p%1").arg(i)}, {"version", "1"},
                             {"effects", QJsonArray{}}};
        ASSERT_TRUE(registry.addManifest(manifest, {}, error)) << i;
    }
    // Full: even a repeated packageId gets the capacity message.
    QJsonObject repeated{{"contractVersion", 1}, {"packageId", "p0"}, {"version", "1"}, {"effects", QJsonArray{}}};
    EXPECT_FALSE(registry.addManifest(repeated, {}, error));
    EXPECT_EQ(error, QStringLiteral("模块清单超过容量限制"));
    // Still 32: the refused repetition neither added an entry nor removed the one it repeats.
    EXPECT_EQ(registry.catalog().value("packages").toObject().size(), 32);
}

TEST(ModuleRegistry, RefusesNonFiniteNumbersInsideDefaults)
{
    QJsonObject manifest = validManifest();
    // JSON text has no way to write an infinity, so this manifest cannot be a row parsed from a
    // literal and is built in memory.
    const double inf = std::numeric_limits<double>::infinity();
    // The same array is used in the record and in the defaults, and no min or max is given.
    // Neither a mismatch nor a range can then explain the refusal, which leaves the infinity
    // inside the array.
    setParameter(manifest, "p", {{"type", "array"}, {"default", QJsonArray{1, inf}}}, QJsonArray{1, inf});
    ModuleRegistry registry;
    QString error;
    EXPECT_FALSE(registry.addManifest(manifest, {}, error));
    EXPECT_EQ(error, Parameter);
}

} // namespace
