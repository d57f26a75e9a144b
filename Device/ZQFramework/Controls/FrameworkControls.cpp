/*
 * Gives the factory a create function for each skin class name, so a skin can ask for a control
 * without knowing its C++ type.
 */
#include "Controls/FrameworkControls.h"

#include "Controls/Panel.h"
#include "Controls/Scrollbar.h"

namespace ZQ {

void RegisterFrameworkControls(LControlFactory& factory) {
  factory.RegisterControlClass(u"Framework.Panel", &CreateControlOf<LPanel>);
  factory.RegisterControlClass(u"Framework.ScrollChannel", &CreateControlOf<LPanel>);
  factory.RegisterControlClass(u"Framework.ComboSlider.DropDownPanel", &CreateControlOf<LPanel>);
  factory.RegisterControlClass(u"Framework.ScrollBar", &CreateControlOf<LScrollbar>);
}

}  // namespace ZQ
