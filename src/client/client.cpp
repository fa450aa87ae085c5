#include "client/client.hpp"

namespace trovand::client {

Client::Client(ConnectOptions options) { connection_.emplace(run(Connection::open(std::move(options)))); }

Client::~Client() {
  // Ending the connection completes its reader and writer; what else is
  // left on the loop gets a moment to end too.
  connection_.reset();
  io_.restart();
  io_.run_for(std::chrono::seconds(1));
}

}  // namespace trovand::client
