// listDirectory of a directory with 100,000 entries, through the service's
// dispatch and the JSON encoding of its value, with and without attributes,
// next to `ls -f` (no sorting, no metadata) and `ls -l` (metadata of every
// entry) of the same directory. Prints medians and ratios; asserts nothing.
//
//     fs_list_bench [entries] [runs]

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"
#include "apis/fs_api.hpp"
#include "rpc/service.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace trovand;
using bench::run_quietly;
using Clock = std::chrono::steady_clock;

// Returns the upper middle element: 5 runs give index 2, and 4 runs give index 2 as well.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The file names are zero-padded to six digits. The files stay empty, so only directory entries
// and their metadata are measured.
fs::path make_directory(std::size_t entries) {
  std::string pattern = (fs::temp_directory_path() / "trovand-fs-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = (dir / fmt::format("entry-{:06}.txt", i)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + name);
    ::close(fd);
  }
  return dir;
}

// Runs the file service inside this process. Calls are dispatched through a service registry, and
// their results are awaited on an io_context that runs on its own thread, so no socket or daemon
// is involved.
class Caller {
 public:
  // The member order matters: io_ and guard_ exist before thread_ starts running io_, and the work
  // guard keeps run from returning while there is nothing to do. The provider is registered in the
  // body, after every member has been built.
  Caller() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {
    registry_.register_provider(std::string(apis::FsApi::service_name),
                                std::make_shared<apis::FsApi>(*Uid::parse("bench"), pool_, std::make_shared<util::TempDirs>(),
                                                          util::StoreGate::create()));
  }
  ~Caller() {
    // The pool is shut down before io_ stops, because its threads may still post to io_.
    pool_.shutdown(std::chrono::seconds(10));  // its threads may still hold an executor of io_
    guard_.reset();
    // stop is called in addition to resetting the guard, so that join does not wait for any work
    // still queued.
    io_.stop();
    thread_.join();
  }

  // The encoded value, as the executor would send it.
  std::string call(std::string method, std::string_view args_json) {
    auto args = json::parse(args_json);
    rpc::MethodCall request{std::string(apis::FsApi::service_name), std::move(method), std::move(args->as_object()),
                            rpc::CallContext({}, *Uid::parse("route"), *Uid::parse("request"))};
    auto pending = registry_.invoke(std::move(request));
    if (!pending) throw std::runtime_error(pending.error().full_text());
    // Blocks the calling thread until encode has finished on io_'s thread; an exception thrown
    // there comes back out of get.
    return asio::co_spawn(io_, encode(std::move(pending).value()), asio::use_future).get();
  }

 private:
  static util::Awaitable<std::string> encode(rpc::PendingCall call) {
    auto value = co_await std::move(call);
    if (!value) throw std::runtime_error(value.error().full_text());
    std::string out;
    json::Writer writer(out);
    value->encode(writer);
    co_return out;
  }

  util::BlockingPool pool_{4};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  rpc::ServiceRegistry registry_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;

  fmt::print("creating {} entries...\n", entries);
  const fs::path dir = make_directory(entries);
  Caller caller;
  // The directory path is encoded once as protocol JSON and then spliced into every request below.
  const std::string path = json::to_json(*apis::to_protocol_path(dir));

  // Each way is run once to warm the caches, then timed runs times, and the median of those runs
  // is returned.
  auto measure = [&](auto&& f) {
    f();  // warm the caches
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(time_ms(f));
    return median_ms(samples);
  };

  std::size_t plain_size = 0;
  std::size_t attrs_size = 0;
  const double plain = measure([&] {
    // The size recorded is that of the last run; every run lists the same directory.
    plain_size = caller.call("listDirectory", fmt::format(R"({{"path":{},"withAttrs":false}})", path)).size();
  });
  const double attrs = measure([&] {
    attrs_size = caller.call("listDirectory", fmt::format(R"({{"path":{},"withAttrs":true}})", path)).size();
  });
  // The ls runs, with -f and with -l, are the baselines that the two listDirectory ratios below
  // are divided by.
  const double ls_f = measure([&] { run_quietly({"ls", "-f", dir.string()}); });
  const double ls_l = measure([&] { run_quietly({"ls", "-l", dir.string()}); });

  fmt::print("entries: {}, runs: {} (median after one warm-up)\n", entries, runs);
  fmt::print("listDirectory withAttrs=false: {:8.1f} ms  ({} bytes of JSON)\n", plain, plain_size);
  fmt::print("listDirectory withAttrs=true:  {:8.1f} ms  ({} bytes of JSON)\n", attrs, attrs_size);
  fmt::print("ls -f:                         {:8.1f} ms\n", ls_f);
  fmt::print("ls -l:                         {:8.1f} ms\n", ls_l);
  // A ratio above 1 means listDirectory took longer than ls.
  fmt::print("ratio listDirectory(false) / ls -f: {:.2f}\n", plain / ls_f);
  fmt::print("ratio listDirectory(true)  / ls -l: {:.2f}\n", attrs / ls_l);

  std::error_code ignored;
  // Errors while removing the directory are ignored, so cleanup never turns a finished run into a
  // failure.
  fs::remove_all(dir, ignored);
  return 0;
}
