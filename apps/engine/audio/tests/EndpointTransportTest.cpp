/*
 * Pins down an endpoint transport that can't run on this platform: starts are refused with a
 * readable error, and the remaining calls give fixed neutral answers. One transport instance goes
 * through every refused start, then through the queries, the flushes, the audio calls and the
 * snapshot, so a refusal must leave no state behind for the later checks. A separate death test
 * covers the isolated discovery mode, where a start must abort the process instead of returning an
 * error.
 */
#include "audio/EndpointTransport.h"

#include "base/DiscoveryMode.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using parv::engine::EndpointTransport;

TEST(EndpointTransport, RefusesEveryStartAndAnswersNeutrally)
{
    std::atomic<bool> stop{false};
    EndpointTransport transport(stop, std::make_shared<parv::audio::RunSafety>());
    struct Row {
        std::function<bool(QString &)> start;
        const char *text;
    };
    // Mask 32 is bit 5, one past the five slots 0 to 4, so it gets the mask error; 31 sets exactly
    // bits 0 to 4 and gets as far as the platform error. startMixSlots gives the platform error
    // even for 99, which has bits 5 and 6 set.
    const Row rows[] = {
        {[&](QString &e) { return transport.startSlots(32, true, true, e); }, "虚拟输出槽掩码无效"},
        {[&](QString &e) { return transport.startSlots(31, false, false, e); }, "当前平台不支持 Windows 虚拟端点服务"},
        {[&](QString &e) { return transport.startSlots(0, false, false, e); }, "当前平台不支持 Windows 虚拟端点服务"},
        {[&](QString &e) { return transport.startMixSlots(99, e); }, "当前平台不支持 Windows 虚拟端点服务"},
        {[&](QString &e) { return transport.start(true, true, true, e); }, "当前平台不支持 Windows 虚拟端点服务"},
    };
    for (const Row &row : rows) {
        // Fresh for each row, so a message left by an earlier row can't satisfy the comparison.
        QString error;
        EXPECT_FALSE(row.start(error));
        EXPECT_EQ(error, QString::fromUtf8(row.text));
        EXPECT_FALSE(transport.ready());
    }
    EXPECT_FALSE(stop.load()) << "the caller's stop flag is not touched";
    EXPECT_EQ(EndpointTransport::slotId(EndpointTransport::SlotId(5)), QString());
    EXPECT_EQ(EndpointTransport::slotId(EndpointTransport::Mix3), QStringLiteral("parv-endpoint:mix3"));
    EXPECT_FALSE(EndpointTransport::servicePresent());
    // The ticket from a refused request is empty, and polling it must report failure rather than
    // leave a caller waiting.
    EXPECT_EQ(transport.pollFlush(transport.requestFlush()), EndpointTransport::Failed);
    EXPECT_TRUE(transport.requestFlush().empty());
    EXPECT_FALSE(transport.flush());
    EXPECT_FALSE(transport.flushSlots(0));
    float block[4] = {1, 1, 1, 1};
    EXPECT_FALSE(transport.readApp(block, 2));
    EXPECT_EQ(block[0], 1.0f) << "not written";
    EXPECT_FALSE(transport.publish(block, block, 2));

    const QJsonObject snapshot = transport.snapshot();
    const QJsonObject expected = QJsonDocument::fromJson(R"({"connected":false,"errorCode":0,"sentFrames":0,
        "sampleRate":48000,"channels":2,"format":"s16","generation":1,"protocol":1,"slotMask":0,
        "selectiveReset":false,"live":false,"return":false,"appInput":false,"returnEndpointId":"",
        "returnTopologyId":"","slots":[
        {"id":"parv-endpoint:live","slot":0,"available":false,"ready":false,"endpointId":"","topologyId":""},
        {"id":"parv-endpoint:mix2","slot":1,"available":false,"ready":false,"endpointId":"","topologyId":""},
        {"id":"parv-endpoint:mix3","slot":2,"available":false,"ready":false,"endpointId":"","topologyId":""},
        {"id":"parv-endpoint:mix4","slot":3,"available":false,"ready":false,"endpointId":"","topologyId":""},
        {"id":"parv-endpoint:mix5","slot":4,"available":false,"ready":false,"endpointId":"","topologyId":""}]})")
                                     .object();
    // Compares whole objects: key order doesn't matter, but an added, missing or retyped field
    // fails.
    EXPECT_EQ(snapshot, expected);
    transport.stop();
    transport.stop();
}

TEST(EndpointTransportDeathTest, StartingInsideARegressionFixtureStopsTheProcess)
{
    // The statement runs in a child process, so the stored mode doesn't leak into other tests.
    // Exit codes 3 (service reported present) and 0 (the start returned) both fail the SIGABRT
    // check.
    EXPECT_EXIT(
        {
            parv::discovery::detail::mode.store(parv::discovery::detail::Isolated);
            std::atomic<bool> stop{false};
            EndpointTransport transport(stop, nullptr);
            if (EndpointTransport::servicePresent())
                std::_Exit(3);
            QString error;
            transport.startMixSlots(1, error);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "Native device access forbidden in regression fixture: EndpointTransport::startImpl");
}

} // namespace
