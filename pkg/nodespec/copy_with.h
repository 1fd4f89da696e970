#pragma once
// The body of the NodeSpec, TField and port builders' setters, which work on a copy and return it.

#include <utility>

namespace quelta::nodespec {

// A copy of `value` whose `member` is `v`.
template <class T, class M, class V>
T CopyWith(const T& value, M T::*member, V&& v) {
  T copy = value;
  copy.*member = std::forward<V>(v);
  return copy;
}

}  // namespace quelta::nodespec
