#pragma once
// An expected-style result: either a value of T or an error of E. Errors are plain values that
// a caller must look at; there are no exceptions across module boundaries.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace drelm::base {

namespace result_detail {

// Ends the process with one line naming the misuse and, when known, the error's text. Reading
// the value of a failed result (or the error of a successful one) is a programming fault in every
// build configuration; it must never continue with garbage or an exception nobody catches.
[[noreturn]] void access_fault(std::string_view what, std::string_view error_text);

template <typename E>
std::string describe(const E& error) {
    if constexpr (requires { { error.to_string() } -> std::convertible_to<std::string>; }) {
        return error.to_string();
    } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(error));
    } else if constexpr (requires { { error.message } -> std::convertible_to<std::string_view>; }) {
        return std::string(std::string_view(error.message));
    } else if constexpr (requires { { error.detail } -> std::convertible_to<std::string_view>; }) {
        return std::string(std::string_view(error.detail));
    } else {
        return "(an error without a text)";
    }
}

}  // namespace result_detail

// Wraps an error so that `Result<T, E>` can be built from it unambiguously, even when T and E
// are the same type: `return Err(CoreError::decoding("..."));`
template <typename E>
struct Err {
    E error;
    explicit Err(E e) : error(std::move(e)) {}
};
template <typename E>
Err(E) -> Err<E>;

struct Ok {};  // the value of a Result<void, E> that succeeded

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, Err<E>>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <typename G>
    Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check_value(); return *std::get_if<0>(&state_); }
    const T& value() const& { check_value(); return *std::get_if<0>(&state_); }
    T&& value() && { check_value(); return std::move(*std::get_if<0>(&state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { check_error(); return *std::get_if<1>(&state_); }
    const E& error() const& { check_error(); return *std::get_if<1>(&state_); }
    E&& error() && { check_error(); return std::move(*std::get_if<1>(&state_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? *std::get_if<0>(&state_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check_value() const {
        if (!has_value()) [[unlikely]]
            result_detail::access_fault("value() of a Result that holds an error",
                                        result_detail::describe(*std::get_if<1>(&state_)));
    }
    void check_error() const {
        if (has_value()) [[unlikely]] result_detail::access_fault("error() of a Result that holds a value", {});
    }

    std::variant<T, E> state_;
};

// A result that carries no value on success.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Ok) {}
    template <typename G>
    Result(Err<G> err) : error_(std::in_place, std::move(err.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {
        if (!has_value()) [[unlikely]]
            result_detail::access_fault("value() of a Result that holds an error", result_detail::describe(*error_));
    }

    E& error() & { check_error(); return *error_; }
    const E& error() const& { check_error(); return *error_; }
    E&& error() && { check_error(); return std::move(*error_); }

private:
    void check_error() const {
        if (has_value()) [[unlikely]] result_detail::access_fault("error() of a Result that holds a value", {});
    }

    std::optional<E> error_;
};

}  // namespace drelm::base

// Early return: evaluates a Result expression; on error returns that error (converted by the
// enclosing function's return type), otherwise yields the value.
//   auto bytes = DRELM_TRY(read_file(path));
#define DRELM_TRY(expr)                                                    \
    ({                                                                     \
        auto drelm_try_result_ = (expr);                                   \
        if (!drelm_try_result_.has_value())                                \
            return ::drelm::base::Err(std::move(drelm_try_result_).error()); \
        std::move(drelm_try_result_).value();                              \
    })

// Early return that turns the error into the caller's own kind first:
//   auto text = DRELM_TRY_WRAP(base::read_file(path), [&](const base::FileError& e) {
//       return StateError::io(e.to_string()); });
// `wrap` is called with the error (as an rvalue) and its result becomes the returned error.
#define DRELM_TRY_WRAP(expr, wrap)                                                    \
    ({                                                                                \
        auto drelm_try_result_ = (expr);                                              \
        if (!drelm_try_result_.has_value())                                           \
            return ::drelm::base::Err((wrap)(std::move(drelm_try_result_).error()));  \
        std::move(drelm_try_result_).value();                                         \
    })

// Early return for Result<void, E> (and any result whose value is not needed).
#define DRELM_TRY_VOID(expr)                                               \
    do {                                                                   \
        auto drelm_try_result_ = (expr);                                   \
        if (!drelm_try_result_.has_value())                                \
            return ::drelm::base::Err(std::move(drelm_try_result_).error()); \
    } while (0)
