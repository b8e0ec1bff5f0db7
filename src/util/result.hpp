#pragma once
// A value or the reason it could not be had, returned by value. The reason
// is a system error unless the caller names another type (a layer that words
// its own errors gives its error class).
// Any thread; nothing here allocates beyond what T and E do.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

// A failed system call: its error number (errno, or the Winsock/Win32 code).
struct SystemError {
  int code = 0;
  // "{message} (os error {code})", the message without its line end.
  std::string text() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

template <typename T, typename E = SystemError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a value and its error must differ in type");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Whatever converts to exactly one of the two (a derived class's pointer,
  // a string literal for a text error).
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> && std::is_constructible_v<T, U &&> &&
             !std::is_constructible_v<E, U &&>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> && std::is_constructible_v<E, U &&> &&
             !std::is_constructible_v<T, U &&>)
  Result(U&& error) : v_(std::in_place_index<1>, std::forward<U>(error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // Null when this holds the other alternative.
  T* get_if() noexcept { return std::get_if<0>(&v_); }
  const E* error_if() const noexcept { return std::get_if<1>(&v_); }

 private:
  std::variant<T, E> v_;
};

// An operation that gives nothing back but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() noexcept = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  const E& error() const& { return *error_; }
  const E* error_if() const noexcept { return error_ ? &*error_ : nullptr; }

 private:
  std::optional<E> error_;
};

}  // namespace tw
