#pragma once
// The transport under a connection: the WebSocket over the accepted TCP
// socket. It completes the HTTP upgrade (with its origin check and a
// deadline), reads messages, and writes the frames of several messages at
// once. The WebSocket library stays inside transport.cpp: it is by far the
// slowest code of the daemon to compile.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/async.hpp"

namespace trovand::rpc {

// Which browser origins may open a WebSocket. A handshake without an Origin
// header (every non-browser client) is always accepted, and so are loopback
// origins (localhost, 127.0.0.1, [::1] with any scheme and port); any other
// origin must be listed. An origin is "scheme://host" with an optional
// ":port" and nothing else; anything else (a bare host, a path, user
// information, "null") is refused, and so is a handshake with more than one
// Origin header. Without this check any web page open in the user's browser
// could drive the daemon.
class OriginPolicy {
 public:
  explicit OriginPolicy(std::vector<std::string> allowed = {}) : allowed_(std::move(allowed)) {}
  bool admits(std::string_view origin) const;

 private:
  std::vector<std::string> allowed_;
};

// A peer that connects and never completes the upgrade would otherwise hold
// a task and a descriptor for good; an established connection may stay idle.
inline constexpr std::chrono::seconds handshake_deadline{30};

// One message read from the peer.
struct Received {
  enum class Kind { text, binary, closed, failed };
  Kind kind = Kind::closed;
  std::string_view data;   // text and binary: the payload, valid until the next receive
  util::error_code error;  // failed
};

class Transport {
 public:
  // Reads the upgrade request, checks its origin and completes the WebSocket
  // handshake, all within `deadline`; null (after logging why) when the
  // connection cannot become a WebSocket. `name` ("{peer} connection")
  // starts the connection's log lines.
  static util::Awaitable<std::shared_ptr<Transport>> accept(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const std::string> name,
                                                            const OriginPolicy& origins,
                                                            std::chrono::milliseconds deadline);
  struct Impl;  // the WebSocket and its read buffer
  explicit Transport(std::unique_ptr<Impl> impl);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The next message; pings and close frames are answered by the way.
  util::Awaitable<Received> receive();
  // Whether bytes already read wait to be taken: the next receive may not
  // need the kernel.
  bool has_buffered_input() const noexcept;

  // Frames `text` as one text message into the pending bytes, without a
  // system call; `flush` writes everything pending at once.
  util::error_code gather(std::string_view text);
  util::Awaitable<util::error_code> flush();
  // Gives back write buffers grown by large batches, for when nothing waits
  // to be written.
  void release_write_buffers();

  // Sends a close frame and tears the TCP connection down after the bytes
  // still pending.
  util::Awaitable<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovand::rpc
