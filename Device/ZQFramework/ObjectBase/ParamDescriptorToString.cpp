#include "ObjectBase/ParamDescriptorToString.h"

namespace ZQ {

WString ParamDescriptorToString(const ParamDescriptor& descriptor) {
  return WString::FromUnsigned(static_cast<uint32_t>(descriptor.id), 0);
}

}  // namespace ZQ
