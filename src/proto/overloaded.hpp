// An overload set of lambdas, for std::visit over a decoded message: one
// handler per message kind and a generic one for the rest.
#pragma once

namespace norva {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace norva
