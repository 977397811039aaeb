#pragma once
// An expected-style result: either a value of T or an error of E. Errors are plain values that
// a caller must look at; there are no exceptions across module boundaries.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace drelm::base {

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

    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(state_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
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
    void value() const { assert(has_value()); }

    E& error() & { assert(!has_value()); return *error_; }
    const E& error() const& { assert(!has_value()); return *error_; }
    E&& error() && { assert(!has_value()); return std::move(*error_); }

private:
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

// Early return for Result<void, E> (and any result whose value is not needed).
#define DRELM_TRY_VOID(expr)                                               \
    do {                                                                   \
        auto drelm_try_result_ = (expr);                                   \
        if (!drelm_try_result_.has_value())                                \
            return ::drelm::base::Err(std::move(drelm_try_result_).error()); \
    } while (0)
