// Throughput of the message codecs per message size: the local text framing (write and read),
// the phone channels' PayloadFrame (build and read) and the command replies' JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "MsgHandler/CommandReply.h"
#include "MsgServer/FramedMessage.h"
#include "PayloadFrame.h"

namespace {

// A JSON text of about size bytes, shaped like the service's messages.
std::string jsonPayload(std::size_t size) {
    std::string s = R"({"args":[)";
    while (s.size() + 60 < size) s += R"({"name":"Demo Phone","address":"AA:BB:CC:DD:EE:FF","rssi":-60},)";
    s += R"("end"],"event":"heartBeat"})";
    if (s.size() < size) s.insert(s.size() - 2, std::string(size - s.size(), ' '));
    return s;
}

void BM_FramedMessageWrite(benchmark::State& state) {
    const std::string payload = jsonPayload(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        FramedMessage::write(payload, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void BM_FramedMessageRead(benchmark::State& state) {
    std::string framed;
    FramedMessage::write(jsonPayload(static_cast<std::size_t>(state.range(0))), framed);
    for (auto _ : state) {
        auto payload = FramedMessage::read(framed);
        benchmark::DoNotOptimize(payload);
    }
    // The payload is a view into the text: the cost does not grow with the size, so no byte rate.
    state.SetItemsProcessed(state.iterations());
}

void BM_PayloadFrameBuild(benchmark::State& state) {
    const std::string payload = jsonPayload(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        PayloadFrame::build(payload, PayloadFrame::kRememberedFrameSize, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void BM_PayloadFrameRead(benchmark::State& state) {
    std::string frame;
    PayloadFrame::build(jsonPayload(static_cast<std::size_t>(state.range(0))), PayloadFrame::kRememberedFrameSize, frame);
    for (auto _ : state) {
        std::string payload = PayloadFrame::read(frame.data(), frame.size(), PayloadFrame::kRememberedFrameSize);
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// A reply whose "data" is a device list of about size bytes.
void BM_CommandReplyToJson(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    CommandReply reply(CommandReplyCode::OK, "ok");
    nlohmann::json devices = nlohmann::json::array();
    while (devices.dump().size() + 90 < size) {
        devices.push_back({{"name", "Demo Phone \"5G\""}, {"address", "AA:BB:CC:DD:EE:FF"}, {"rssi", -60}, {"type", 1}});
    }
    reply.data = nlohmann::json{{"devices", devices}};
    reply.connection_steps = "1,2,3";
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = reply.toJson();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_FramedMessageWrite)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);
BENCHMARK(BM_FramedMessageRead)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);
// A PayloadFrame holds at most 1024 bytes.
BENCHMARK(BM_PayloadFrameBuild)->Arg(64)->Arg(256)->Arg(498)->Arg(1010);
BENCHMARK(BM_PayloadFrameRead)->Arg(64)->Arg(256)->Arg(498)->Arg(1010);
BENCHMARK(BM_CommandReplyToJson)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
