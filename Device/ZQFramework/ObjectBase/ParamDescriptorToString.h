// The text form of a parameter descriptor: its id as unsigned decimal text.
// It is the text function of LPair<ParamDescriptor, Variant, ...>.
#pragma once

#include "ObjectBase/ParamValues.h"
#include "ObjectBase/StringT.h"

namespace ZQ {

WString ParamDescriptorToString(const ParamDescriptor& descriptor);

}  // namespace ZQ
