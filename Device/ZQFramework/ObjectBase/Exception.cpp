#include "ObjectBase/Exception.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace ZQ {

const char* ExceptionBase::GetMessage() const {
  const auto* base = dynamic_cast<const std::exception*>(this);
  return base ? base->what() : "";
}

std::string ResultToString(ZQRESULT result) {
  char text[65];
  std::snprintf(text, sizeof(text), "%X", static_cast<unsigned int>(static_cast<uint32_t>(result)));
  return std::string("ZQRESULT = ") + text;
}

std::string BuildExceptionMessage(const char* kind, std::string_view detail, std::string_view method,
                                  const char* file, int line) {
  std::string text(kind);
  if (!detail.empty()) {
    text += " : ";
    text += detail;
  }
  text += " : ";
  text += method.empty() ? std::string_view("(unknown)") : method;
  text += " : ";
  text += (file && *file) ? file : "(unknown)";
  text += " : Line ";
  text += std::to_string(line);
  return text;
}

namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Position of the parameter list: the first '(' outside template brackets,
// skipping the brackets of an "operator()" name.
size_t FindParameterList(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      // "operator<" and "operator<<" are names, not brackets.
      if (i >= 8 && s.substr(i - 8, 8) == "operator") continue;
      ++depth;
    } else if (c == '>') {
      if (i >= 8 && s.substr(i - 8, 8) == "operator") continue;
      if (i > 0 && s[i - 1] == '-') continue;
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      return i;
    }
  }
  return s.size();
}

// Start of the name: just behind the last blank outside template brackets.
size_t FindNameStart(std::string_view s) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      // "operator new", "operator bool": the blank belongs to the name.
      if (i >= 8 && s.substr(i - 8, 8) == "operator") continue;
      start = i + 1;
    }
  }
  return start;
}

struct Binding {
  std::string name;
  std::string value;
};

// "[with T = ZQ::LButton; U = int]" -> {T, ZQ::LButton}, {U, int}
std::vector<Binding> ParseBindings(std::string_view s) {
  std::vector<Binding> bindings;
  size_t open = s.rfind("[with ");
  if (open == std::string_view::npos) return bindings;
  std::string_view body = s.substr(open + 6);
  if (!body.empty() && body.back() == ']') body.remove_suffix(1);
  int depth = 0;
  size_t itemStart = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    char c = i < body.size() ? body[i] : ';';
    if (c == '<' || c == '(' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == ']') --depth;
    if (c == ';' && depth <= 0) {
      std::string_view item = body.substr(itemStart, i - itemStart);
      size_t eq = item.find(" = ");
      if (eq != std::string_view::npos) {
        std::string_view name = item.substr(0, eq);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        bindings.push_back({std::string(name), std::string(item.substr(eq + 3))});
      }
      itemStart = i + 1;
    }
  }
  return bindings;
}

}  // namespace

std::string QualifiedFunctionName(const char* prettySignature) {
  if (!prettySignature) return {};
  std::string_view s(prettySignature);
  std::string_view head = s.substr(0, FindParameterList(s));
  std::string_view name = head.substr(FindNameStart(head));
  std::vector<Binding> bindings = ParseBindings(s);
  if (bindings.empty()) return std::string(name);

  // Replace each template parameter inside the brackets by its argument.
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth > 0 && IsIdentifierChar(c) && (i == 0 || !IsIdentifierChar(name[i - 1]))) {
      size_t end = i;
      while (end < name.size() && IsIdentifierChar(name[end])) ++end;
      std::string_view word = name.substr(i, end - i);
      bool replaced = false;
      for (const Binding& b : bindings) {
        if (b.name == word) {
          out += b.value;
          replaced = true;
          break;
        }
      }
      if (!replaced) out += word;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace ZQ
