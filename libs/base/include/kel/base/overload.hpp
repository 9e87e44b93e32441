#pragma once
// Builds one visitor for std::visit out of several lambdas.

namespace kel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace kel
