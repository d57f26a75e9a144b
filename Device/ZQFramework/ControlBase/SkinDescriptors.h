// The skin descriptors: what the skin reader builds from a skin document and
// what controls read when they are created, laid out and drawn. They describe
// and never draw. Every class is reference counted, shareable and made with
// new; after the skin is loaded nothing changes them except the factory's
// cached create function, a top-level descriptor's IsVisible and a visual
// part descriptor's cached visual part.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Skins/StringTable.h"
#include "Utilities/Graphics/Colorizer.h"
#include "Utilities/Storage/LRCPtrArray.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LControl;
class LControlDescriptor;
class LRootWindow;

// A position or size relative to: 0 the parent (or the screen), 1 the
// parent's client area (or the active window), 2 a named control (position)
// or the control itself (size), 3 a named control (size).
enum LayoutReference : int32_t {
  kRefParent = 0,
  kRefClient = 1,
  kRefPositionNamed = 2,
  kRefSelf = 2,
  kRefSizeNamed = 3,
};

// Text overflow: 0 clip, 1 expand, 2 wrap (X only).
enum TextOverflow : int32_t { kOverflowClip = 0, kOverflowExpand = 1, kOverflowWrap = 2 };

// One axis of a layout descriptor, as the placement operations copy it out
// and back. Equal: the same numbers and flags and, for a named reference
// (position kind 2, size kind 3, a named limit), the same name.
struct LPositionSpec {
  float anchor = 0;
  int32_t reference = kRefClient;
  WString control;
  float rel = 0;
  double abs = 0;
  bool docked = false;
  bool operator==(const LPositionSpec& o) const {
    return anchor == o.anchor && reference == o.reference && rel == o.rel && abs == o.abs && docked == o.docked &&
           (reference != kRefPositionNamed || control == o.control);
  }
};

struct LSizeSpec {
  int32_t reference = kRefSelf;
  WString control;
  float rel = 0;
  double abs = 0;
  bool operator==(const LSizeSpec& o) const {
    return reference == o.reference && rel == o.rel && abs == o.abs &&
           (reference != kRefSizeNamed || control == o.control);
  }
};

// A minimum or maximum: of the control itself, or of a named control (or
// "Children").
struct LSizeLimitSpec {
  bool named = false;
  WString control;
  float rel = 0;
  double abs = 0;
  bool operator==(const LSizeLimitSpec& o) const {
    return named == o.named && rel == o.rel && abs == o.abs && (!named || control == o.control);
  }
};

class LLayoutDescriptor : public virtual LRefCountedObject {
 public:
  // A new descriptor with every field copied.
  RCPtr<LLayoutDescriptor> Clone() const { return RCPtr<LLayoutDescriptor>(new LLayoutDescriptor(*this)); }

  bool ClipToParent = true;
  int32_t Z_Order = 0;
  int32_t TabStop = 0;
  bool IsVisible = true;
  bool enabled = true;  // never set from a skin
  bool XIsDocked = false;
  bool YIsDocked = false;
  float XPlacementAnchor = 0;
  int32_t xPositionReference = kRefClient;
  WString xPositionControl;
  float XPositionRel = 0;
  double XPositionAbs = 0;
  float YPlacementAnchor = 0;
  int32_t yPositionReference = kRefClient;
  WString yPositionControl;
  float YPositionRel = 0;
  double YPositionAbs = 0;
  int32_t xSizeReference = kRefSelf;
  WString xSizeControl;
  float XSizeRel = 0;
  double XSizeAbs = 16;
  int32_t ySizeReference = kRefSelf;
  WString ySizeControl;
  float YSizeRel = 0;
  double YSizeAbs = 40;
  // Minimum and maximum sizes: relative to the named control when the flag
  // is set, else to the control itself.
  bool xMinSizeToControl = false;
  WString xMinSizeControl;
  float XMinSizeRel = 0;
  double XMinSizeAbs = 0;
  bool yMinSizeToControl = false;
  WString yMinSizeControl;
  float YMinSizeRel = 0;
  double YMinSizeAbs = 0;
  bool xMaxSizeToControl = false;
  WString xMaxSizeControl;
  float XMaxSizeRel = 0;
  double XMaxSizeAbs = 0;
  bool yMaxSizeToControl = false;
  WString yMaxSizeControl;
  float YMaxSizeRel = 0;
  double YMaxSizeAbs = 0;
  WString TextDecoration;
  int32_t textOverflowX = kOverflowClip;
  int32_t textOverflowY = kOverflowClip;
  int32_t LayoutOrder = 0;

  LLayoutDescriptor() = default;

  // One axis (0 X, 1 Y) copied out or written back; E_INVALIDARG for
  // another axis.
  ZQRESULT GetAxisPlacement(int32_t axis, LPositionSpec& position, LSizeSpec& size) const;
  ZQRESULT SetAxisPlacement(int32_t axis, const LPositionSpec& position, const LSizeSpec& size);
  ZQRESULT GetAxisSizeLimits(int32_t axis, LSizeLimitSpec& minimum, LSizeLimitSpec& maximum) const;
  ZQRESULT SetAxisSizeLimits(int32_t axis, const LSizeLimitSpec& minimum, const LSizeLimitSpec& maximum);

  // 0 when any of the X and Y position and size control names was oldName
  // (each such name becomes newName), else 1; the minimum and maximum size
  // names stay.
  ZQRESULT RenameReference(const WString& oldName, const WString& newName);

 protected:
  LLayoutDescriptor(const LLayoutDescriptor&) = default;
};

// One image cut from a bitmap file, or a colour fill.
class LVisualPartDescriptor : public virtual LRefCountedObject {
 public:
  enum ResizeType : int32_t { kStretch = 0, kTile = 1, kCenter = 2 };

  // An image part; null when imageFile is empty.
  static RCPtr<LVisualPartDescriptor> CreateImagePart(const WString& name, const WString& imageFile,
                                                      int32_t x, int32_t y, int32_t width, int32_t height,
                                                      int32_t resizeType, const RCPtr<LColorizer>& colorizer,
                                                      float alphaModulation);
  // A colour part of a size; null without a colorizer.
  static RCPtr<LVisualPartDescriptor> CreateColorPart(const WString& name, int32_t width, int32_t height,
                                                      int32_t resizeType, const RCPtr<LColorizer>& colorizer,
                                                      float alphaModulation);

  WString name;
  WString imageFile;  // the full source path; empty for a colour part
  int32_t imageX = 0, imageY = 0, imageWidth = 0, imageHeight = 0;
  int32_t width = 0, height = 0;  // the natural size
  int32_t resizeType = kStretch;
  RCPtr<LColorizer> colorizer;
  float alphaModulation = 1.0f;
  WString maskFile;  // the full path; empty without a mask
  int32_t maskX = 0, maskY = 0, maskWidth = 0, maskHeight = 0;
  // The visual part built from this descriptor and shared by every look
  // that uses it; the look code fills and empties it.
  RCPtr<LRefCountedObject> cachedVisualPart;

 private:
  static RCPtr<LVisualPartDescriptor> NewPart(const WString& name, int32_t width, int32_t height,
                                              int32_t resizeType, const RCPtr<LColorizer>& colorizer,
                                              float alphaModulation);
};

// A visual part placed in a look.
class LDockedPart : public virtual LRefCountedObject {
 public:
  enum Edge : int32_t { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8, kAllEdges = 15 };

  // A client part: all four edges, no width or height.
  static RCPtr<LDockedPart> CreateClientPart(const RCPtr<LVisualPartDescriptor>& part, int32_t left,
                                             int32_t top, int32_t right, int32_t bottom);

  RCPtr<LVisualPartDescriptor> part;
  int32_t edges = 0;
  int32_t offsetLeft = 0, offsetTop = 0, offsetRight = 0, offsetBottom = 0;
  bool hasWidth = false;
  int32_t width = 0;
  bool hasHeight = false;
  int32_t height = 0;
};

// Where a look places its text, in the order the skin gives the values.
struct LTextProperties {
  float textLeftRel = 0;
  int32_t textLeftAbs = 0;
  float textRightRel = 0;
  int32_t textRightAbs = 0;
  float textHAlign = 0;
  float textTopRel = 0;
  int32_t textTopAbs = 0;
  float textBottomRel = 0;
  int32_t textBottomAbs = 0;
  float textVAlign = 0;
};

class LLookDescriptor : public virtual LRefCountedObject {
 public:
  explicit LLookDescriptor(const WString& name) : name(name) {}

  ZQRESULT SetClientPart(const RCPtr<LDockedPart>& part);
  ZQRESULT SetTextProperties(const LTextProperties& properties,
                             const RCPtr<LVisualPartDescriptor>& foreground);

  WString name;
  RCPtr<LDockedPart> clientPart;
  RCPtrArray<LDockedPart, 1, 0> nonClientParts;  // document order
  bool hasText = false;
  LTextProperties text;
  RCPtr<LVisualPartDescriptor> textForegroundPart;
};

// A control's looks by number: a fixed count of slots, each null until set.
using LLookList = LRCPtrArray<LLookDescriptor, 1, 0>;

class LSkinDescriptor : public virtual LRefCountedObject {
 public:
  explicit LSkinDescriptor(const WString& name) : name(name) {}

  WString name;
  RCPtr<LLookList> lookList;
  bool FontInheritsFromParent = false;
  bool FontSizeIsRelative = false;
  WString fontName;
  float fontSize = 0;
  int32_t fontStyle = -1;  // none given
};

// The function that makes a control of a registered class: out takes the
// new control (under parent, null for a top-level control) made from the
// descriptor, and is returned.
using ControlCreateFunction = RCPtr<LControl>& (*)(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                                                   const RCPtr<LControlDescriptor>& descriptor);

// One control of a skin, or the root of one skin (class "Application").
class LControlDescriptor : public virtual LRefCountedObject {
 public:
  using ChildArray = RCPtrArray<LControlDescriptor, 1, 0>;

  LControlDescriptor(const WString& className, const WString& name, LControlDescriptor* parent)
      : className(className), name(name), parent(parent) {}

  // Appends a child; the array's result.
  int AddChild(const RCPtr<LControlDescriptor>& child) { return children.Add(child); }
  ZQRESULT SetSkinDescriptor(const RCPtr<LSkinDescriptor>& s);
  ZQRESULT SetLayoutDescriptor(const RCPtr<LLayoutDescriptor>& l);
  ZQRESULT SetCreateParams(const RCPtr<LStringTable>& p);
  // The same class, name and parent, the same children, and the same skin,
  // layout, parameters and create function (shared, not copied).
  RCPtr<LControlDescriptor> Clone() const;

  WString className;
  WString name;
  LControlDescriptor* parent;  // the parent owns its children: not counted
  ChildArray children;
  RCPtr<LSkinDescriptor> skin;
  RCPtr<LLayoutDescriptor> layout;  // null for a skin root
  RCPtr<LStringTable> createParams;
  ControlCreateFunction createFunction = nullptr;
};

}  // namespace ZQ
