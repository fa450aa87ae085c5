#pragma once
// Calls into `zelko.api.FsApi` the way the executor makes them: a call
// request with JSON arguments goes through the service registry's dispatch,
// the pending call runs on an io_context, and its value is encoded to JSON.
// A call is written as its method name and its arguments' JSON text, and its
// outcome compared as JSON text, so the same cases can later be sent as
// `call` messages over a real connection.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "apis/fs_api.hpp"
#include "rpc/service.hpp"
#include "util/async_test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace trovand::apis::testing {

using trovand::testing::TempDir;

// What a call ended with: the encoded value, or the text of the call failure
// (dispatch or method), as the executor would put it in "requestError".
struct CallOutcome {
  bool succeeded = false;
  std::string text;
};

class FsApiHarness {
 public:
  static constexpr std::string_view instance_id = "trv-test-instance";

  FsApiHarness() {
    registry_.register_provider(std::string(FsApi::service_name),
                                std::make_shared<FsApi>(*Uid::parse(instance_id), pool_, std::make_shared<util::TempDirs>(),
                                                          util::StoreGate::create()));
  }

  // A pool thread may still hold the caller's executor for a moment after
  // resuming it; the io_context must outlive that.
  ~FsApiHarness() { pool_.shutdown(std::chrono::seconds(10)); }
  FsApiHarness(const FsApiHarness&) = delete;
  FsApiHarness& operator=(const FsApiHarness&) = delete;

  CallOutcome call(std::string method, std::string_view args_json) {
    auto args = json::parse(args_json);
    if (!args || !args->is_object()) throw std::invalid_argument(fmt::format("bad test arguments {}", args_json));
    // No connection: a method that starts work of its own is not called here.
    rpc::MethodCall request{std::string(FsApi::service_name), std::move(method), std::move(args->as_object()),
                            rpc::CallContext({}, *Uid::parse("route"), *Uid::parse("request-1"))};
    auto pending = registry_.invoke(std::move(request));
    if (!pending) return {false, pending.error().full_text()};
    return io_.run(complete(std::move(pending).value()));
  }

  // The encoded value of a call that must succeed.
  std::string value(std::string method, std::string_view args_json) {
    auto outcome = call(method, args_json);
    EXPECT_TRUE(outcome.succeeded) << method << " " << args_json << " failed: " << outcome.text;
    return outcome.text;
  }

  // The failure text of a call that must fail.
  std::string failure(std::string method, std::string_view args_json) {
    auto outcome = call(method, args_json);
    EXPECT_FALSE(outcome.succeeded) << method << " " << args_json << " answered " << outcome.text;
    return outcome.text;
  }

 private:
  // Runs the call and encodes its value, as the executor does.
  static util::Awaitable<CallOutcome> complete(rpc::PendingCall call) {
    auto value = co_await std::move(call);
    if (!value) co_return CallOutcome{false, value.error().full_text()};
    std::string out;
    json::Writer writer(out);
    value->encode(writer);
    co_return CallOutcome{true, out};
  }

  util::BlockingPool pool_{8};
  trovand::testing::IoThreads io_{2};
  rpc::ServiceRegistry registry_;
};

// The JSON of the protocol form of a local path.
inline std::string path_json(const std::filesystem::path& path) {
  auto protocol = to_protocol_path(path);
  if (!protocol) throw std::invalid_argument(protocol.error().full_text());
  return json::to_json(*protocol);
}

inline std::string path_args(const std::filesystem::path& path) {
  return fmt::format(R"({{"path":{}}})", path_json(path));
}

}  // namespace trovand::apis::testing
