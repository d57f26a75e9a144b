// Result codes and the one message shape of the framework's exceptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ObjectBase/Exception.h"

// Each throws from a method of its own so that the operation field is known.
struct Thrower {
  // Stays 0 until Failed() runs, so it may be read only after that method has thrown.
  static int failedLine;
  [[noreturn]] static void Logic() { ZQ_THROW(std::logic_error); }
  [[noreturn]] static void LogicDetail() { ZQ_THROW(std::logic_error, "Undo() not implemented"); }
  [[noreturn]] static void Runtime() { ZQ_THROW(std::runtime_error); }
  [[noreturn]] static void RuntimeDetail() {
    // The detail holds " : " itself, so Fields() would cut it in two and count six fields. That is
    // why this method has a test of its own and no row in the table.
    ZQ_THROW(std::runtime_error, std::string("Null Pointer : LMainControl couldn't find viewDevice"));
  }
  [[noreturn]] static void Range() { ZQ_THROW(std::out_of_range); }
  [[noreturn]] static void RangeDetail() { ZQ_THROW(std::out_of_range, "index"); }
  [[noreturn]] static void Domain() { ZQ_THROW(std::domain_error); }
  [[noreturn]] static void DomainDetail() { ZQ_THROW(std::domain_error, "renderer"); }
  [[noreturn]] static void Argument() { ZQ_THROW(std::invalid_argument); }
  [[noreturn]] static void ArgumentDetail() { ZQ_THROW(std::invalid_argument, "mode"); }
  // An empty detail counts as no detail: the table expects four fields here, not five with a blank
  // one.
  [[noreturn]] static void EmptyDetail() { ZQ_THROW(std::logic_error, ""); }
  static void Failed() {
    // The macro has to stay on the very next line, since the message reports the line of the
    // macro. A line put between the two would break the exact comparison that uses failedLine.
    failedLine = __LINE__ + 1;
    ZQ_THROW_IF_FAILED(ZQ::ZQ_E_FAIL);
  }
  static void FailedInvalidArg() { ZQ_THROW_IF_FAILED(ZQ::ZQ_E_INVALIDARG); }
  // ZQ_S_FALSE is 1, a success code although not zero, so the macro lets the method return. The
  // macro throws only on some codes, which is why the methods that use it are not marked noreturn.
  static void SucceededFalse() { ZQ_THROW_IF_FAILED(ZQ::ZQ_S_FALSE); }
};

int Thrower::failedLine = 0;

namespace {

using namespace ZQ;

// A template inside the unnamed namespace, so that the method field has to spell out both the
// namespace and the template argument.
template <class T>
struct Box {
  [[noreturn]] void Fail() { ZQ_THROW(std::runtime_error); }
  bool operator()(int) { ZQ_THROW(std::runtime_error); }
};

// Gives the message of the framework exception that f throws. An exception without ExceptionBase
// passes through and fails the calling test. When nothing is thrown the result has no separator,
// so Fields() gives one field and the count check fails.
std::string MessageOf(void (*f)()) {
  try {
    f();
  } catch (const ExceptionBase& e) {
    // The cast looks at the object really thrown, not at ExceptionBase, and so reaches its
    // std::exception side. Both sides must give the same text.
    const auto* standard = dynamic_cast<const std::exception*>(&e);
    EXPECT_NE(standard, nullptr);
    if (standard) {
      EXPECT_STREQ(standard->what(), e.GetMessage());
    }
    // The text is copied into the returned string before the exception is destroyed at the end of
    // the handler.
    return e.GetMessage();
  }
  return "(nothing thrown)";
}

// The message split at " : ".
std::vector<std::string> Fields(const std::string& message) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Each round takes the text up to the next separator and goes on three characters after its
  // start. "a : b" is found at 1, gives "a", and restarts at 4 for "b". An empty message gives one
  // empty field.
  for (;;) {
    size_t at = message.find(" : ", start);
    fields.push_back(message.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  return fields;
}

// The digits come without leading zeros, and a negative code is written by its 32 bits, so -1
// becomes FFFFFFFF.
TEST(ResultToString, WritesUnsignedUpperCaseHex) {
  const struct {
    ZQRESULT code;
    const char* text;
  } cases[] = {
      {0, "ZQRESULT = 0"},
      {ZQ_S_FALSE, "ZQRESULT = 1"},
      {31, "ZQRESULT = 1F"},
      {ZQ_E_FAIL, "ZQRESULT = 80004005"},
      {ZQ_E_INVALIDARG, "ZQRESULT = 80070057"},
      {ZQ_E_NOTIMPL, "ZQRESULT = 80004001"},
      {ZQ_E_OUTOFMEMORY, "ZQRESULT = 8007000E"},
      {-1, "ZQRESULT = FFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultToString(c.code), c.text) << c.code;
}

TEST(ExceptionMessage, EveryKindWithAndWithoutDetail) {
  const struct {
    void (*thrower)();
    const char* kind;
    const char* detail;  // null: no detail field
    const char* method;
  } cases[] = {
      {Thrower::Logic, "Logic Error", nullptr, "Thrower::Logic"},
      {Thrower::LogicDetail, "Logic Error", "Undo() not implemented", "Thrower::LogicDetail"},
      {Thrower::Runtime, "Runtime Error", nullptr, "Thrower::Runtime"},
      {Thrower::Range, "Out of Range", nullptr, "Thrower::Range"},
      {Thrower::RangeDetail, "Out of Range", "index", "Thrower::RangeDetail"},
      {Thrower::Domain, "Domain Error", nullptr, "Thrower::Domain"},
      {Thrower::DomainDetail, "Domain Error", "renderer", "Thrower::DomainDetail"},
      {Thrower::Argument, "Invalid Argument", nullptr, "Thrower::Argument"},
      {Thrower::ArgumentDetail, "Invalid Argument", "mode", "Thrower::ArgumentDetail"},
      {Thrower::EmptyDetail, "Logic Error", nullptr, "Thrower::EmptyDetail"},
      {Thrower::Failed, "Failed Result", "ZQRESULT = 80004005", "Thrower::Failed"},
      {Thrower::FailedInvalidArg, "Failed Result", "ZQRESULT = 80070057", "Thrower::FailedInvalidArg"},
  };
  for (const auto& c : cases) {
    const std::string message = MessageOf(c.thrower);
    SCOPED_TRACE(message);
    const std::vector<std::string> f = Fields(message);
    // Kind, method, file and line make four fields; a detail comes second and makes five.
    const size_t expected = c.detail ? 5 : 4;
    ASSERT_EQ(f.size(), expected);
    // The index moves along as fields are checked, so the method, file and line are found in the
    // right place with or without a detail.
    size_t i = 0;
    EXPECT_EQ(f[i++], c.kind);
    if (c.detail) {
      EXPECT_EQ(f[i++], c.detail);
    }
    EXPECT_EQ(f[i++], c.method);
    EXPECT_NE(f[i++].find("ExceptionTest.cpp"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    // "Line " is five characters long, and the number is read from there.
    EXPECT_EQ(f[i].rfind("Line ", 0), 0u);
    EXPECT_GT(std::stoi(f[i].substr(5)), 0);
    for (const std::string& field : f) EXPECT_FALSE(field.empty());
  }
}

TEST(ExceptionMessage, DetailMayHoldTheSeparator) {
  const std::string message = MessageOf(Thrower::RuntimeDetail);
  EXPECT_EQ(message.rfind("Runtime Error : Null Pointer : LMainControl couldn't find viewDevice : "
                          "Thrower::RuntimeDetail : ",
                          0),
            0u)
      << message;
}

TEST(ExceptionMessage, FailedResultNamesCodeMethodFileAndLine) {
  // The throw has to come first, because running Failed() is what sets failedLine for the
  // comparison below.
  const std::string message = MessageOf(Thrower::Failed);
  EXPECT_EQ(message, std::string("Failed Result : ZQRESULT = 80004005 : Thrower::Failed : ") + __FILE__ + " : Line " +
                         std::to_string(Thrower::failedLine));
}

TEST(ExceptionMessage, SuccessCodesAreNotThrown) {
  EXPECT_NO_THROW(Thrower::SucceededFalse());
  EXPECT_NO_THROW(ZQ_THROW_IF_FAILED(ZQ_S_OK));
}

TEST(ExceptionMessage, TemplateArgumentsAndOperatorsAreSpelledOut) {
  try {
    Box<int>().Fail();
  } catch (const ExceptionBase& e) {
    // Without a detail the method is field 1, right after the kind.
    EXPECT_EQ(Fields(e.GetMessage())[1], "{anonymous}::Box<int>::Fail");
  }
  try {
    Box<std::string>()(1);
  } catch (const ExceptionBase& e) {
    // Only the beginning is compared, so whatever follows "operator()" is left open. The string
    // type is spelled as libstdc++ names it, which ties this check to that library.
    EXPECT_EQ(Fields(e.GetMessage())[1].rfind("{anonymous}::Box<std::__cxx11::basic_string<char>>::operator()", 0),
              0u)
        << e.GetMessage();
  }
  // The input has the form of GCC's __PRETTY_FUNCTION__. The return type, "virtual", the parameter
  // list and the trailing "const" all go, and the qualified name stays.
  EXPECT_EQ(QualifiedFunctionName("virtual ZQ::RCPtr<ZQ::LRefCountedObject> ZQ::LRefCountedObject::CreateCopy() const"),
            "ZQ::LRefCountedObject::CreateCopy");
  // The list in square brackets gives the value of T, which replaces the T in the class name.
  EXPECT_EQ(QualifiedFunctionName("void ZQ::ConstRCPtr<T>::Unshare() [with T = ZQ::LButton]"),
            "ZQ::ConstRCPtr<ZQ::LButton>::Unshare");
  // Two traps in one name: the "<" of the operator must not be taken for a template bracket, and
  // the comma inside std::pair<int, int> must not end the value of B, as the list is divided by
  // semicolons.
  EXPECT_EQ(QualifiedFunctionName("bool ZQ::X<A, B>::operator<(const ZQ::X<A, B>&) const [with A = int; B = "
                                  "std::pair<int, int>]"),
            "ZQ::X<int, std::pair<int, int>>::operator<");
  EXPECT_EQ(QualifiedFunctionName("int LRootModuleEngine::Initialize()"), "LRootModuleEngine::Initialize");
}

TEST(ExceptionMessage, CatchableAsEveryBaseWithOneMessage) {
  try {
    Thrower::LogicDetail();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(Fields(e.what())[0], "Logic Error");
  }
  try {
    Thrower::Failed();
  } catch (const std::exception& e) {
    EXPECT_EQ(Fields(e.what())[0], "Failed Result");
    // The std::exception part of a failed result keeps no text of its own:
    // what() comes from the message field.
    const auto& failed = dynamic_cast<const FailedResultException&>(e);
    EXPECT_EQ(failed.message, e.what());
  }
}

TEST(ExceptionMessage, BadAllocKeepsTheStandardText) {
  // Neither the object made directly nor the one thrown by the macro carries kind, method, file or
  // line; both give just this text.
  Exception<std::bad_alloc> e;
  EXPECT_STREQ(e.what(), "bad allocation");
  EXPECT_STREQ(e.GetMessage(), "bad allocation");
  try {
    ZQ_THROW(std::bad_alloc);
  } catch (const std::bad_alloc& caught) {
    EXPECT_STREQ(caught.what(), "bad allocation");
  }
}

TEST(ExceptionMessage, CopyOwnsItsText) {
  // The originals live on the heap so that they can be destroyed before the copies are read. A
  // copy that merely pointed at the original's text would then read freed memory.
  auto first = std::make_unique<Exception<std::runtime_error>>(std::string("Runtime Error : copied : X::Y : f : Line 1"));
  Exception<std::runtime_error> copy(*first);
  // Checked apart from the runtime error because a failed result keeps its text in its own message
  // field, not in the std::exception part.
  auto failed = std::make_unique<Exception<FailedResultException>>(std::string("Failed Result : a : b : c : Line 2"));
  Exception<FailedResultException> failedCopy(*failed);
  first.reset();
  failed.reset();
  EXPECT_STREQ(copy.GetMessage(), "Runtime Error : copied : X::Y : f : Line 1");
  EXPECT_STREQ(failedCopy.GetMessage(), "Failed Result : a : b : c : Line 2");
}

}  // namespace
