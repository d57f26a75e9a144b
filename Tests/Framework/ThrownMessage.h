// ThrownMessage<E>(f): runs f and returns the message of the framework
// exception ZQ::Exception<E> that it raises; a test failure when it raises
// none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ObjectBase/Exception.h"

namespace ZQTest {

template <class E, class F>
std::string ThrownMessage(F f) {
  try {
    f();
  } catch (const ZQ::Exception<E>& e) {
    return e.what();
  }
  ADD_FAILURE() << "no " << ZQ::ExceptionKind<E>::text;
  return "";
}

}  // namespace ZQTest
