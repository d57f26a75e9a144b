// The framework's exceptions. Every exception thrown by the framework is a
// ZQ::Exception<E> over one of the standard types below, or over
// FailedResultException for a failed result code. Messages have one shape:
//   kind [ : detail] : qualified method : source file : Line n
// Throw them with ZQ_THROW, which supplies the method, file and line.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ObjectBase/ZQResult.h"

namespace ZQ {

// Marks every framework exception; carries no data.
class ExceptionBase {
 public:
  virtual ~ExceptionBase() = default;
  // The message of the std::exception part of the same object.
  virtual const char* GetMessage() const;
};

// Thrown only as Exception<FailedResultException>: the message is kept in
// an 8-bit string, the std::exception base holds no text of its own.
class FailedResultException : public std::exception {
 public:
  FailedResultException() = default;
  explicit FailedResultException(const std::string& text) : message(text) {}
  ~FailedResultException() override = default;
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

template <class E>
class Exception : public E, public ExceptionBase {
 public:
  explicit Exception(const char* text) : E(text) {}
  explicit Exception(const std::string& text) : E(text.c_str()) {}
};

template <>
class Exception<FailedResultException> : public FailedResultException, public ExceptionBase {
 public:
  explicit Exception(const std::string& text) : FailedResultException(text) {}
};

template <>
class Exception<std::bad_alloc> : public std::bad_alloc, public ExceptionBase {
 public:
  Exception() = default;
  const char* what() const noexcept override { return "bad allocation"; }
};

// The kind word that starts the message of each exception type.
template <class E>
struct ExceptionKind;
template <>
struct ExceptionKind<std::logic_error> {
  static constexpr const char* text = "Logic Error";
};
template <>
struct ExceptionKind<std::runtime_error> {
  static constexpr const char* text = "Runtime Error";
};
template <>
struct ExceptionKind<std::out_of_range> {
  static constexpr const char* text = "Out of Range";
};
template <>
struct ExceptionKind<std::domain_error> {
  static constexpr const char* text = "Domain Error";
};
template <>
struct ExceptionKind<std::invalid_argument> {
  static constexpr const char* text = "Invalid Argument";
};
template <>
struct ExceptionKind<FailedResultException> {
  static constexpr const char* text = "Failed Result";
};

// Joins the fields of a message with " : "; an empty detail is left out.
std::string BuildExceptionMessage(const char* kind, std::string_view detail, std::string_view method,
                                  const char* file, int line);

// The qualified name of a function from the compiler's pretty signature:
// return type and parameter list removed, template parameters replaced by
// the arguments the signature lists ("ZQ::ConstRCPtr<ZQ::LButton>::Unshare").
std::string QualifiedFunctionName(const char* prettySignature);

template <class E>
[[noreturn]] void ThrowException(std::string_view method, const char* file, int line,
                                 std::string_view detail = {}) {
  throw Exception<E>(BuildExceptionMessage(ExceptionKind<E>::text, detail, method, file, line));
}

template <class E>
[[noreturn]] void ThrowException(std::string_view method, const char* file, int line,
                                 const std::string& detail) {
  ThrowException<E>(method, file, line, std::string_view(detail));
}

template <class E>
[[noreturn]] void ThrowException(std::string_view method, const char* file, int line, const char* detail) {
  ThrowException<E>(method, file, line, std::string_view(detail ? detail : ""));
}

template <>
[[noreturn]] inline void ThrowException<std::bad_alloc>(std::string_view, const char*, int, std::string_view) {
  throw Exception<std::bad_alloc>();
}

[[noreturn]] inline void ThrowFailedResult(ZQRESULT result, std::string_view method, const char* file, int line) {
  ThrowException<FailedResultException>(method, file, line, ResultToString(result));
}

}  // namespace ZQ

// The qualified name of the enclosing function.
#define ZQ_FUNCTION_NAME (::ZQ::QualifiedFunctionName(__PRETTY_FUNCTION__))

// ZQ_THROW(std::logic_error) or ZQ_THROW(std::logic_error, "detail"): throws
// ZQ::Exception<E> with the message of the enclosing method, file and line.
#define ZQ_THROW(E, ...) \
  ::ZQ::ThrowException<E>(ZQ_FUNCTION_NAME, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// ZQ_THROW_AS(E, method, detail): the same with an operation name built by the
// caller (for names the compiler cannot spell, such as run-time type names).
#define ZQ_THROW_AS(E, method, ...) \
  ::ZQ::ThrowException<E>((method), __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Throws ZQ::Exception<ZQ::FailedResultException> when the code is negative.
#define ZQ_THROW_IF_FAILED(expr)                                              \
  do {                                                                        \
    const ::ZQ::ZQRESULT zqResult_ = (expr);                                  \
    if (zqResult_ < 0) ::ZQ::ThrowFailedResult(zqResult_, ZQ_FUNCTION_NAME, __FILE__, __LINE__); \
  } while (0)
