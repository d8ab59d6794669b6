/*
 * Checks the rules for control lines, replies and request admission by calling the functions
 * directly, with no socket, engine process or event loop. Most tests walk a table in which each
 * row holds an input and the exact result expected for it, so a new edge case is usually one more
 * row. Incoming bytes are covered by cutting a buffer into lines, checking a line's JSON syntax
 * and admitting the parsed object; outgoing ones by building an ack, turning it into a packet and
 * testing that packet against the queue limits. Rows sit on both sides of each size limit, and
 * refusal texts are compared whole.
 */
#include "control/ControlFraming.h"
#include "control/RequestAdmission.h"
#include "control/StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace control = parv::engine::control;

TEST(ControlFraming, CutsLinesAtTheLimit)
{
    struct Case
    {
        QByteArray buffer;
        // Tells an empty line from no line yet: a lone newline gives Line, an empty buffer gives
        // NeedMore, and the line text is empty both times.
        control::Cut cut;
        QByteArray line;
        // What stays in the buffer afterwards. A cut line leaves together with its newline;
        // NeedMore and TooLong leave the buffer as it was.
        QByteArray rest;
    };
    // The limit counts the bytes before the newline. MaxLineBytes of them plus a newline is still
    // a line, and without the newline the answer is to wait; one byte more is TooLong, even when a
    // newline and a good line follow. A carriage return before the newline stays in the line.
    const QByteArray longest(control::MaxLineBytes, 'x');
    const Case cases[] = {
        {"{}\n{\"a\"", control::Cut::Line, "{}", "{\"a\""},
        {"{\"a\"", control::Cut::NeedMore, "", "{\"a\""},
        {"", control::Cut::NeedMore, "", ""},
        {"\n", control::Cut::Line, "", ""},
        {"{}\r\n", control::Cut::Line, "{}\r", ""},
        {longest + "\n", control::Cut::Line, longest, ""},
        {longest, control::Cut::NeedMore, "", longest},
        {longest + "x", control::Cut::TooLong, "", longest + "x"},
        {longest + "x\n{}\n", control::Cut::TooLong, "", longest + "x\n{}\n"},
    };
    for (const Case &c : cases) {
        QByteArray buffer = c.buffer;
        QByteArray line;
        // Only the first 20 bytes are shown on failure, since some rows are longer than
        // MaxLineBytes.
        EXPECT_EQ(control::cutLine(buffer, line), c.cut) << c.buffer.left(20).constData();
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST(ControlFraming, PacketLimits)
{
    struct Case
    {
        qint64 queued;
        qint64 packet;
        bool fits;
    };
    // Both limits are inclusive. With MaxQueuedBytes - 100 queued, a packet of 100 fills the queue
    // exactly and fits, while 101 does not. A packet over MaxPacketBytes is refused even with
    // nothing queued, and a negative size on either side never fits.
    const Case cases[] = {
        {0, control::MaxPacketBytes, true},
        {0, control::MaxPacketBytes + 1, false},
        {control::MaxQueuedBytes - 100, 100, true},
        {control::MaxQueuedBytes - 100, 101, false},
        {control::MaxQueuedBytes, 0, true},
        {-1, 10, false},
        {0, -1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(control::packetFits(c.queued, c.packet), c.fits) << c.queued << " " << c.packet;
}

TEST(ControlFraming, AckFieldsReplaceTheReplyFields)
{
    // The type, id and faultEpoch here clash with fields the ack sets itself, so the checks below
    // show which side wins; ok does not clash and must come through.
    const QJsonObject reply{{"ok", true}, {"error", ""}, {"type", "mine"}, {"id", 99}, {"faultEpoch", "x"}};
    // Both numbers are the largest of their unsigned types. The generation travels as a string
    // because a JSON number read as a double is exact only up to 2^53; the 32-bit epoch fits as a
    // number.
    const QJsonObject ack = control::ack(reply, QJsonValue(7), "abc", 18446744073709551615ull, 4294967295u);
    EXPECT_EQ(ack.value("type").toString(), "ack");
    EXPECT_EQ(ack.value("id").toInt(), 7);
    EXPECT_EQ(ack.value("engineInstance").toString(), "abc");
    EXPECT_EQ(ack.value("ownerGeneration").toString(), "18446744073709551615");
    EXPECT_EQ(ack.value("faultEpoch").toInteger(), 4294967295ll);
    EXPECT_TRUE(ack.value("ok").toBool());

    // With an undefined id the field must be missing altogether; the reply's own 99 must not show
    // through.
    const QJsonObject noId = control::ack(reply, QJsonValue(QJsonValue::Undefined), "abc", 1, 0);
    EXPECT_FALSE(noId.contains("id"));
    // Ids are echoed as given, whatever their type.
    EXPECT_EQ(control::ack(reply, QJsonValue("1"), "abc", 1, 0).value("id").toString(), "1");

    // The newline ends a packet, so a second one inside would split it in two for the reader. No
    // value in this ack holds a space, so a space could only come from indented output.
    const QByteArray packet = control::packet(ack);
    EXPECT_TRUE(packet.endsWith('\n'));
    EXPECT_EQ(packet.count('\n'), 1);
    EXPECT_FALSE(packet.contains(' '));
}

TEST(RequestAdmission, RefusesWithTheFirstFailingRule)
{
    // These texts must match the returned refusals character for character.
    const QString owner = "控制权限与当前连接不匹配，请重新连接后重试";
    const QString badId = "请求编号必须是严格递增的正安全整数，重复或旧请求未执行";
    const QString invalid = "无效控制消息";
    struct Case
    {
        const char *json;
        double lastId;
        // Empty means the request is admitted.
        QString refusal;
    };
    // Each row is judged against instance "E" and generation 3. The generation must be the string
    // "3", so the number 3 and "03" are both refused. The row with a wrong instance, a string id
    // and a numeric op breaks three rules and must get the owner refusal. Missing args are
    // accepted, but null or an array is not.
    const Case cases[] = {
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5,"op":"x","args":{}})", 4, ""},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5,"op":"x"})", 4, ""},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":9007199254740991,"op":"x"})", 4, ""},
        {R"({"engineInstance":"e","ownerGeneration":"3","id":5,"op":"x"})", 4, owner},
        {R"({"engineInstance":"E","ownerGeneration":3,"id":5,"op":"x"})", 4, owner},
        {R"({"engineInstance":"E","ownerGeneration":"03","id":5,"op":"x"})", 4, owner},
        {R"({"ownerGeneration":"3","id":5,"op":"x"})", 4, owner},
        {R"({"engineInstance":"e","ownerGeneration":"3","id":"x","op":5})", 4, owner},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":4,"op":"x"})", 4, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":3,"op":"x"})", 4, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":4.5,"op":"x"})", 4, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":"5","op":"x"})", 4, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":0,"op":"x"})", 0, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":-1,"op":"x"})", 0, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":9007199254740992,"op":"x"})", 4, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","op":"x"})", 0, badId},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5,"op":"x","args":null})", 4, invalid},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5,"op":"x","args":[]})", 4, invalid},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5,"op":7})", 4, invalid},
        {R"({"engineInstance":"E","ownerGeneration":"3","id":5})", 4, invalid},
    };
    for (const Case &c : cases) {
        const QJsonObject line = QJsonDocument::fromJson(c.json).object();
        parv::engine::control::Request request;
        EXPECT_EQ(parv::engine::control::admitRequest(line, "E", 3, c.lastId, request), c.refusal) << c.json;
        // The filled request is checked only for admitted rows.
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(request.op, "x");
            EXPECT_EQ(request.id, line.value("id").toDouble());
        }
    }
}

// A reply carrying a session document reuses the document's text; the packet must still be exactly what
// the writer makes of the whole reply, whatever keys sort around "document" and whatever it contains.
TEST(ControlFraming, PacketsCarryingADocumentAreTheWritersBytes)
{
    // The nested "document" key, the escaped quotes, the newline and the non-ASCII name would
    // expose a packet built by careless text searching or escaping.
    const QJsonObject document{{"schema", 5},
                               {"channels", QJsonArray{QJsonObject{{"id", "ch \"1\""}, {"document", QJsonValue()}}}},
                               {"name", QString::fromUtf8("麦克风\n")}};
    // QJsonObject keeps its keys sorted, so "accepted" is written before "document", and "ok"
    // after it.
    const QJsonObject replies[] = {
        {{"ok", true}, {"document", document}, {"sessionRevision", 3}, {"type", "ack"}},
        {{"accepted", true}, {"document", document}},   // a key before "document"
        {{"document", QJsonObject{}}, {"ok", true}},     // an empty document
        {{"document", "text"}, {"ok", true}},            // not an object
        {{"document", document}},                        // alone
    };
    for (const QJsonObject &reply : replies) {
        const QByteArray expected = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
        EXPECT_EQ(control::packet(reply), expected);
        EXPECT_EQ(control::packet(reply), expected); // the remembered text gives the same bytes
    }
}

// The request-id rule on its own: admission refuses exactly what it refuses (the table above).
TEST(RequestAdmission, FreshRequestIdRule)
{
    struct Case
    {
        QJsonValue id;
        double last;
        bool fresh;
    };
    // An id must be a whole number from 1 to 9007199254740991 (2^53 - 1) and above the last one.
    // Beyond that range neighbouring integers can share one double, so "greater than the last"
    // would stop being reliable.
    const Case cases[] = {
        {1, 0, true},
        {9007199254740991.0, 9007199254740990.0, true},
        {9007199254740991.0, 0, true},
        {1, 1, false},                     // equal to the last
        {2, 5, false},                     // older
        {0, 0, false},                     // below 1
        {-3, -5, false},                   // below 1 even above the last
        {1.5, 0, false},                   // a fraction
        {9007199254740992.0, 0, false},    // past the safe range
        {std::numeric_limits<double>::infinity(), 0, false},
        {QStringLiteral("1"), 0, false},   // a numeric string
        {QJsonValue(), 0, false},
        {true, 0, false},
    };
    // The id is wrapped in an array for the message because a QJsonDocument holds only an object
    // or an array at its top level; infinity is printed as null.
    for (const Case &c : cases)
        EXPECT_EQ(control::freshRequestId(c.id, c.last), c.fresh)
            << QJsonDocument(QJsonArray{c.id}).toJson(QJsonDocument::Compact).constData() << " after " << c.last;
}

// Request lines are JSON as RFC 8259 writes it; Qt's reader alone takes several of the refused forms.
TEST(ControlFraming, OnlyStrictJsonIsARequestLine)
{
    // Raw literals pass their backslashes on to the checker as JSON escapes. In the ordinary
    // literals the compiler resolves the escapes, so those rows contain the actual control or
    // byte-order-mark bytes.
    const struct {
        const char *line;
        bool json;
    } rows[] = {
        {R"({"path":"monitor.mic","value":0.5})", true},
        {R"({"path":"monitor.mic","value":.5})", false},
        {R"({"value":-.5})", false},
        {R"({"value":1.})", false},
        {R"({"value":1.e5})", false},
        {R"({"value":+1})", false},
        {R"({"value":01})", false},
        {R"({"value":0x10})", false},
        {R"({"value":NaN})", false},
        {R"({"value":Infinity})", false},
        {R"({"value":1e})", false},
        {R"({"value":-})", false},
        {R"({"value":-0,"b":1E+5,"c":2.5e-3,"d":10})", true},
        {"{\"text\":\"a\x01b\"}", false},     // a raw control character in a string
        {"{\"text\":\"a\tb\"}", false},       // a raw tab in a string
        {R"({"text":"\x41"})", false},            // no such escape
        {R"({"text":"\u00e9\n\"\\\/\b\f\r\t"})", true},
        {R"({"text":"\u00g9"})", false},
        {"\xef\xbb\xbf{}", false},              // a byte-order mark
        {" {}\r", true},                       // white space, a carriage return before the newline included
        {"{}\x0c", false},                     // a form feed is no JSON white space
        {R"({"a":[1,[2,{"b":[]}],{}],"c":{},"d":true,"e":false,"f":null})", true},
        {R"({"a":[1,]})", false},
        {R"({"a":1,})", false},
        {R"({"a":1}})", false},
        {R"({"a":[})", false},
        {R"({"a"})", false},
        {R"({1:2})", false},
        {R"({"a":tru})", false},
        {R"({"a":1 2})", false},
        {R"({"a":"open})", false},
        {"", false},
        {"[]", true},
    };
    // Only syntax is judged here: a top-level array passes, although the engine closes the
    // connection on such a line.
    for (const auto &row : rows)
        EXPECT_EQ(control::strictJson(QByteArray(row.line)), row.json) << row.line;

    // Nesting is followed without recursion: a line of the largest size nests as deep as it likes.
    const qsizetype half = control::MaxLineBytes / 2;
    EXPECT_TRUE(control::strictJson(QByteArray(half, '[') + QByteArray(half, ']')));
    // One closing bracket short: the depth still open at the end of the input must cause a
    // refusal.
    EXPECT_FALSE(control::strictJson(QByteArray(half, '[') + QByteArray(half - 1, ']')));
}
