// The skin elements of the control factory's reader: colorizers, parts,
// looks, look lists, skins and SubControl trees with their layouts, fonts
// and create parameters.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "ControlBase/ControlFactory.h"
#include "ObjectBase/Exception.h"
#include "Utilities/Graphics/LColor.h"

namespace ZQ {

namespace {

using AttributeSet = LControlFactory::AttributeSet;

// "Parent"/"Screen" 0, "Client"/"Active Window" 1, "Self" selfValue (when
// allowed), else named with the text as the control's name.
void ReadReference(const AttributeSet& a, const wchar* attribute, bool allowSelf, int32_t named,
                   int32_t& reference, WString& control) {
  WString text;
  // An absent attribute leaves both outputs alone, so a new descriptor keeps its defaults: the
  // client area for a position, the control itself for a size.
  if (!LControlFactory::GetAttribute(a, attribute, text)) return;
  if (text == u"Parent" || text == u"Screen") {
    reference = kRefParent;
  } else if (text == u"Client" || text == u"Active Window") {
    reference = kRefClient;
  } else if (allowSelf && text == u"Self") {
    // kRefSelf and kRefPositionNamed are both 2, so "Self" may be accepted for sizes only. In a
    // position attribute the word falls through to the last branch and is taken as the name of a
    // control.
    reference = kRefSelf;
  } else {
    // The number differs by use: a control's name in XPositionToControl gives reference 2, the
    // same name in XSizeToControl gives 3.
    reference = named;
    control = text;
  }
}

// A minimum or maximum size: "Self" clears the flag, any other text names
// the control.
void ReadLimitReference(const AttributeSet& a, const wchar* attribute, bool& toControl, WString& control) {
  WString text;
  if (!LControlFactory::GetAttribute(a, attribute, text)) return;
  // "Parent" and "Client" have no special meaning in a limit; they are stored as control names
  // like any other text.
  toControl = text != u"Self";
  if (toControl) control = text;
}

// Reads through an int32_t because the absolute fields are doubles. The field changes only when
// the read succeeds, so a new layout without XSizeAbs or YSizeAbs stays 16 by 40.
void ReadWholeNumber(const AttributeSet& a, const wchar* attribute, double& field) {
  int32_t value = 0;
  if (LControlFactory::GetWideIntAttribute(a, attribute, value)) field = value;
}

void ReadLayout(const AttributeSet& a, bool topLevel, LLayoutDescriptor& l) {
  LControlFactory::GetBoolAttribute(a, u"ClipToParent", l.ClipToParent);
  LControlFactory::GetWideIntAttribute(a, u"Z_Order", l.Z_Order);
  LControlFactory::GetIntAttribute(a, u"LayoutOrder", l.LayoutOrder);
  // TabStop and IsVisible are not read for a control directly under the skin root. Its new
  // descriptor keeps 0 and true, whatever the element says.
  if (!topLevel) {
    LControlFactory::GetWideIntAttribute(a, u"TabStop", l.TabStop);
    LControlFactory::GetBoolAttribute(a, u"IsVisible", l.IsVisible);
  }
  LControlFactory::GetFloatAttribute(a, u"XPlacementAnchor", l.XPlacementAnchor);
  LControlFactory::GetFloatAttribute(a, u"YPlacementAnchor", l.YPlacementAnchor);
  LControlFactory::GetBoolAttribute(a, u"XIsDocked", l.XIsDocked);
  LControlFactory::GetBoolAttribute(a, u"YIsDocked", l.YIsDocked);
  ReadReference(a, u"XPositionToControl", false, kRefPositionNamed, l.xPositionReference, l.xPositionControl);
  ReadReference(a, u"YPositionToControl", false, kRefPositionNamed, l.yPositionReference, l.yPositionControl);
  LControlFactory::GetFloatAttribute(a, u"XPositionRel", l.XPositionRel);
  LControlFactory::GetFloatAttribute(a, u"YPositionRel", l.YPositionRel);
  ReadWholeNumber(a, u"XPositionAbs", l.XPositionAbs);
  ReadWholeNumber(a, u"YPositionAbs", l.YPositionAbs);
  ReadReference(a, u"XSizeToControl", true, kRefSizeNamed, l.xSizeReference, l.xSizeControl);
  ReadReference(a, u"YSizeToControl", true, kRefSizeNamed, l.ySizeReference, l.ySizeControl);
  LControlFactory::GetFloatAttribute(a, u"XSizeRel", l.XSizeRel);
  LControlFactory::GetFloatAttribute(a, u"YSizeRel", l.YSizeRel);
  ReadWholeNumber(a, u"XSizeAbs", l.XSizeAbs);
  ReadWholeNumber(a, u"YSizeAbs", l.YSizeAbs);
  ReadLimitReference(a, u"XMinSizeToControl", l.xMinSizeToControl, l.xMinSizeControl);
  ReadLimitReference(a, u"YMinSizeToControl", l.yMinSizeToControl, l.yMinSizeControl);
  ReadLimitReference(a, u"XMaxSizeToControl", l.xMaxSizeToControl, l.xMaxSizeControl);
  ReadLimitReference(a, u"YMaxSizeToControl", l.yMaxSizeToControl, l.yMaxSizeControl);
  LControlFactory::GetFloatAttribute(a, u"XMinSizeRel", l.XMinSizeRel);
  LControlFactory::GetFloatAttribute(a, u"YMinSizeRel", l.YMinSizeRel);
  LControlFactory::GetFloatAttribute(a, u"XMaxSizeRel", l.XMaxSizeRel);
  LControlFactory::GetFloatAttribute(a, u"YMaxSizeRel", l.YMaxSizeRel);
  ReadWholeNumber(a, u"XMinSizeAbs", l.XMinSizeAbs);
  ReadWholeNumber(a, u"YMinSizeAbs", l.YMinSizeAbs);
  ReadWholeNumber(a, u"XMaxSizeAbs", l.XMaxSizeAbs);
  ReadWholeNumber(a, u"YMaxSizeAbs", l.YMaxSizeAbs);
  LControlFactory::GetAttribute(a, u"TextDecoration", l.TextDecoration);
  WString overflow;
  if (LControlFactory::GetAttribute(a, u"TextOverflowXType", overflow)) {
    // Text that matches none of the three words changes nothing, which leaves a new descriptor at
    // kOverflowClip.
    if (overflow == u"Clip") l.textOverflowX = kOverflowClip;
    if (overflow == u"Expand") l.textOverflowX = kOverflowExpand;
    if (overflow == u"Wrap") l.textOverflowX = kOverflowWrap;
  }
  if (LControlFactory::GetAttribute(a, u"TextOverflowYType", overflow)) {
    // Wrapping exists only for X, so "Wrap" is passed over here and Y keeps its earlier value.
    if (overflow == u"Clip") l.textOverflowY = kOverflowClip;
    if (overflow == u"Expand") l.textOverflowY = kOverflowExpand;
  }
}

LColor ReadColor(const WString& text) {
  LColor color;
  color.FromHexString(text.ToNarrow().GetString());
  return color;
}

}  // namespace

// Dispatches one opening element by name and passes over names it does not know. References are
// looked up as their element is read, so the document has to define colorizers before the parts
// that use them, parts before looks, and looks before the look list entries that name them.
void LControlFactory::StartSkinElement(const WString& name, const AttributeSet& a) {
  if (name == u"Skin") {
    // The same element has two meanings. With no control open it starts a new skin root; otherwise
    // it gives the open control its font and looks.
    if (currentControl) {
      StartControlSkin(a);
    } else {
      StartTopLevelSkin(a);
    }
  } else if (name == u"SubControl") {
    StartSubControl(a);
  } else if (name == u"FontLocale") {
    int32_t lcid = 0;
    if (GetIntAttribute(a, u"LCID", lcid)) fontLocale = lcid;
  } else if (name == u"FontXLat") {
    StartFontXLat(a);
  } else if (name == u"CreateParamList") {
    currentCreateParams = LStringTable::Create();
  } else if (name == u"CreateParam") {
    if (GetAttribute(a, u"ID", currentKey)) inCreateParam = true;
  } else if (name == u"LookList") {
    StartLookList(a);
  } else if (name == u"LookLists") {
    // With no control open, the lists that follow are only registered by name; StartLookList would
    // otherwise attach each one to the control still current.
    currentControl = nullptr;
  } else if (name == u"Look") {
    // Inside Looks the element defines a look; elsewhere it puts an already defined look into a
    // slot of the current list.
    if (inLooks) {
      WString lookName;
      if (!GetAttribute(a, u"Name", lookName)) return;
      // When the name is already taken, the parts and text that follow still go into this new
      // look, which the map does not hold, so the first definition stays unchanged.
      currentLook = RCPtr<LLookDescriptor>(new LLookDescriptor(lookName));
      looks.emplace(lookName, currentLook);  // a name defined before keeps that look
    } else {
      StartLookEntry(a);
    }
  } else if (name == u"Looks") {
    inLooks = true;
  } else if (name == u"ClientPart") {
    StartClientPart(a);
  } else if (name == u"TextProperties") {
    StartTextProperties(a);
  } else if (name == u"NonClientPart") {
    StartNonClientPart(a);
  } else if (name == u"Part") {
    StartPart(a);
  } else if (name == u"Colorizer") {
    StartColorizer(a);
  }
}

// Creates the root that the skin's controls hang from. The root never gets a layout here, and that
// is how StartSubControl and EndSubControl tell it from a real control.
void LControlFactory::StartTopLevelSkin(const AttributeSet& a) {
  WString skinName;
  GetAttribute(a, u"Name", skinName);  // without a Name: the empty name
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(skinName));
  RCPtr<LControlDescriptor> root(new LControlDescriptor(u"Application", applicationName, nullptr));
  currentControl = root;
  skins.Add(root);
  // The root was just appended, so it is the last entry: with three skins loaded the index is 2.
  currentSkinIndex = skins.GetCount() - 1;
  GetAttribute(a, u"FontName", skin->fontName);
  GetFloatAttribute(a, u"FontSize", skin->fontSize);
  GetIntAttribute(a, u"FontStyle", skin->fontStyle);
  // Font translations belong to one skin. Without this, those of the skin read before would also
  // rename fonts in this one.
  fontSubstitutions.clear();
  root->SetSkinDescriptor(skin);
}

// The font attributes stand on the enclosing SubControl element, so they are taken from
// pendingFont, which StartSubControl filled. Translations must have been read by now, because the
// name is translated once, here.
void LControlFactory::StartControlSkin(const AttributeSet& a) {
  WString skinName;
  GetAttribute(a, u"Name", skinName);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(skinName));
  skin->fontName = TranslateFontName(pendingFont.name);
  skin->fontSize = pendingFont.size;
  skin->fontStyle = pendingFont.style;
  skin->FontInheritsFromParent = pendingFont.inherits;
  skin->FontSizeIsRelative = pendingFont.sizeIsRelative;
  WString listName;
  // The list must already be registered; an unknown name gives a null list. A LookList element
  // read while this control is current can still set it later.
  if (GetAttribute(a, u"LookList", listName)) skin->lookList = FindLookList(listName);
  currentControl->SetSkinDescriptor(skin);
}

void LControlFactory::StartFontXLat(const AttributeSet& a) {
  // Both values must be present before they are dereferenced. Translations for another locale are
  // dropped: with fontLocale 1031 and currentLanguage 1033 nothing is stored.
  if (!fontLocale || !currentLanguage || *fontLocale != *currentLanguage) return;
  WString from;
  WString to;
  GetAttribute(a, u"Name", from);
  GetAttribute(a, u"XLat", to);
  fontSubstitutions.emplace(from, to);
  // The root's font name was read before any translation was known, so it is corrected here. The
  // fonts of controls go through TranslateFontName instead.
  if (currentControl && currentControl->skin && currentControl->skin->fontName == from) {
    currentControl->skin->fontName = to;
  }
}

// Makes a single lookup and does not follow chains: with A to B and B to C stored, A gives B. A
// name without an entry comes back unchanged.
WString LControlFactory::TranslateFontName(const WString& name) const {
  auto it = fontSubstitutions.find(name);
  return it == fontSubstitutions.end() ? name : it->second;
}

void LControlFactory::StartSubControl(const AttributeSet& a) {
  WString className;
  WString controlName;
  // Class and Name are mandatory. Other elements that lack a required attribute are skipped, but
  // this one ends the reading with an exception.
  if (!GetAttribute(a, u"Class", className) || !GetAttribute(a, u"Name", controlName)) {
    throw Exception<std::runtime_error>(BuildExceptionMessage("Runtime Error", "Bad Subcontrol Element",
                                                              "ZQ::LControlFactory::XMLStartElement",
                                                              "ControlBase\\ControlFactory", 1085));
  }
  int32_t depth = 0;
  // Counts the open controls by walking the parent pointers and stops at the skin root, which has
  // no layout. For a button in a panel directly under the root, depth is 1 when the button starts.
  // Since a depth equal to kMaxNesting is refused, at most kMaxNesting controls can be open inside
  // one another.
  for (const LControlDescriptor* d = currentControl.Get(); d && d->layout; d = d->parent) ++depth;
  if (!currentControl || depth >= kMaxNesting) {
    ignoredDepth = 1;  // outside a Skin or too deep: the element and its content are ignored
    return;
  }
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, controlName, currentControl.Get()));
  // Must be worked out before currentControl moves to the new descriptor, whose own class would
  // otherwise be tested.
  const bool topLevel = currentControl->className == u"Application";
  // The parent's array owns the new descriptor, while the parent pointer given to the constructor
  // is not counted. The chain stays alive because skins holds the root.
  currentControl->AddChild(descriptor);
  currentControl = descriptor;
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor());
  ReadLayout(a, topLevel, *layout);
  descriptor->SetLayoutDescriptor(layout);

  // Starts from fresh values so that a control without font attributes does not pick up those of
  // the control read before it. They wait here for the control's Skin element.
  pendingFont = PendingFont();
  GetBoolAttribute(a, u"FontInheritsFromParent", pendingFont.inherits);
  GetBoolAttribute(a, u"FontSizeIsRelative", pendingFont.sizeIsRelative);
  GetAttribute(a, u"FontName", pendingFont.name);
  // A relative size needs a number to work from, so without FontSize the flag is cleared even if
  // the element set it. This has to come after the flag is read.
  if (!GetFloatAttribute(a, u"FontSize", pendingFont.size)) pendingFont.sizeIsRelative = false;
  GetIntAttribute(a, u"FontStyle", pendingFont.style);
}

// Finishes the open control by ordering its children and then makes its parent current. Sorting
// waits until here because only now have all the children been added.
void LControlFactory::EndSubControl() {
  if (!currentControl) return;
  LControlDescriptor* closing = currentControl.Get();
  if (closing->layout) {  // a skin root's children keep their document order
    auto& children = closing->children;
    RCPtr<LControlDescriptor>* first = children.GetData();
    // An array without storage gives a null pointer, and there is nothing to sort then.
    if (first) {
      // The sort must be stable, since children with equal LayoutOrder, such as those left at the
      // default 0, keep their document order. Children A, B and C with orders 2, 0 and 0 end up as
      // B, C, A.
      std::stable_sort(first, first + children.GetCount(),
                       [](const RCPtr<LControlDescriptor>& x, const RCPtr<LControlDescriptor>& y) {
                         return x->layout && y->layout && x->layout->LayoutOrder < y->layout->LayoutOrder;
                       });
    }
  }
  // The closed control lives on in its parent's children array. Closing a root leaves no current
  // control, so the next Skin element starts a new root.
  currentControl = closing->parent;
}

void LControlFactory::StartLookList(const AttributeSet& a) {
  WString listName;
  int32_t numLooks = 0;
  if (!GetAttribute(a, u"Name", listName) || !GetIntAttribute(a, u"NumLooks", numLooks)) return;
  // The count sizes the array straight away, so it is bounded first. Zero is allowed and gives a
  // list without slots.
  if (numLooks < 0 || numLooks > kMaxLooks) return;
  RCPtr<LLookList> list;
  auto it = lookLists.find(listName);
  // The first list of a name wins. A repeated element only refers to it, and its own NumLooks has
  // no effect on the size.
  if (it == lookLists.end()) {
    list = RCPtr<LLookList>(new LLookList(numLooks));
    currentLookList = list;
    lookLists.emplace(listName, list);
  } else {
    list = it->second;
    currentLookList = nullptr;  // the entries that follow are ignored
  }
  // The control must have its skin by now, so its Skin element has to come before the list. The
  // list set here replaces one found through the LookList attribute.
  if (currentControl && currentControl->skin) currentControl->skin->lookList = list;
}

void LControlFactory::StartLookEntry(const AttributeSet& a) {
  if (!currentLookList) return;
  WString lookName;
  int32_t index = 0;
  if (!GetAttribute(a, u"Name", lookName) || !GetWideIntAttribute(a, u"Index", index)) return;
  RCPtr<LLookDescriptor> look = FindLook(lookName);
  // The range test has to come before GetAtPtr. A list of 3 takes indexes 0 to 2, an unknown look
  // leaves the slot as it was, and a later entry for the same index replaces the earlier one.
  if (!look || index < 0 || index >= currentLookList->GetCount()) return;
  *currentLookList->GetAtPtr(index) = look;
}

void LControlFactory::StartClientPart(const AttributeSet& a) {
  if (!currentLook) return;
  WString partName;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  // All four offsets are required because a client part is docked to every edge; with one missing
  // the element is ignored.
  if (!GetAttribute(a, u"Name", partName) || !GetIntAttribute(a, u"OffsetLeft", left) ||
      !GetIntAttribute(a, u"OffsetTop", top) || !GetIntAttribute(a, u"OffsetRight", right) ||
      !GetIntAttribute(a, u"OffsetBottom", bottom)) {
    return;
  }
  RCPtr<LVisualPartDescriptor> part = FindPart(partName);
  if (!part) return;
  currentLook->SetClientPart(LDockedPart::CreateClientPart(part, left, top, right, bottom));
}

void LControlFactory::StartTextProperties(const AttributeSet& a) {
  if (!currentLook) return;
  LTextProperties t;
  WString foreground;
  // Reads into a local copy and stops at the first missing value, so a look gets either the
  // complete set or nothing. The foreground part is required too and must already be defined.
  if (!GetFloatAttribute(a, u"TextLeftRel", t.textLeftRel) ||
      !GetIntAttribute(a, u"TextLeftAbs", t.textLeftAbs) ||
      !GetFloatAttribute(a, u"TextRightRel", t.textRightRel) ||
      !GetIntAttribute(a, u"TextRightAbs", t.textRightAbs) ||
      !GetFloatAttribute(a, u"TextHAlign", t.textHAlign) ||
      !GetFloatAttribute(a, u"TextTopRel", t.textTopRel) ||
      !GetIntAttribute(a, u"TextTopAbs", t.textTopAbs) ||
      !GetFloatAttribute(a, u"TextBottomRel", t.textBottomRel) ||
      !GetIntAttribute(a, u"TextBottomAbs", t.textBottomAbs) ||
      !GetFloatAttribute(a, u"TextVAlign", t.textVAlign) ||
      !GetAttribute(a, u"TextForegroundPart", foreground)) {
    return;
  }
  RCPtr<LVisualPartDescriptor> part = FindPart(foreground);
  if (!part) return;
  currentLook->SetTextProperties(t, part);
}

void LControlFactory::StartNonClientPart(const AttributeSet& a) {
  if (!currentLook) return;
  WString partName;
  if (!GetAttribute(a, u"Name", partName)) return;
  RCPtr<LVisualPartDescriptor> part = FindPart(partName);
  if (!part) return;
  RCPtr<LDockedPart> docked(new LDockedPart());
  docked->part = part;
  // An edge counts as docked when its attribute is present, whatever the value. OffsetLeft 0 with
  // OffsetTop 4 gives edges 1 | 2 = 3, while leaving out OffsetLeft would give 2.
  if (GetIntAttribute(a, u"OffsetLeft", docked->offsetLeft)) docked->edges |= LDockedPart::kLeft;
  if (GetIntAttribute(a, u"OffsetTop", docked->offsetTop)) docked->edges |= LDockedPart::kTop;
  if (GetIntAttribute(a, u"OffsetRight", docked->offsetRight)) docked->edges |= LDockedPart::kRight;
  if (GetIntAttribute(a, u"OffsetBottom", docked->offsetBottom)) docked->edges |= LDockedPart::kBottom;
  GetIntAttribute(a, u"Width", docked->width);
  GetIntAttribute(a, u"Height", docked->height);
  // A missing, zero or negative size means that the part has no fixed size on that axis.
  docked->hasWidth = docked->width > 0;
  docked->hasHeight = docked->height > 0;
  currentLook->nonClientParts.Add(docked);
}

// Builds the full path of a file named by the skin, or returns false and leaves path untouched.
// The name is checked only when skinSourcePrefix is not a resource prefix.
bool LControlFactory::SkinFilePath(const WString& file, WString& path) const {
  if (!IsResourcePrefix()) {
    const wchar* s = file.GetString();
    if (s[0] == u'\\' || s[0] == u'/') return false;  // rooted
    for (const wchar* p = s; *p; ++p) {
      if (*p == u':') return false;  // a drive or a stream name
    }
    // No ".." component between separators.
    const wchar* start = s;
    // The loop has no end condition of its own because the terminator must also close a component,
    // or a trailing ".." would be missed. In "a\..\b" the second component is exactly ".." and the
    // name is refused; "a..b" is one component of four characters and passes.
    for (const wchar* p = s;; ++p) {
      if (*p == 0 || *p == u'\\' || *p == u'/') {
        if (p - start == 2 && start[0] == u'.' && start[1] == u'.') return false;
        // Leaves before start and p could move past the terminator.
        if (*p == 0) break;
        start = p + 1;
      }
    }
  }
  // Nothing is put between the two, so any separator has to be part of the prefix.
  path = skinSourcePrefix + file;
  return true;
}

void LControlFactory::StartPart(const AttributeSet& a) {
  WString partName;
  int32_t width = 0, height = 0;
  WString resizeText;
  if (!GetAttribute(a, u"Name", partName) || !GetIntAttribute(a, u"Width", width) ||
      !GetIntAttribute(a, u"Height", height) || !GetAttribute(a, u"ResizeType", resizeText)) {
    return;
  }
  int32_t resize = LVisualPartDescriptor::kStretch;
  if (resizeText == u"Tile") resize = LVisualPartDescriptor::kTile;
  if (resizeText == u"Center") resize = LVisualPartDescriptor::kCenter;

  WString imageFile;
  WString imagePath;
  int32_t imageX = 0, imageY = 0;
  bool hasImage = false;
  // The image counts only with a file name and both coordinates. Without them, or when
  // SkinFilePath refuses the name, the element can still become a colour part.
  if (GetAttribute(a, u"ImageFile", imageFile) && !imageFile.IsEmpty() &&
      GetIntAttribute(a, u"ImageLocX", imageX) && GetIntAttribute(a, u"ImageLocY", imageY)) {
    hasImage = SkinFilePath(imageFile.ToLower(), imagePath);
  }
  WString colorizerName;
  RCPtr<LColorizer> colorizer;
  if (GetAttribute(a, u"ColorizerName", colorizerName)) colorizer = FindColorizer(colorizerName);
  // A part needs something to draw, either an image or a colorizer that is already defined.
  if (!hasImage && !colorizer) return;
  float alpha = 1.0f;
  GetFloatAttribute(a, u"ColorizerAlphaMod", alpha);

  // An image part takes the colorizer as well, if there is one. The result can be null and is
  // tested before the mask is added.
  RCPtr<LVisualPartDescriptor> part =
      hasImage ? LVisualPartDescriptor::CreateImagePart(partName, imagePath, imageX, imageY, width, height,
                                                        resize, colorizer, alpha)
               : LVisualPartDescriptor::CreateColorPart(partName, width, height, resize, colorizer, alpha);
  if (!part) return;
  WString maskFile;
  int32_t maskX = 0, maskY = 0;
  // SkinFilePath writes directly into the part, so it comes last: maskFile stays empty unless both
  // coordinates were read and the name was accepted. The mask has no size of its own and takes the
  // part's Width and Height.
  if (GetAttribute(a, u"ColorizerMaskFile", maskFile) && GetIntAttribute(a, u"MaskLocX", maskX) &&
      GetIntAttribute(a, u"MaskLocY", maskY) && SkinFilePath(maskFile, part->maskFile)) {
    part->maskX = maskX;
    part->maskY = maskY;
    part->maskWidth = width;
    part->maskHeight = height;
  }
  // An earlier part of the same name stays, and this one is then dropped.
  parts.emplace(partName, part);
}

void LControlFactory::StartColorizer(const AttributeSet& a) {
  WString colorizerName;
  WString typeText;
  WString colorText;
  if (!GetAttribute(a, u"Name", colorizerName) || !GetAttribute(a, u"ColorType", typeText) ||
      !GetAttribute(a, u"Color", colorText)) {
    return;
  }
  // Any ColorType other than the two gradients is treated as solid.
  int32_t type = LColorizer::kSolid;
  if (typeText == u"LinearGradient") type = LColorizer::kLinearGradient;
  if (typeText == u"RadialGradient") type = LColorizer::kRadialGradient;
  LColor endColor;
  float startX = 0, startY = 0, endX = 0, endY = 0;
  if (type != LColorizer::kSolid) {
    WString endText;
    const bool hasEnd = GetAttribute(a, u"GradientEndColor", endText);
    const bool sx = GetFloatAttribute(a, u"GradientStartX", startX);
    const bool sy = GetFloatAttribute(a, u"GradientStartY", startY);
    const bool ex = GetFloatAttribute(a, u"GradientEndX", endX);
    const bool ey = GetFloatAttribute(a, u"GradientEndY", endY);
    // A gradient needs its end colour and all four coordinates. A LinearGradient without
    // GradientEndY, for example, becomes a solid fill of Color.
    if (hasEnd && sx && sy && ex && ey) {
      endColor = ReadColor(endText);
    } else {
      type = LColorizer::kSolid;
    }
  }
  RCPtr<LColorizer> colorizer(
      new LColorizer(colorizerName, type, ReadColor(colorText), endColor, startX, startY, endX, endY));
  colorizers.emplace(colorizerName, colorizer);
}

// --- Lookups ----------------------------------------------------------------

namespace {

// Returns a null pointer for an unknown name and, unlike operator[], adds no entry to the map.
template <class Map>
auto FindIn(const Map& map, const WString& name) -> typename Map::mapped_type {
  auto it = map.find(name);
  return it == map.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace

RCPtr<LColorizer> LControlFactory::FindColorizer(const WString& name) const {
  return FindIn(colorizers, name);
}
RCPtr<LVisualPartDescriptor> LControlFactory::FindPart(const WString& name) const {
  return FindIn(parts, name);
}
RCPtr<LLookDescriptor> LControlFactory::FindLook(const WString& name) const { return FindIn(looks, name); }
RCPtr<LLookList> LControlFactory::FindLookList(const WString& name) const { return FindIn(lookLists, name); }

// Skins are numbered from 0 in the order their roots were added. An index outside the range gives
// null.
RCPtr<LControlDescriptor> LControlFactory::GetSkin(int32_t index) const {
  if (index < 0 || index >= skins.GetCount()) return nullptr;
  return *skins.GetAtConstPtr(index);
}

}  // namespace ZQ
