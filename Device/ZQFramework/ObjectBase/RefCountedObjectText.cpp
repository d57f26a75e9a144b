// The default text form of a reference-counted object: its run-time type name.
#include <typeinfo>

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/TypeName.h"

namespace ZQ {

WString LRefCountedObject::ToString() const { return WString(GetClassTypeName(typeid(*this)).c_str()); }

}  // namespace ZQ
