#include "apis/unix_socket_api.hpp"

#include <array>

#include "logging/logging.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::unix_socket_api"};

Awaitable<void> socket_reader(SocketReadHalf socket, ChunkSender to_client) {
  std::array<std::uint8_t, socket_chunk_size> buffer{};
  for (;;) {
    auto read = co_await socket.read_some(buffer);
    if (!read) {
      TRV_ERROR(log, "spawn_socket_reader: {}", read.error().full_text());
      // A connection the peer broke off is not a complete stream: the
      // client learns of it instead of taking the bytes so far for all.
      (void)co_await to_client.fail(read.error());
      co_return;
    }
    if (*read == 0) co_return;  // the peer closed its side
    Base64 chunk{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)}};
    if (!co_await to_client.send(std::move(chunk))) {
      TRV_ERROR(log, "spawn_socket_reader: {}", "Corresponding receiver is dropped");
      co_return;
    }
  }
}

Awaitable<void> socket_writer(SocketWriteHalf socket, ChunkReceiver from_client) {
  for (;;) {
    auto item = co_await from_client.recv();
    if (!item) co_return;  // the client ended the stream
    if (auto* failure = std::get_if<rpc::FailureInfo>(&*item)) {
      TRV_ERROR(log, "spawn_socket_writer: {}", *failure);
      co_return;
    }
    const auto& chunk = std::get<Base64>(*item).bytes;
    if (auto written = co_await socket.write_all(chunk); !written) {
      TRV_ERROR(log, "spawn_socket_writer: {}", written.error().full_text());
      co_return;
    }
  }
}

}  // namespace

void spawn_socket_reader(const rpc::CallContext& call, SocketReadHalf socket, ChunkSender to_client) {
  call.spawn(socket_reader(std::move(socket), std::move(to_client)));
}

void spawn_socket_writer(const rpc::CallContext& call, SocketWriteHalf socket, ChunkReceiver from_client) {
  call.spawn(socket_writer(std::move(socket), std::move(from_client)));
}

}  // namespace trovand::apis
