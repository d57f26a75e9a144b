// DeferredType<S, T>::type is S, named through a template argument so that
// a class template can declare members of a type that is only complete
// where the template is used (the string type in text operations).
#pragma once

namespace ZQ {

template <class S, class>
struct DeferredType {
  using type = S;
};

}  // namespace ZQ
