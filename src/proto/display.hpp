// One way to give an error its text: every error type declares
// `std::string display(const E&)` beside it in namespace norva, and this one
// formatter makes it printable with fmt ("{}") everywhere.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

namespace norva {

// An error type with a display text found by argument-dependent lookup.
template <class E>
concept Displayable = requires(const E& e) {
    { display(e) } -> std::convertible_to<std::string>;
};

}  // namespace norva

template <norva::Displayable E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
    template <class Ctx>
    auto format(const E& e, Ctx& ctx) const {
        const std::string text = display(e);
        return fmt::formatter<std::string_view, char>::format(text, ctx);
    }
};
