/*
 * Pins down which saved plug-in states are accepted and which message each refusal gives. One
 * table sends both saved forms, the inline JSON string and the reference record, through
 * validateValue; a second feeds raw bytes to validateNativeJson, and validClassId is checked
 * alone. The helpers build a valid record or string, so that a refused record differs from a good
 * one in a single field and the expected message points at it.
 */
#include <parv/plugins/StateValue.h>

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace parv::plugins::state;

namespace {

QJsonObject reference()
{
    return {{"version", 1},
            {"kind", "parv-plugin-state"},
            {"purpose", "vst3-opaque-state"},
            {"classId", "0123456789ABCDEF0123456789ABCDEF"},
            {"byteLength", 1},
            {"sha256", QString(64, u'0')}};
}

// An existing key is overwritten, so the record keeps its six fields and only the new value can
// cause a refusal.
QJsonObject referenceWith(const char *key, QJsonValue const &value)
{
    QJsonObject r = reference();
    r[key] = value;
    return r;
}

// The arguments go in without JSON escaping: the C++ text "YWJj\\n" becomes a JSON escape, which
// decodes to a real line break inside the stream.
QString inlineState(const char *component, const char *controller)
{
    return QStringLiteral(R"({"component":"%1","controller":"%2"})").arg(component, controller);
}

} // namespace

TEST(PluginStateValue, AcceptsOrRefusesEachForm)
{
    struct Case {
        QJsonValue value;
        const char *message; // null: accepted
    };
    const char *kind = "插件状态必须是内联字符串或带版本的引用记录";
    const char *record = "插件状态引用记录无效，已拒绝恢复";
    const char *length = "插件状态引用长度无效，已拒绝恢复";
    const char *digest = "插件状态引用摘要无效，已拒绝恢复";
    const char *base64 = "插件状态数据流不是规范的 Base64 编码，已拒绝恢复";
    const char *streams = "插件状态必须只包含组件与控制器两项数据流";
    QJsonObject seventh = reference();
    seventh["extra"] = 1;
    // The two runs of 'a' fix the limit: 524288 (512 * 1024) bytes pass the size check and then
    // fail as JSON, one more fails on size. The 200000 characters of U+4E2D stay under that count
    // but take 3 bytes each, 600000 in UTF-8. In a record a wrong type is a record error, while a
    // number or string of the right type but a bad value in byteLength or sha256 has its own
    // message.
    const Case cases[] = {
        {"", nullptr},
        {inlineState("", ""), nullptr},
        {inlineState("YWJj", "YWI="), nullptr},
        {inlineState("YWI", ""), base64},
        {inlineState("YWJ=", ""), base64}, // non-zero unused bits
        {inlineState("YW Jj", ""), base64},
        {inlineState("YWJj\\n", ""), base64},
        {inlineState("-_8=", ""), base64},
        {R"({"component":""})", streams},
        {R"({"component":"","controller":"","extra":""})", streams},
        {R"({"component":1,"controller":""})", "插件状态数据流无效或超出上限，已拒绝恢复"},
        {"[1]", "插件状态不是 JSON 对象，已拒绝恢复"},
        {QString(524288, u'a'), "插件状态不是 JSON 对象，已拒绝恢复"},
        {QString(524289, u'a'), "插件状态超过 512 KiB 持久化上限，保留已有状态"},
        {QString(200000, QChar(0x4e2d)), "插件状态的 UTF-8 数据超过 512 KiB 持久化上限，保留已有状态"},
        {QJsonValue::Null, kind},
        {QJsonValue::Undefined, kind},
        {3, kind},
        {true, kind},
        {QJsonArray{}, kind},
        {reference(), nullptr},
        {referenceWith("version", 1.0), nullptr},
        {referenceWith("byteLength", 44739280), nullptr},
        {referenceWith("version", "1"), record},
        {referenceWith("version", 2), record},
        {seventh, record},
        {referenceWith("kind", "other"), record},
        {referenceWith("classId", "0123456789abcdef0123456789abcdef"), record},
        {referenceWith("sha256", 5), record},
        {referenceWith("byteLength", 0), length},
        {referenceWith("byteLength", 44739281), length},
        {referenceWith("byteLength", 12.5), length},
        {referenceWith("byteLength", 1e300), length},
        {referenceWith("sha256", QString(63, u'0')), digest},
        {referenceWith("sha256", QString(65, u'0')), digest},
        {referenceWith("sha256", QString(63, u'0') + "A"), digest},
    };
    for (auto const &c : cases) {
        // The old text must be gone after either outcome: replaced by the refusal or emptied on
        // acceptance.
        QString error = "previous";
        bool const ok = validateValue(c.value, error);
        QString const label = c.value.isString() ? c.value.toString().left(60) : QString::number(int(c.value.type()));
        if (c.message) {
            EXPECT_FALSE(ok) << label.toStdString();
            EXPECT_EQ(error, QString::fromUtf8(c.message)) << label.toStdString();
        } else {
            EXPECT_TRUE(ok) << label.toStdString() << " " << error.toStdString();
            EXPECT_TRUE(error.isEmpty());
        }
    }
}

TEST(PluginStateValue, NativeJsonIsStrict)
{
    struct Case {
        QByteArray bytes;
        const char *message;
    };
    // A leading byte order mark is refused although it is valid UTF-8, and text cut after two
    // bytes of a three-byte character counts as bad encoding, not as broken JSON. The doubled
    // "component" must be noticed while reading, since a parsed QJsonObject keeps one value per
    // key.
    const Case cases[] = {
        {"", nullptr},
        {R"({"component":"YWJj","controller":""})", nullptr},
        {R"( { "component" : "YWJj" , "controller" : "" } )", nullptr},
        {R"({"controller":"","component":"YWJj"})", nullptr},
        {"\xEF\xBB\xBF{\"component\":\"\",\"controller\":\"\"}", "插件状态不是严格的 UTF-8 编码，已拒绝恢复"},
        {"{\"component\":\"\",\"controller\":\"\xE4\xB8", "插件状态不是严格的 UTF-8 编码，已拒绝恢复"},
        {R"({"component":""})", "原生插件状态必须只包含组件与控制器两项数据流"},
        {R"({"component":"","component":"","controller":""})", "原生插件状态包含重复字段，已拒绝恢复"},
        {R"({"component":"","controller":1})", "原生插件状态数据流无效或超出上限，已拒绝恢复"},
        {R"({"component":"YWI","controller":""})", "原生插件状态数据流必须是规范的 Base64 编码且不超过 16 MiB"},
    };
    for (auto const &c : cases) {
        QString error = "previous";
        bool const ok = validateNativeJson(c.bytes, error);
        if (c.message) {
            EXPECT_FALSE(ok) << c.bytes.toStdString();
            EXPECT_EQ(error, QString::fromUtf8(c.message)) << c.bytes.toStdString();
        } else {
            EXPECT_TRUE(ok) << c.bytes.toStdString() << " " << error.toStdString();
        }
    }
}

TEST(PluginStateValue, ClassIdsOfEitherCase)
{
    // Mixed case passes here, while the reference record above refuses a lower-case id. The
    // refused ids have 31 digits and a final g.
    EXPECT_TRUE(validClassId("0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(validClassId("0123456789abcdefABCDEF012345678"));
    EXPECT_FALSE(validClassId("0123456789abcdefABCDEF012345678g"));
}
