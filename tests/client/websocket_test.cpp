// The client library's WebSocket against a peer that is not the daemon: a
// loopback server of a few lines that answers the handshake and then writes
// the frames a case gives, so that what the daemon never sends (faulty
// frames, a close with a reason) can be shown.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "client/sync_websocket.hpp"
#include "util/base64.hpp"
#include "util/sha1.hpp"

namespace trovand::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One unmasked frame from a server.
std::string frame(int first_byte, std::string_view payload) {
  // The first byte holds FIN and the opcode: 0x81 a final text frame, 0x01 text with more to
  // follow, 0x80 a final continuation. Lengths under 126 fit the second byte; longer ones use 126
  // and two big-endian bytes, so 302 gives 126, 0x01, 0x2E. The mask bit is never set.
  std::string out(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  out += payload;
  return out;
}

// The handshake answer the client checks: SHA-1 of its key joined with the protocol's fixed text,
// base64-encoded.
std::string accept_value(std::string_view key) {
  util::Sha1 sha1;
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const auto digest = sha1.finish();
  return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// Accepts one connection, answers its handshake, writes `frames` and keeps
// the connection until the client drops it (each test's client goes before
// its server).
class FakeServer {
 public:
  explicit FakeServer(std::string frames)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this, frames = std::move(frames)] { serve(frames); });
  }
  ~FakeServer() { thread_.join(); }
  std::uint16_t port() const { return port_; }
  // The handshake request the server read.
  std::string request() { return request_.get_future().get(); }

 private:
  void serve(const std::string& frames) {
    boost::system::error_code error;
    tcp::socket peer(io_);
    acceptor_.accept(peer, error);
    if (error) return;
    asio::streambuf head;
    // Reads through the blank line that ends the handshake; size counts only the head.
    const auto size = asio::read_until(peer, head, "\r\n\r\n", error);
    if (error) return;
    const std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + size);
    request_.set_value(request);
    // The key follows its 19-character header name up to the line end; the header must be spelt
    // with exactly this case.
    const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
    const auto key = request.substr(key_at, request.find("\r\n", key_at) - key_at);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n" + frames;
    asio::write(peer, asio::buffer(answer), error);
    char sink[256];
    while (!error) peer.read_some(asio::buffer(sink), error);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::promise<std::string> request_;
  std::thread thread_;
};

// Gives the first message's text, "nothing" when none came within 5 s, or the text of the
// ConnectionError the read threw.
std::string read_error(std::string frames) {
  FakeServer server(std::move(frames));
  auto ws = SyncWebSocket::connect(server.port());
  try {
    auto message = ws.read(SyncWebSocket::Clock::now() + 5s);
    return message ? "message: " + std::string(*message) : "nothing";
  } catch (const ConnectionError& error) {
    return error.what();
  }
}

TEST(WebSocket, FramesNoServerMaySendFailTheConnection) {
  struct Case {
    const char* name;
    std::string frames;
    std::string error;
  };
  // The masked case's second byte sets the mask bit with length 1, then come four mask bytes and
  // the payload. 0xC1 is a final text frame with a reserved bit set. 0xC3 starts a two-byte UTF-8
  // sequence, so ending there or following with 0x28 is invalid. A text opcode while a fragmented
  // message is open begins one inside another.
  const std::vector<Case> cases{
      {"masked", std::string("\x81\x81\0\0\0\0x", 7), "the daemon sent a masked frame"},
      {"reserved bit", frame(0xC1, "x"), "the daemon sent a frame with reserved bits set"},
      {"binary", frame(0x82, "x"), "the daemon sent a binary message"},
      {"not UTF-8", frame(0x81, "caf\xC3"), "the daemon sent a text message that is not UTF-8"},
      {"not UTF-8 across frames", frame(0x01, "caf\xC3") + frame(0x80, "\x28"),
       "the daemon sent a text message that is not UTF-8"},
      {"continuation first", frame(0x80, "x"), "the daemon continued a message it never began"},
      {"message inside a message", frame(0x01, "a") + frame(0x81, "b"), "the daemon began a message inside another"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(read_error(item.frames), item.error);
  }
}

TEST(WebSocket, AMessageSplitAcrossFramesAndPingsComesWhole) {
  // The 306-byte text is split after "caf\xC3", inside the two-byte é, with a ping (0x89) between
  // the halves; the 302-byte second half takes the 126 length form.
  const std::string text = "caf\xC3\xA9 " + std::string(300, 'x');
  EXPECT_EQ(read_error(frame(0x01, text.substr(0, 4)) + frame(0x89, "p") + frame(0x80, text.substr(4))),
            "message: " + text);
}

TEST(WebSocket, APeersCloseFrameGivesItsCodeAndReason) {
  // A close frame's payload starts with its code in two big-endian bytes, then the reason text.
  FakeServer server(frame(0x88, "\x03\xF1going away"));  // 1009
  auto ws = SyncWebSocket::connect(server.port());
  try {
    ws.read(SyncWebSocket::Clock::now() + 5s);
    FAIL() << "the read did not fail";
  } catch (const ConnectionClosed& closed) {
    EXPECT_TRUE(closed.by_close_frame);
    EXPECT_EQ(closed.code, 1009);
    EXPECT_EQ(closed.reason, "going away");
  }
}

TEST(WebSocket, HandshakeHeadersAreAddedOrReplaceTheProtocolsOwn) {
  FakeServer server("");
  SyncConnectOptions options;
  options.handshake = Handshake{"/deep/path?q=1", {{"host", "elsewhere.example:1"}, {"Origin", "http://localhost"}}};
  auto ws = SyncWebSocket::connect(server.port(), options);
  const auto request = server.request();
  EXPECT_TRUE(request.starts_with("GET /deep/path?q=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: elsewhere.example:1\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("127.0.0.1"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nOrigin: http://localhost\r\n"), std::string::npos) << request;
}

}  // namespace
}  // namespace trovand::client
