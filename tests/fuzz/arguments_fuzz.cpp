// Typed argument decoding of every method: the first byte picks a method of
// one of the four services, the rest is its argument object. Dispatch only
// decodes; the call it returns is dropped without running, so nothing here
// touches the file system, children or sockets.
#include <array>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "fuzz_target.hpp"
#include "rpc/serialization_context.hpp"
#include "server/services.hpp"
#include "util/json.hpp"

using namespace trovand;

namespace {

struct MethodName {
  std::string_view service;
  std::string_view method;
};

constexpr std::string_view fs_api = "zelko.api.FsApi";
constexpr std::string_view exec_api = "zelko.api.ExecApi";
constexpr std::string_view watch_api = "zelko.api.WatchApi";
constexpr std::string_view tcp_api = "zelko.api.TCPSocketApi";

// The methods clients call, and one name no service has.
constexpr std::array methods{
    MethodName{fs_api, "getGreeting"},      MethodName{fs_api, "userHome"},
    MethodName{fs_api, "listDirectory"},    MethodName{fs_api, "fileAttributes"},
    MethodName{fs_api, "canonicalize"},     MethodName{fs_api, "readSymlink"},
    MethodName{fs_api, "sameFile"},         MethodName{fs_api, "fileHash"},
    MethodName{fs_api, "readFile"},         MethodName{fs_api, "readFileWithAttributes"},
    MethodName{fs_api, "writeFile"},        MethodName{fs_api, "createFile"},
    MethodName{fs_api, "setExecutable"},    MethodName{fs_api, "detectCharset"},
    MethodName{fs_api, "copyFile"},         MethodName{fs_api, "moveFile"},
    MethodName{fs_api, "copyDirectory"},    MethodName{fs_api, "delete"},
    MethodName{fs_api, "createDirectoryAll"}, MethodName{fs_api, "createTempDir"},
    MethodName{exec_api, "exec"},           MethodName{exec_api, "kill"},
    MethodName{exec_api, "getProcessList"}, MethodName{exec_api, "getProcessInfo"},
    MethodName{exec_api, "getPlatform"},    MethodName{exec_api, "getEnvironmentInternal"},
    MethodName{watch_api, "watch"},         MethodName{watch_api, "watchRecursively"},
    MethodName{tcp_api, "connect"},         MethodName{tcp_api, "accept"},
    MethodName{fs_api, "noSuchMethod"},
};

// The services as the server builds them, over an event loop that never runs.
struct Services {
  boost::asio::io_context io;
  util::BlockingPool blocking{2};
  std::shared_ptr<watch::Watcher> watcher = watch::Watcher::create(io.get_executor(), blocking).value();
  exec::ChildReaper reaper{io.get_executor()};
  std::shared_ptr<rpc::ServiceRegistry> registry = server::make_service_registry(server::ServiceDeps{
      Uid::fresh(), blocking, watcher, reaper, std::make_shared<util::TempDirs>(), util::StoreGate::create()});
};

Services& services() {
  static Services instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const MethodName& name = methods[data[0] % methods.size()];
  auto args = json::parse(fuzz::as_text(data + 1, size - 1));
  if (!args || !args->is_object()) return 0;
  rpc::MethodCall call{std::string(name.service), std::string(name.method), std::move(args->as_object()),
                       rpc::CallContext({}, Uid::fresh(), Uid::fresh())};
  rpc::SerializationContext::install();
  auto pending = services().registry->invoke(std::move(call));
  (void)rpc::SerializationContext::take();  // closes the channels the arguments held
  if (!pending) fuzz::require(!pending.error().full_text().empty(), "a failed dispatch says why");
  return 0;
}
