// Run-time type names in the form the framework writes them: "class " and
// the qualified name ("class ZQ::LButton").
#pragma once

#include <string>
#include <typeinfo>

namespace ZQ {

std::string GetClassTypeName(const std::type_info& type);

}  // namespace ZQ
