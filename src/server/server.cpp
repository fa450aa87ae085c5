#include "server/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "exec/unix.hpp"
#include "logging/fatal.hpp"
#include "logging/logging.hpp"
#include "rpc/socket.hpp"
#include "server/peer_user.hpp"
#include "server/services.hpp"
#include "util/fd.hpp"
#include "util/json_codec.hpp"
#include "util/lifetimes.hpp"
#include "util/runtime.hpp"
#include "util/serial_executor.hpp"
#include "util/store_gate.hpp"
#include "util/task.hpp"
#include "util/termination.hpp"
#include "watch/watcher.hpp"

namespace trovand::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using util::Awaitable;

const logging::Target log{"server"};

constexpr std::string_view version = "0.1.0";
constexpr auto server_shutdown_limit = std::chrono::seconds(5);
constexpr auto runtime_shutdown_limit = std::chrono::seconds(1);

// ---- Command line ----------------------------------------------------------

std::string validate_port(const std::string& text) {
  auto error = port_parse_error(text);
  return error ? *error : std::string();
}

std::string validate_uid(const std::string& text) {
  auto uid = Uid::parse(text);
  return uid ? std::string() : uid.error().display();
}

// The parser would read "--instance=" (an empty value, which is valid for a
// UID) as a missing value and take the next argument instead; spelled as
// "--instance" followed by an empty argument it is read as meant.
std::vector<std::string> split_empty_assignments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i > 0; --i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--") && arg.size() > 3 && arg.ends_with('=') && arg.find('=') == arg.size() - 1) {
      args.emplace_back();
      args.emplace_back(arg.substr(0, arg.size() - 1));
    } else {
      args.emplace_back(arg);
    }
  }
  return args;  // in reverse, as the parser takes them
}

// ---- Services ---------------------------------------------------------------

std::shared_ptr<rpc::ServiceRegistry> register_services(const ServiceDeps& deps, const ExtraServices& extra_services) {
  auto registry = make_service_registry(deps);
  if (extra_services) extra_services(*registry, deps);
  return registry;
}

std::shared_ptr<watch::Watcher> create_watcher(util::Runtime& runtime) {
  auto watcher = watch::Watcher::create(runtime.executor(), runtime.blocking());
  if (!watcher) panic(fmt::format("Failed to create watcher: {}", watcher.error().full_text()));
  return std::move(watcher).value();
}

// ---- The server ---------------------------------------------------------------

tcp::acceptor bind_listener(asio::io_context& io, const Opts& opts) {
  const auto address = opts.exposed ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  tcp::acceptor acceptor(io);
  util::error_code ec;
  const tcp::endpoint endpoint(address, opts.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  auto error = Error::os(ec.value()).context("failed to bind tcp listener");
  panic(fmt::format("failed to start server: {}", error.full_text()));
}

// A daemon serving many connections needs more descriptors than the usual
// soft limit of 1024; the hard limit is what the administrator allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    TRV_WARN(log, "Cannot raise the descriptor limit to {}: {}", limit.rlim_max, Error::os(errno).message());
  }
}

// A busy stream frees and allocates a few megabytes of messages over and
// over as its queues fill and drain. With the allocator's defaults every
// drain gave the memory back to the kernel and the next burst faulted it in
// again, zeroed, page by page (about a fifth of the daemon's time on a fast
// file read). Up to 32 MiB freed stays with the process instead, and blocks
// up to 4 MiB (file blocks, write batches) come from the heap, not from maps
// of their own.
//
// The allocator also gives every new thread a heap of its own, up to eight
// per core. Blocking-pool threads come and go by the hundred under load, and
// each heap they leave behind keeps a megabyte or two that cannot be given
// back: free space split by the few small blocks still in use there, and a
// top that only a later free in that heap would trim. On a machine with many
// cores that alone kept the daemon 40-50 MiB above its size after a burst of
// connections. One heap per runtime worker and one for the main thread are
// enough: pool threads share them, and their allocations are few beside the
// file system calls they wait for.
void keep_freed_memory() {
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) + 1));
}

// How much freed memory stays resident after a burst: what a steady stream
// reuses, see keep_freed_memory.
constexpr std::int64_t kept_freed_bytes = 32 * 1024 * 1024;
constexpr auto memory_check_interval = std::chrono::seconds(1);

std::int64_t resident_bytes() {
  util::UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return 0;
  char text[128] = {};
  if (::read(statm.get(), text, sizeof text - 1) <= 0) return 0;
  long long pages = 0, resident = 0;
  if (std::sscanf(text, "%lld %lld", &pages, &resident) != 2) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::int64_t heap_in_use() {
  const auto info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The allocator keeps freed memory in every thread's arena and gives pages in
// the middle of a heap back only when asked. After a burst (many connections,
// streams filling their queues) the daemon would otherwise stay at its peak
// for good. Once a second: when more than `kept_freed_bytes` resident memory
// is not in use beyond what was so at start-up, the free pages go back.
Awaitable<void> return_freed_memory(util::Lifetime lifetime) {
  const auto not_in_use = [] { return resident_bytes() - heap_in_use(); };
  const auto at_start = not_in_use();
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, memory_check_interval);
    if (!co_await lifetime.run_while_alive(timer.async_wait(asio::use_awaitable))) co_return;
    if (not_in_use() - at_start > kept_freed_bytes) ::malloc_trim(0);
  }
}

struct Accepted {
  util::error_code error;
  tcp::socket socket;
};

// A failed accept is a value, not an exception: the lifetime's race
// (`run_while_alive`) waits for the first side that succeeds, so a failure
// thrown here would go unnoticed until the server ends.
Awaitable<Accepted> accept_one(tcp::acceptor& acceptor) {
  // Each connection gets a serial executor of its own: its socket tasks, its
  // executor and the tasks of its calls and streams run on it, one at a time.
  auto [error, socket] = co_await acceptor.async_accept(util::make_serial(acceptor.get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
  co_return Accepted{error, std::move(socket)};
}

// Failures of accept that say the daemon (or the machine) is short of
// descriptors or memory for a moment, or that a peer gave up before it was
// taken: the next accept may well succeed.
bool is_temporary_accept_failure(const util::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return ec.category() == boost::system::system_category();
    default: return false;
  }
}

// A connection waiting in the backlog while descriptors are short makes the
// listener ready at once, so the retry waits a little instead of spinning.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

Awaitable<void> pause_accepting(util::Lifetime& lifetime) {
  asio::steady_timer timer(co_await asio::this_coro::executor, accept_retry_delay);
  co_await lifetime.run_while_alive(timer.async_wait(asio::use_awaitable));
}

// On the loopback listener only programs of the daemon's own user (and of
// root) are served: any other user of the machine could otherwise act as
// this one through every service. The peer's socket and its owner are found
// in the kernel's socket table.
Awaitable<void> serve_local_connection(tcp::socket socket, std::string peer_text, rpc::ConnectionContext context,
                                       util::BlockingPool& blocking) {
  util::error_code peer_error, local_error;
  const auto peer = socket.remote_endpoint(peer_error);
  const auto local = socket.local_endpoint(local_error);
  if (peer_error || local_error) co_return;  // the peer is already gone
  const auto owner = co_await util::run_blocking(blocking, [peer, local] { return loopback_peer_user(peer, local); });
  const auto own_user = ::geteuid();
  if (!owner) {
    TRV_WARN(log, "Refused connection from {}: its owner cannot be found in the kernel's socket table", peer_text);
    co_return;
  }
  if (*owner != 0 && *owner != own_user) {
    TRV_WARN(log, "Refused connection from {}: it belongs to user {}, not to this daemon's user {}", peer_text,
             *owner, own_user);
    co_return;
  }
  co_await rpc::serve_connection(std::move(socket), peer_text + " connection", std::move(context));
}

// `local_peers_only` is the blocking pool to look peers up with, or null
// when every peer is served.
Awaitable<void> accept_loop(tcp::acceptor& acceptor, util::Lifetime lifetime, rpc::ConnectionContext context,
                            util::BlockingPool* local_peers_only) {
  // One warn line per run of failures: a descriptor shortage lasts for many
  // retries.
  bool failing = false;
  while (!lifetime.is_terminated()) {
    auto accepted = co_await lifetime.run_while_alive(accept_one(acceptor));
    if (!accepted) co_return;  // the server lifetime has ended
    if (const auto failure = accepted->error) {
      if (!is_temporary_accept_failure(failure)) {
        TRV_ERROR(log, "Failed to accept a connection, no further connections are accepted: {}", failure.message());
        co_return;
      }
      if (!failing) TRV_WARN(log, "Failed to accept a connection, retrying: {}", failure.message());
      failing = true;
      co_await pause_accepting(lifetime);
      continue;
    }
    failing = false;
    auto socket = &accepted->socket;
    util::error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    const auto peer_text = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    TRV_DEBUG(log, "Accepted connection from {}", peer_text);
    auto executor = socket->get_executor();
    if (local_peers_only) {
      util::spawn(executor, serve_local_connection(std::move(*socket), peer_text, context, *local_peers_only));
    } else {
      util::spawn(executor, rpc::serve_connection(std::move(*socket), peer_text + " connection", context));
    }
  }
}

struct RunningServer {
  util::LifetimeDef lifetime;
  util::TaskHandle accept_loop;
  util::TaskHandle memory_keeper;
};

Awaitable<void> shut_down(RunningServer& server) {
  TRV_DEBUG(log, "Shutting down server");
  server.lifetime.terminate();
  co_await server.accept_loop.join();
  co_await server.memory_keeper.join();
  TRV_DEBUG(log, "Server is shut down");
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A file whose content is being replaced would be left neither old nor new
// if the process ended now: its store runs to its end, however long that
// takes (a second interrupt still ends the process at once).
Awaitable<void> finish_stores(util::BlockingPool& blocking, std::shared_ptr<util::StoreGate> stores) {
  if (const auto pending = stores->in_progress(); pending > 0) {
    TRV_INFO(log, "Waiting for {} file stores to finish", pending);
  }
  co_await util::run_blocking(blocking, [stores] { stores->wait_until_idle(); });
}

// The server's main task: runs until the first stop request.
Awaitable<void> serve(const Opts& opts, util::QueueReceiver<util::StopRequest> termination, util::Runtime& runtime,
                      const TestHooks& hooks) {
  auto& io = runtime.io();
  auto watcher = create_watcher(runtime);
  exec::ChildReaper reaper(runtime.executor());
  auto temp_dirs = std::make_shared<util::TempDirs>();
  auto stores = util::StoreGate::create();
  auto registry = register_services(
      ServiceDeps{opts.instance_uid, runtime.blocking(), watcher, reaper, temp_dirs, stores}, hooks.extra_services);
  auto acceptor = bind_listener(io, opts);

  RunningServer server;
  rpc::ConnectionContext context{registry, opts.instance_uid, server.lifetime.handle(),
                                 std::make_shared<rpc::OriginPolicy>(opts.allowed_origins), hooks.handshake_deadline};
  // On a strand: both sides of the loop's wait (an accept, the server
  // lifetime's end) must complete on one thread at a time, or the one that
  // wins cancels the other while it is still being set up.
  server.accept_loop =
      util::spawn(asio::make_strand(io), accept_loop(acceptor, server.lifetime.handle(), context,
                                                       opts.exposed ? nullptr : &runtime.blocking()));
  server.memory_keeper = util::spawn(asio::make_strand(io), return_freed_memory(server.lifetime.handle()));

  co_await termination.recv();  // a stop request, or every requester gone
  TRV_DEBUG(log, "Terminating daemon services");
  // From here on no file's content is replaced any more; a replacement under
  // way is waited for below, after the connections are gone.
  stores->close();
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (shut_down(server) || sleep_for(server_shutdown_limit));
  if (outcome.index() == 1) TRV_ERROR(log, "Shutdown timed out");
  // The connections are gone: what the services shared goes with them.
  watcher->terminate();
  co_await reaper.stop();
  co_await finish_stores(runtime.blocking(), stores);
  co_await util::run_blocking(runtime.blocking(), [temp_dirs] { temp_dirs->dispose(); });
  termination.close();
}

// Blocks SIGINT for the calling thread (and the threads it starts) while alive.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

std::optional<std::filesystem::path> prepare_logs_directory(const std::optional<std::string>& logs_path) {
  if (!logs_path) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*logs_path, ec);
  std::filesystem::path canonical;
  if (!ec) canonical = std::filesystem::canonical(*logs_path, ec);
  if (ec) panic(fmt::format("invalid logs-path: {}", Error::os(ec.value()).message()));
  return canonical;
}

void configure_logging(const std::optional<std::filesystem::path>& logs_dir) {
  const auto levels = logging::read_level_config().value_or(logging::default_level_config());
  if (auto error = logging::configure(levels, logs_dir)) panic(fmt::format("Failed to configure logger: {}", *error));
  logging::install_fatal_reporter();
}

int start(const Opts& opts, const TestHooks& hooks) {
  configure_logging(prepare_logs_directory(opts.logs_path));
  // An interrupt that arrives once the start line is out must stop the
  // daemon in order, not by SIGINT's default action: it is held pending
  // until the termination listener has its handler in place. Every thread
  // started from here on inherits the block; the listener's own thread
  // lifts it once the handler is in place, so interrupts are taken there and
  // never by a thread that is busy or blocked elsewhere.
  InterruptsHeld held;
  TRV_INFO(log, "trovand-server started with {}", describe(opts));
  if (opts.exposed) {
    TRV_WARN(log, "Listening on all interfaces without authentication: every service is open to anyone who can "
                  "reach port {}", opts.port);
  }
  raise_descriptor_limit();
  util::Runtime runtime;
  auto termination = util::listen_for_termination(runtime, true);
  runtime.block_on(serve(opts, std::move(termination), runtime, hooks));

  TRV_DEBUG(log, "Terminating runtime");
  const bool everything_stopped = runtime.shutdown(runtime_shutdown_limit);
  TRV_INFO(log, "trovand-server is shut down");
  logging::flush();
  // Work still running after the limit is abandoned: leave without tearing
  // down the runtime under it.
  if (!everything_stopped) std::_Exit(0);
  return 0;
}

}  // namespace

std::string describe(const Opts& opts) {
  const auto logs_path = opts.logs_path ? fmt::format("Some({})", json::debug_quoted(*opts.logs_path)) : "None";
  return fmt::format("Opts {{ port: {}, exposed: {}, logs_path: {}, instance_uid: {} }}", opts.port, opts.exposed,
                     logs_path, opts.instance_uid);
}

std::optional<std::string> port_parse_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      too_large = true;
      value = 65536;  // keeps scanning for invalid digits without overflowing
    }
  }
  if (too_large) return "number too large to fit in target type";
  return std::nullopt;
}

std::variant<Opts, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app("", "server");
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", std::string(version), "Print version information");
  app.allow_extras(false);

  std::string port_text;
  std::string instance_text;
  std::string logs_path;
  bool exposed = false;
  std::vector<std::string> allowed_origins;
  app.add_option("--port", port_text)->required()->type_name("<port>")->check(CLI::Validator(validate_port, ""));
  app.add_flag("--exposed", exposed, "Listen on all interfaces");
  app.add_option("--logs-path", logs_path)->type_name("<logs-path>");
  app.add_option("--instance", instance_text, "How trv will introduce himself")
      ->required()
      ->type_name("<instance-uid>")
      ->check(CLI::Validator(validate_uid, ""));
  app.add_option("--allowed-origin", allowed_origins,
                 "Also accept WebSocket handshakes from this origin (repeatable); loopback origins are always "
                 "accepted")
      ->type_name("<origin>");

  try {
    app.parse(split_empty_assignments(argc, argv));
    if (app.count("--exposed") > 1) throw CLI::ArgumentMismatch("--exposed", 1, app.count("--exposed"));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n"
              << "Usage: server [OPTIONS] --port <port> --instance <instance-uid>\n\n"
              << "For more information try --help\n";
    return 1;
  }

  Opts opts;
  opts.port = static_cast<std::uint16_t>(std::stoul(port_text.front() == '+' ? port_text.substr(1) : port_text));
  opts.exposed = exposed;
  if (app.count("--logs-path") > 0) opts.logs_path = logs_path;
  opts.instance_uid = *Uid::parse(instance_text);
  opts.allowed_origins = std::move(allowed_origins);
  return opts;
}

int run(int argc, const char* const* argv, const TestHooks& hooks) {
  // A write to a closed pipe or socket must fail with EPIPE, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // A parent that left SIGCHLD ignored would have the kernel reap our
  // children itself, and every wait for an exit status would fail.
  std::signal(SIGCHLD, SIG_DFL);
  keep_freed_memory();
  logging::set_thread_name("main");
  auto parsed = parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  try {
    return start(std::get<Opts>(parsed), hooks);
  } catch (const Panic&) {
    logging::flush();
    return 101;
  }
}

}  // namespace trovand::server
