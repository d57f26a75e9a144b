// The driver's view of the kernel: everything of wdm.h.
#pragma once

#include "wdm.h"
