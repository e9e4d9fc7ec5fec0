// Result<T, E>: a value or an error, for every fallible operation.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace norva {

// Wraps an error so that it converts into any Result<T, E> with a matching E.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Like std::expected: a default-constructed result holds a default value.
    Result()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Result> && !std::is_constructible_v<E, U&&>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
    T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Applies f to the error, keeping the value: wraps a callee's error in the caller's type.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (has_value()) return std::move(*this).value();
        return Err{f(std::move(*this).error())};
    }

private:
    std::variant<T, E> v_;
};

// Result<void, E>: success without a value, or an error.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Ok) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (has_value()) return Ok{};
        return Err{f(std::move(*this).error())};
    }

private:
    std::variant<std::monostate, E> v_;
};

namespace detail {
template <class R>
decltype(auto) take_value(R&& r) {
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
        return;
    } else {
        return std::move(r).value();
    }
}
}  // namespace detail

}  // namespace norva

// Evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. GCC statement expressions (g++ and mingw g++).
#define NORVA_TRY(expr)                                                   \
    ({                                                                    \
        auto norva_try_r_ = (expr);                                       \
        if (!norva_try_r_.has_value())                                    \
            return ::norva::Err{std::move(norva_try_r_).error()};         \
        ::norva::detail::take_value(std::move(norva_try_r_));             \
    })

// The same inside a coroutine.
#define NORVA_CO_TRY(expr)                                                \
    ({                                                                    \
        auto norva_try_r_ = (expr);                                       \
        if (!norva_try_r_.has_value())                                    \
            co_return ::norva::Err{std::move(norva_try_r_).error()};      \
        ::norva::detail::take_value(std::move(norva_try_r_));             \
    })
