#include "PanelResources.h"

void KrPanelXmlResources();
void KrPanelImageResources();

void LinkPanelResources() {
  KrPanelXmlResources();
  KrPanelImageResources();
}
