// Cost of one stream chunk on the wire: an 8192-byte chunk as base64 inside
// a stream_data message inside an envelope, written the way a stream pump
// sends it and read the way the socket and the executor take it.
//
// Prints, per step, the microseconds per message and the throughput in MB/s
// of transport text (10^6 bytes). Each figure is the best of several rounds.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "rpc/protocol.hpp"
#include "util/base64.hpp"
#include "util/json_any.hpp"
#include "util/json_codec.hpp"

namespace {

using namespace trovand;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kMessagesPerRound = 4000;

// Keeps results observable so that the measured work is not optimised away.
std::size_t g_sink = 0;

template <typename Step>
double best_seconds_per_message(Step&& step) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kMessagesPerRound; ++i) g_sink += step();
    std::chrono::duration<double> elapsed = Clock::now() - start;
    best = std::min(best, elapsed.count() / kMessagesPerRound);
  }
  return best;
}

void report(const char* name, double seconds, std::size_t bytes) {
  std::printf("%-56s %8.2f us/msg %9.1f MB/s\n", name, seconds * 1e6, bytes / seconds / 1e6);
}

// The chunk's JSON as a stream element: {"type":"success","value":"<base64>"}.
json::AnyValue element_of(const Base64& chunk) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  writer.key("type");
  writer.string("success");
  writer.key("value");
  json::encode(chunk, writer);
  writer.end_object();
  return json::AnyValue::raw(std::move(text));
}

}  // namespace

int main() {
  std::mt19937 random(42);
  Base64 chunk;
  chunk.bytes.resize(8192);
  for (auto& byte : chunk.bytes) byte = static_cast<std::uint8_t>(random());

  const Uid daemon = Uid::fresh();
  const Uid client = Uid::fresh();
  const Uid stream = Uid::fresh();
  const rpc::RpcMessage message = rpc::msg::StreamData{stream, element_of(chunk)};
  const std::string payload = rpc::write_rpc(message);
  const std::string wire = rpc::write_transport(rpc::make_envelope(daemon, client, message));

  std::printf("chunk 8192 bytes, payload %zu bytes, transport message %zu bytes\n\n", payload.size(),
              wire.size());

  const std::size_t element_size = element_of(chunk).raw_text().size();
  report("encode chunk as element (base64, for reference)",
         best_seconds_per_message([&] { return element_of(chunk).raw_text().size(); }), element_size);

  report("write_rpc", best_seconds_per_message([&] { return rpc::write_rpc(message).size(); }), payload.size());

  report("make_envelope + write_transport", best_seconds_per_message([&] {
           return rpc::write_transport(rpc::make_envelope(daemon, client, message)).size();
         }),
         wire.size());

  report("read_transport", best_seconds_per_message([&] {
           auto read = rpc::read_transport(wire);
           return read ? std::get<rpc::Envelope>(*read).payload.size() : 0;
         }),
         wire.size());

  report("read_transport + read_rpc", best_seconds_per_message([&] {
           auto transport = rpc::read_transport(wire);
           if (!transport) return std::size_t{0};
           auto rpc_message = rpc::read_rpc(std::get<rpc::Envelope>(*transport).payload);
           return rpc_message ? rpc_message->index() : std::size_t{0};
         }),
         wire.size());

  // For comparison: the same element held as a parsed tree, as it would be
  // if typed results were turned into a DOM before being written.
  const rpc::RpcMessage tree_message =
      rpc::msg::StreamData{stream, json::AnyValue(element_of(chunk).to_value())};
  report("(parsed-tree element) make_envelope + write_transport", best_seconds_per_message([&] {
           return rpc::write_transport(rpc::make_envelope(daemon, client, tree_message)).size();
         }),
         wire.size());
  report("(parsed-tree element) encode + parse + envelope + write", best_seconds_per_message([&] {
           rpc::RpcMessage m = rpc::msg::StreamData{stream, json::AnyValue(element_of(chunk).to_value())};
           return rpc::write_transport(rpc::make_envelope(daemon, client, m)).size();
         }),
         wire.size());
  report("(raw element) encode + envelope + write", best_seconds_per_message([&] {
           rpc::RpcMessage m = rpc::msg::StreamData{stream, element_of(chunk)};
           return rpc::write_transport(rpc::make_envelope(daemon, client, m)).size();
         }),
         wire.size());
  std::printf("\n(sink %zu)\n", g_sink);
  return 0;
}
