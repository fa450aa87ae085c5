/*
 * Holds either a value or an error in one variant, with index 0 for the value and index 1 for the
 * error. fail() wraps an error so it converts to any Result, even when T and E are the same type.
 * Accessors assert the matching state, and the void form keeps only an optional error.
 */
#pragma once
// `Result<T, E>`: a value or an error, for operations whose failure is an
// ordinary outcome (file-system calls, parsing client input).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace trovand {

template <typename E>
struct Failure {
  E error;
};

// decay_t strips references and const, so fail(err) on an lvalue Error copies it into a
// Failure<Error>.
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}
  // This constructor is removed when T equals E, where it would clash with the value constructor;
  // fail() is then the only way to make an error.
  Result(E error) requires(!std::is_same_v<T, E>) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  // On an rvalue the value is moved out, so *std::move(r) leaves r holding a moved-from value.
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Failure<G> failure) : error_(std::move(failure.error)) {}
  Result(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace trovand
