#pragma once
// Services and method dispatch.
//
// A service is a `ServiceProvider` registered under its name in the
// `ServiceRegistry`. `dispatch` only matches the method and decodes the
// arguments; the work happens later, when the executor runs the returned
// `PendingCall` as a task of its own.
//
// Services declare their methods in one line each; the argument types come
// from the member function's signature:
//
//     class FsApi : public rpc::Service<FsApi> {
//      public:
//       static constexpr auto method_table() {
//         return rpc::methods(rpc::method<&FsApi::get_greeting>("getGreeting"),
//                             rpc::method<&FsApi::list_directory>("listDirectory", "path", "withAttrs"));
//       }
//
//       Awaitable<TrvGreeting> get_greeting();
//       Awaitable<RpcResult<Unit>> read_file(rpc::CallContext call, ProtocolPath path, ByteSender out);
//       Awaitable<RpcResult<std::vector<FileInfo>>> list_directory(ProtocolPath path, bool with_attrs);
//     };
//
// A method returns `Awaitable<T>` or `Awaitable<Result<T>>`; an `Error` of the
// latter becomes the call's failure. T is any type with a JSON codec. A method
// whose first parameter is a `CallContext` gets the call's context there (it
// is not an argument on the wire): work that outlives the call is started
// with its `spawn`, never detached.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "rpc/call_context.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

using util::Awaitable;

// One call as a service sees it: the method and its undecoded arguments.
struct MethodCall {
  std::string service;
  std::string method;
  json::Object args;
  CallContext context;
};

// How a call to a method that does not exist fails.
Error unknown_method(std::string_view service, std::string_view method);

// A method's value behind one interface, serialised by the executor (with a
// serialization context installed, so that channels inside become stream ids).
class ReturnValue {
 public:
  template <typename T>
  static ReturnValue of(T value) {
    return ReturnValue(std::make_unique<Holder<T>>(std::move(value)));
  }
  // A method with nothing to return: JSON null.
  static ReturnValue null() { return of(json::Value()); }

  // Writes the value; throws json::Error when it cannot be serialised (a
  // channel taken twice, for instance).
  void encode(json::Writer& writer) { value_->encode(writer); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void encode(json::Writer& writer) = 0;
  };
  template <typename T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    void encode(json::Writer& writer) override { json::encode(value, writer); }
    T value;
  };
  explicit ReturnValue(std::unique_ptr<Base> value) : value_(std::move(value)) {}
  std::unique_ptr<Base> value_;
};

// A call that has been dispatched but not started: the coroutine owns the
// provider's handle and the decoded arguments.
using PendingCall = Awaitable<Result<ReturnValue>>;

class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  // Matches the method and decodes the arguments; never waits. Called with a
  // serialization context installed on the thread.
  virtual Result<PendingCall> dispatch(MethodCall& call) = 0;
};

// Read-only after start-up; shared by every connection.
class ServiceRegistry {
 public:
  void register_provider(std::string name, std::shared_ptr<ServiceProvider> provider);
  Result<PendingCall> invoke(MethodCall call) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<ServiceProvider>> providers_;
};

// Removes `key` from the arguments (missing counts as null) and converts it;
// a failure carries the JSON layer's text and nothing else.
template <typename T>
Result<T> take_argument(MethodCall& call, std::string_view key) {
  json::Value value = call.args.take(key).value_or(json::Value());
  try {
    return json::decode<T>(std::move(value));
  } catch (const json::Error& e) {
    return Error(e.what());
  }
}

// ---- Declarative method tables --------------------------------------------

template <auto Fn, std::size_t N>
struct Method {
  std::string_view name;
  std::array<std::string_view, N> keys;
};

template <auto Fn, typename... Keys>
constexpr Method<Fn, sizeof...(Keys)> method(std::string_view name, Keys... keys) {
  return {name, {std::string_view(keys)...}};
}

template <typename... Ms>
constexpr std::tuple<Ms...> methods(Ms... ms) {
  return {ms...};
}

namespace detail {

template <typename F>
struct MethodTraits;
template <typename S, typename R, typename... A>
struct MethodTraits<Awaitable<R> (S::*)(A...)> {
  static constexpr bool takes_context = false;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename S, typename R, typename... A>
struct MethodTraits<Awaitable<R> (S::*)(CallContext, A...)> {
  static constexpr bool takes_context = true;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
Result<ReturnValue> to_return_value(R value) {
  if constexpr (IsResult<R>::value) {
    if (!value) return std::move(value).error();
    return ReturnValue::of(std::move(value).value());
  } else {
    return ReturnValue::of(std::move(value));
  }
}

// Decodes the arguments one after another under their keys; stops at the
// first failure, dropping (and so closing) what was decoded before it.
template <typename Args, std::size_t... I>
Result<Args> decode_arguments(MethodCall& call, const std::array<std::string_view, sizeof...(I)>& keys,
                              std::index_sequence<I...>) {
  std::tuple<std::optional<std::tuple_element_t<I, Args>>...> decoded;
  std::optional<Error> failure;
  auto decode_one = [&](auto& slot, std::string_view key) {
    using T = typename std::remove_reference_t<decltype(slot)>::value_type;
    auto value = take_argument<T>(call, key);
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    slot.emplace(std::move(value).value());
    return true;
  };
  (void)(decode_one(std::get<I>(decoded), keys[I]) && ...);
  if (failure) return std::move(*failure);
  return Args(std::move(*std::get<I>(decoded))...);
}

}  // namespace detail

// Base of every service: `dispatch` walks `Derived::method_table()`.
template <typename Derived>
class Service : public ServiceProvider, public std::enable_shared_from_this<Derived> {
 public:
  Result<PendingCall> dispatch(MethodCall& call) override {
    std::optional<Result<PendingCall>> outcome;
    std::apply([&](const auto&... m) { (void)((m.name == call.method && (outcome = bind(m, call), true)) || ...); },
               Derived::method_table());
    if (!outcome) return unknown_method(call.service, call.method);
    return std::move(*outcome);
  }

 private:
  template <auto Fn, std::size_t N>
  Result<PendingCall> bind(const Method<Fn, N>& m, MethodCall& call) {
    using Traits = detail::MethodTraits<decltype(Fn)>;
    using Args = typename Traits::Args;
    static_assert(std::tuple_size_v<Args> == N, "one key per argument");
    auto args = detail::decode_arguments<Args>(call, m.keys, std::make_index_sequence<N>{});
    if (!args) return std::move(args).error();
    auto self = std::static_pointer_cast<Derived>(this->shared_from_this());
    if constexpr (Traits::takes_context) {
      return run_in_context<Fn>(std::move(self), call.context, std::move(args).value());
    } else {
      return run<Fn>(std::move(self), std::move(args).value());
    }
  }

  template <auto Fn, typename Args>
  static PendingCall run(std::shared_ptr<Derived> self, Args args) {
    auto value = co_await std::apply([&](auto&... a) { return ((*self).*Fn)(std::move(a)...); }, args);
    co_return detail::to_return_value(std::move(value));
  }

  template <auto Fn, typename Args>
  static PendingCall run_in_context(std::shared_ptr<Derived> self, CallContext context, Args args) {
    auto value = co_await std::apply([&](auto&... a) { return ((*self).*Fn)(context, std::move(a)...); }, args);
    co_return detail::to_return_value(std::move(value));
  }
};

}  // namespace trovand::rpc
