// The create functions of the framework's container classes, and their
// registration under the skin class names.
#pragma once

#include "ControlBase/ControlFactory.h"

namespace ZQ {

// "Framework.Panel", "Framework.ScrollChannel" and
// "Framework.ComboSlider.DropDownPanel" make an LPanel, "Framework.ScrollBar"
// an LScrollbar. A name registered already keeps its function.
void RegisterFrameworkControls(LControlFactory& factory);

}  // namespace ZQ
