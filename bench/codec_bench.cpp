// Wire codec hot paths: cutting a 64 KiB body into frames (against a plain
// copy of the same bytes into a reused buffer), joining those frames again,
// and decoding a server map (against a plain byte scan of the same bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <string>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "net/frame_reader.h"

namespace {

namespace PE = ProtocolExtension;

constexpr std::size_t kBody = 64 * 1024;

PE::InputPacketData BigRequest() {
  PE::InputPacketData p = PE::InputPacketDataCreateForRequest(722, 2, 4000);
  p.GetWriteStream().resize(kBody);
  for (std::size_t i = 0; i < kBody; ++i) p.GetWriteStream()[i] = static_cast<std::uint8_t>(i);
  return p;
}

void BM_CutFramesOf64KiB(benchmark::State& state) {
  PE::InputPacketData p = BigRequest();
  common::ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    p.GetPacketContents(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CutFramesOf64KiB);

// The floor for the cut: the body copied once into a reused buffer.
void BM_BaselineCopyOf64KiB(benchmark::State& state) {
  PE::InputPacketData p = BigRequest();
  common::ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    out.insert(out.end(), p.GetData().begin(), p.GetData().end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_BaselineCopyOf64KiB);

using MemorySource = net::SpanByteSource;

void BM_JoinFramesOf64KiB(benchmark::State& state) {
  common::ByteBuffer wire;
  BigRequest().GetPacketContents(wire);
  for (auto _ : state) {
    MemorySource source(wire);
    net::PacketReader reader(source);
    auto r = net::ToObject(reader);
    while (r.ok() && r->hasMorePacket) r = net::ToObject(reader);
    if (!r.ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r.ok() ? r->protocolPacket.get() : nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_JoinFramesOf64KiB);

// A map shaped like the server's requests and session answer: ids, keys,
// texts, a list of texts and a nested option map.
common::ByteBuffer ServerMap() {
  auto map = PE::NewStreamTMAP();
  map.AppendInt64("id", 1234567890123);
  map.AppendInt32("keep_alive_timeout", 30000);
  map.AppendString("reason", "");
  map.AppendString("fileName", "agent_20260101_1_2.log");
  map.AppendInt64("startPos", 0);
  map.AppendInt32("readSize", 1048576);
  map.AppendBool("enabled", true);
  map.AppendString("guid_extraction", "header:X-Request-Id;cookie:session;param:txid");
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back("/srv/app/module_" + std::to_string(i) + ".py");
  map.AppendStringsFromStringArray("paths", paths);
  auto options = PE::NewStreamTMAP();
  for (int i = 0; i < 40; ++i) {
    options.AppendString("option_" + std::to_string(i), "value of option " + std::to_string(i));
  }
  map.AppendComplexType("options", &options);
  common::ByteBuffer out;
  map.WriteStream(out);
  return out;
}

void BM_DecodeServerMap(benchmark::State& state) {
  common::ByteBuffer bytes = ServerMap();
  for (auto _ : state) {
    auto result = PE::Decode(bytes);
    benchmark::DoNotOptimize(result.ok() ? result->get() : nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["map_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeServerMap);

// The floor for the decode: one pass over the same bytes.
void BM_BaselineScanOfServerMap(benchmark::State& state) {
  common::ByteBuffer bytes = ServerMap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BaselineScanOfServerMap);

}  // namespace
