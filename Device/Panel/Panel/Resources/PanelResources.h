// The control panel's skin resources, embedded in the program at build time.
#pragma once

// Keeps the embedded skin documents and image in the program; call once
// before the skin is loaded.
void LinkPanelResources();
