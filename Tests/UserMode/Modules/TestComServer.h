// The interface and class of the COM tests' in-process server.
#pragma once

#include "unknwn.h"

// {6B1E2C3D-4F50-4A61-9B72-8C93D4E5F607}
KR_DEFINE_GUID(CLSID_KrTestAdder, 0x6b1e2c3d, 0x4f50, 0x4a61, 0x9b, 0x72, 0x8c, 0x93, 0xd4, 0xe5, 0xf6, 0x07);
// {6B1E2C3D-4F50-4A61-9B72-8C93D4E5F608}
KR_DEFINE_GUID(IID_IKrTestAdder, 0x6b1e2c3d, 0x4f50, 0x4a61, 0x9b, 0x72, 0x8c, 0x93, 0xd4, 0xe5, 0xf6, 0x08);

struct IKrTestAdder : public IUnknown {
  STDMETHOD_(int, Add)(int a, int b) PURE;
};
