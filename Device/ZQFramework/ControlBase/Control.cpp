/*
 * Carries the behaviour that controls share: the parent and child links, text and values,
 * conditions, layout, skins, hit testing, drawing and fonts. A state change marks its area through
 * Invalidate, which climbs to the top control and hands the root window a rectangle; painting
 * comes back down through Draw and DrawChildren. Bounds travel both ways: SetBounds lays out the
 * children and later siblings, then tells the parent, with layingOutChildren stopping the echo.
 * The tree shares one root window pointer, held by the top control, and each control counts the
 * unclipped controls below it in unclippedCount. Code that changes clipping or parents has to keep
 * those counts right, because drawing, invalidation and hit testing skip whole branches when the
 * count is 0.
 */
#include "ControlBase/Control.h"

#include <cmath>
#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/OSWindow.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/Layout.h"
#include "Renderer/Renderer.h"
#include "ObjectBase/Exception.h"
#include "Utilities/Storage/ArrayUtils.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "ControlBase\\Control";

// The values a child without a layout descriptor sorts with.
const LLayoutDescriptor& LayoutOf(const LControl& c) {
  // Static because the function returns a reference: children without a descriptor share this one
  // object, which is built on first use.
  static const LLayoutDescriptor fresh;
  const RCPtr<LLayoutDescriptor>& l = c.GetLayout();
  return l ? *l : fresh;
}

// Gives 0, 1 or 2. Sort groups the children by this number, and DrawChildren walks the same three
// groups.
int32_t DockedAxes(const LLayoutDescriptor& l) { return (l.XIsDocked ? 1 : 0) + (l.YIsDocked ? 1 : 0); }

// A saturating conversion to [0, 1]: NaN gives 0.
double ClampUnit(double v) {
  // NaN is the one value unequal to itself. It would fail both comparisons below and come through
  // unchanged, and SetValue would then see a change on each call.
  if (!(v == v)) return 0.0;
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

}  // namespace

PointT<int32_t> RoundPoint(const PointT<double>& p) {
  return PointT<int32_t>(detail::RoundToPixel(p.x), detail::RoundToPixel(p.y));
}

PointT<double> ToDoublePoint(const PointT<int32_t>& p) { return PointT<double>(p.x, p.y); }

// Takes the four edges and returns origin and size. The edges are widened before the subtraction,
// so -2000000000 to 2000000000 gives a width of 4000000000 instead of overflowing int32_t.
RectT<double> ToDoubleRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return RectT<double>(left, top, static_cast<double>(right) - left, static_cast<double>(bottom) - top);
}

// --- Parameter objects ---------------------------------------------------

RCPtr<LConditionsParam> LConditionsParam::Create(uint32_t oldConditions, uint32_t newConditions,
                                                 PointT<double> point) {
  RCPtr<LConditionsParam> p(new LConditionsParam());
  p->oldConditions = oldConditions;
  p->newConditions = newConditions;
  p->point = point;
  return p;
}

RCPtr<LValueParam> LValueParam::Create(double normalized, double mapped) {
  RCPtr<LValueParam> p(new LValueParam());
  p->normalized = normalized;
  p->mapped = mapped;
  return p;
}

// --- ChildControlList ----------------------------------------------------

LControl::ChildControlList::~ChildControlList() = default;

// Names are unique among siblings: a second child with the same name is refused with ZQ_E_FAIL
// before anything has changed. The child must not have a parent yet, as TakeParent overwrites the
// pointer without letting an old one go; SetParent sees to that.
ZQRESULT LControl::ChildControlList::Add(const RCPtr<LControl>& child) {
  if (!child) return ZQ_E_INVALIDARG;
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    if ((*children.GetAtConstPtr(i))->name == child->name) return ZQ_E_FAIL;
  }
  // A child brings its whole branch into the counts: one that is itself unclipped and has two
  // unclipped descendants adds 3 to the owner and to each control above it.
  owner->AddToChain(child->unclippedCount + (child->IsClipped() ? 0 : 1));
  child->TakeParent(owner);
  children.Add(child);
  ++changeCounter;
  return ZQ_S_OK;
}

// Returns the insertion index the child had, or -1 when it is not in the list. It undoes the steps
// of Add: the counts, the parent link, then the slot.
int32_t LControl::ChildControlList::Remove(const LControl* child) {
  int32_t index = -1;
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    if (children.GetAtConstPtr(i)->Get() == child) {
      index = i;
      break;
    }
  }
  if (index < 0) return -1;
  // A copy, not a reference to the slot. The slot may be the last holder, and the child is still
  // needed for OnChildRemoved after the slot has gone.
  const RCPtr<LControl> keep = *children.GetAtConstPtr(index);
  owner->AddToChain(-(keep->unclippedCount + (keep->IsClipped() ? 0 : 1)));
  keep->DropParent();
  children.Remove(index, 1);
  ++changeCounter;
  owner->OnChildRemoved(keep.Get(), index);
  return index;
}

// Removes from the end, so the remaining indices stay as they are. The count is read again on each
// round because Remove calls the owner's OnChildRemoved in between.
ZQRESULT LControl::ChildControlList::Clear() {
  if (children.GetCount() == 0) return ZQ_S_FALSE;
  while (children.GetCount() > 0) Remove(children.GetAtConstPtr(children.GetCount() - 1)->Get());
  return ZQ_S_OK;
}

// Rebuilds both index arrays when the list has changed since the last sort. The arrays map a
// sorted position to an insertion index; the children themselves stay in insertion order. Code
// that changes a sort key in a child's layout has to call Touch on the parent's list, as
// SetClipToParent and ApplyDescriptor do, or the old order stays in use.
void LControl::ChildControlList::Sort() const {
  if (sortedAt == changeCounter) return;
  const RCPtrArray<LControl, 1, 0>& c = children;
  const int32_t n = c.GetCount();
  const IArray<RCPtr<LControl>>& source = c;
  // Layout order is back to front: clipped before unclipped, then fewer docked axes first, then
  // lower Z_Order. With A (clipped, one docked axis), B (clipped, none docked, Z_Order 5) and C
  // (unclipped) inserted in that order, the array becomes 1, 0, 2. DrawChildren depends on these
  // groups being contiguous.
  ArrayUtils::SortIndecies(layoutIndex, source, 0u, static_cast<unsigned int>(n), [&c](unsigned int a, unsigned int b) {
    const LLayoutDescriptor& la = LayoutOf(**c.GetAtConstPtr(static_cast<int>(a)));
    const LLayoutDescriptor& lb = LayoutOf(**c.GetAtConstPtr(static_cast<int>(b)));
    if (la.ClipToParent != lb.ClipToParent) return la.ClipToParent;
    if (DockedAxes(la) != DockedAxes(lb)) return DockedAxes(la) < DockedAxes(lb);
    if (la.Z_Order != lb.Z_Order) return la.Z_Order < lb.Z_Order;
    // Equal children keep their insertion order, which gives a full ordering with one possible
    // result.
    return a < b;
  });
  // Tab order: ascending TabStop, ties in insertion order, so children with a negative TabStop
  // come first.
  ArrayUtils::SortIndecies(tabIndex, source, 0u, static_cast<unsigned int>(n), [&c](unsigned int a, unsigned int b) {
    const LLayoutDescriptor& la = LayoutOf(**c.GetAtConstPtr(static_cast<int>(a)));
    const LLayoutDescriptor& lb = LayoutOf(**c.GetAtConstPtr(static_cast<int>(b)));
    if (la.TabStop != lb.TabStop) return la.TabStop < lb.TabStop;
    return a < b;
  });
  sortedAt = changeCounter;
}

// The insertion index of the child at index of order; index and order are
// valid.
int32_t LControl::ChildControlList::Position(int32_t index, int32_t order) const {
  // Order 0 is insertion, 1 layout, 2 tab. Insertion order needs no sort, so loops that use it do
  // not pay for one.
  if (order == 0) return index;
  Sort();
  return static_cast<int32_t>(*(order == 1 ? layoutIndex : tabIndex).GetAtConstPtr(index));
}

RCPtr<LControl>& LControl::ChildControlList::GetAt(int32_t index, int32_t order) {
  if (index < 0 || index >= children.GetCount())
    ThrowException<std::runtime_error>("ZQ::LControl::ChildControlList::GetAt", kFile, 3276);
  if (order < 0 || order > 2)
    ThrowException<std::runtime_error>("ZQ::LControl::ChildControlList::GetAt", kFile, 3296);
  return *children.GetAtPtr(Position(index, order));
}

const RCPtr<LControl>& LControl::ChildControlList::GetAt(int32_t index, int32_t order) const {
  if (index < 0 || index >= children.GetCount())
    ThrowException<std::runtime_error>("ZQ::LControl::ChildControlList::GetAt", kFile, 3304);
  if (order < 0 || order > 2)
    ThrowException<std::runtime_error>("ZQ::LControl::ChildControlList::GetAt", kFile, 3324);
  return *children.GetAtConstPtr(Position(index, order));
}

// The result is a position in the requested order, so for orders 1 and 2 it is not the insertion
// index. An order outside 0 to 2 gives -1 here, while GetAt throws for it.
int32_t LControl::ChildControlList::IndexOf(const LControl* child, int32_t order) const {
  if (order < 0 || order > 2) return -1;
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    if (children.GetAtConstPtr(Position(i, order))->Get() == child) return i;
  }
  return -1;
}

// Renames a child and keeps the layouts of its siblings pointing at it. ZQ_E_INVALIDARG means it
// is not a child here, ZQ_S_FALSE that the name is unchanged, ZQ_E_FAIL that a sibling has the
// name already; none of these changes anything.
ZQRESULT LControl::ChildControlList::RenameChild(LControl* child, const WString& newName) {
  int32_t index = -1;
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    if (children.GetAtConstPtr(i)->Get() == child) index = i;
  }
  if (index < 0) return ZQ_E_INVALIDARG;
  if (child->name == newName) return ZQ_S_FALSE;
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    if (i != index && (*children.GetAtConstPtr(i))->name == newName) return ZQ_E_FAIL;
  }
  const WString oldName = child->name;
  child->name = newName;
  // Only children inserted later are updated. SetBounds follows the same rule when it lays out the
  // siblings after the one that moved.
  for (int32_t i = index + 1; i < children.GetCount(); ++i) {
    const RCPtr<LControl>& later = *children.GetAtConstPtr(i);
    if (later->layout) later->layout->RenameReference(oldName, newName);
  }
  return ZQ_S_OK;
}

// --- Construction and tree ------------------------------------------------

LControlFactory* LControl::GetFactory() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetControlFactory() : nullptr;
}

LControl::LControl(const RCPtr<LControl>& parentControl, const WString& controlName)
    : name(controlName), conditionsParam(LConditionsParam::Create(0, 0, PointT<double>())) {
  if (parentControl) {
    // The list's holder is the first: this constructor's own hold goes
    // again without deleting, whether or not the list took the control.
    AddRef();
    SetParent(parentControl);
    ReleaseWithoutDelete();
  }
  if (LControlFactory* factory = GetFactory()) {
    // Taken from the argument, not from the parent member, so the string table lookup does not
    // depend on the outcome of SetParent.
    const LControlDescriptor* parentDescriptor = parentControl ? parentControl->descriptor.Get() : nullptr;
    stringTable = factory->GetControlStringTable(parentDescriptor, name);
  }
}

LControl::~LControl() { children.Clear(); }

// unclippedCount counts the unclipped controls below a control, without the control itself. A
// change therefore starts at the parent of the control that changed and runs up to the top.
void LControl::AddToChain(int32_t delta) {
  if (delta == 0) return;
  for (LControl* c = this; c; c = c->parent) c->unclippedCount += delta;
}

void LControl::IncrementChainCounter() { AddToChain(1); }
void LControl::DecrementChainCounter() { AddToChain(-1); }

// The link holds the parent twice over: as a plain reference and in its count of internal
// references. DropParent has to take back both.
void LControl::TakeParent(LControl* p) {
  parent = p;
  p->AddRef();
  p->AddInternalRefs(1);
}

void LControl::DropParent() {
  LControl* p = parent;
  if (!p) return;
  // Cleared before the parent is released, so code that runs from that release no longer finds it
  // through this control.
  parent = nullptr;
  // Must come before Release, which may end the parent's life; after it p can no longer be
  // touched.
  p->AddInternalRefs(-1);
  p->Release();
}

// Moves the control between parents; a null parent detaches it. The same parent again gives
// ZQ_S_FALSE and changes nothing.
ZQRESULT LControl::SetParent(const RCPtr<LControl>& newParent) {
  if (newParent.Get() == parent) return ZQ_S_FALSE;
  // The old parent's list may be the only holder, and Remove would then end this control before it
  // reaches the new list.
  const RCPtr<LControl> self(this);
  if (parent) {
    // Done while still attached: the area is worked out through the parents, and afterwards there
    // would be no way up to the window.
    Invalidate(RectT<double>(0, 0, rect.width, rect.height), true);
    parent->children.Remove(this);
  } else {
    // A control that had no parent may have been the top of a window. Below a parent the window is
    // found through the top control, so its own pointer has to go.
    rootWindow = nullptr;
  }
  if (newParent) {
    // Children closing there no longer block their names.
    newParent->RunDeferredActions();
    newParent->children.Add(self);
  }
  return ZQ_S_OK;
}

// Looks at direct children only. The result refers to the slot in the list, or to a shared empty
// pointer when nothing matches, so copy it before changing the list.
const RCPtr<LControl>& LControl::FindChildControl(const WString& childName) const {
  static const RCPtr<LControl> none;
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    const RCPtr<LControl>& c = children.GetAt(i, 0);
    if (c->name == childName) return c;
  }
  return none;
}

RCPtr<LControl> LControl::GetTopLevelControl() {
  LControl* c = this;
  while (c->parent) c = c->parent;
  return RCPtr<LControl>(c);
}

// Accepts only a control without a parent, as the window pointer belongs to the top of a tree. A
// null root detaches the window.
ZQRESULT LControl::SetRootWindow(const RCPtr<LRootWindow>& root) {
  if (parent) return ZQ_E_FAIL;
  if (rootWindow && rootWindow != root && handler && handler->RemoveHandler(rootWindow.Get(), u"NID_IDLE"))
    LNotificationClient::Unregister(rootWindow.Get(), u"NID_IDLE");
  rootWindow = root;
  if (root) {
    if (root->GetOSWindow() && !labelText.IsEmpty()) root->GetOSWindow()->SetTitle(labelText);
    // Idle requests made while the tree had no window were only counted; this subscribes them now.
    OnIdle();
  }
  return ZQ_S_OK;
}

// --- Idle ticks ------------------------------------------------------------------

namespace {

RCPtr<LNotificationDistributor> TreeRoot(LControl& c) {
  const RCPtr<LRootWindow>& root = *c.GetRootWindowSlot();
  return RCPtr<LNotificationDistributor>(root.Get());
}

}  // namespace

// Requests are counted and the first one subscribes to the window's NID_IDLE. Each call needs its
// own EndIdleNotifications: after three begins and two ends the ticks go on.
ZQRESULT LControl::BeginIdleNotifications() {
  if (++idleRequests != 1) return ZQ_S_OK;
  const RCPtr<LNotificationDistributor> root = TreeRoot(*this);
  // Without a window the count stays at 1 and OnIdle subscribes once SetRootWindow supplies one.
  if (!root) return ZQ_S_OK;
  if (!handler) handler = LNotificationHandler<LControl>::Create(this);
  const ZQRESULT result = handler->AddHandler(&LControl::OnIdleTick, root, u"NID_IDLE");
  if (result < 0) {
    // Back to 0, so that the next request counts as the first again and tries to subscribe.
    idleRequests = 0;
    return result;
  }
  return ZQ_S_OK;
}

// The counterpart of BeginIdleNotifications: the last open request ends the subscription. With no
// open request it returns ZQ_S_FALSE, which keeps the count from going negative.
ZQRESULT LControl::EndIdleNotifications() {
  if (idleRequests <= 0) return ZQ_S_FALSE;
  if (--idleRequests != 0) return ZQ_S_OK;
  const RCPtr<LNotificationDistributor> root = TreeRoot(*this);
  if (!root) return ZQ_S_OK;
  const ZQRESULT result = LNotificationClient::Unregister(root.Get(), u"NID_IDLE");
  if (!handler || !handler->RemoveHandler(root.Get(), u"NID_IDLE")) return ZQ_E_FAIL;
  return result;
}

// Subscribes this control, if it has open requests, and then its whole subtree to NID_IDLE of the
// current window. The ticks themselves arrive in OnIdleTick.
void LControl::OnIdle() {
  if (idleRequests > 0) {
    const RCPtr<LNotificationDistributor> root = TreeRoot(*this);
    if (root) {
      if (!handler) handler = LNotificationHandler<LControl>::Create(this);
      if (handler->AddHandler(&LControl::OnIdleTick, root, u"NID_IDLE") < 0) idleRequests = 0;
    }
  }
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    const RCPtr<LControl> child = children.GetAt(i, 0);
    child->OnIdle();
  }
}

// The work of one idle tick: a step of automatic scrolling on each axis, the closing of removed
// children, then the OnTick hook.
int LControl::OnIdleTick(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  (void)sender;
  (void)notification;
  // Closing children or the hook may drop the last outside reference; the hold keeps the control
  // alive until the tick is done.
  const RCPtr<LControl> self(this);
  StepAutoScroll(0);
  StepAutoScroll(1);
  RunDeferredActions();
  OnTick();
  return 0;
}

// Closes the children that RemoveChildControl set aside. It runs on the idle tick, and also from
// SetParent when this control is to receive a new child.
ZQRESULT LControl::RunDeferredActions() {
  if (pendingClose.empty()) return ZQ_S_OK;
  std::vector<RCPtr<LControl>> closing;
  // The list is emptied first, so a RemoveChildControl called from a Close adds to the fresh list
  // and does not disturb this loop.
  closing.swap(pendingClose);
  for (const RCPtr<LControl>& child : closing) child->Close();
  // Pays back the one request RemoveChildControl made when the list became non-empty. If a Close
  // has queued another child, that made its own request: the count goes from 2 to 1 and the next
  // tick still comes.
  EndIdleNotifications();
  return ZQ_S_OK;
}

// Hides the child at once and closes it later, so a child may ask for its own removal from inside
// one of its callbacks. Until then it stays in the list and keeps its name taken.
ZQRESULT LControl::RemoveChildControl(const RCPtr<LControl>& child) {
  if (!child || child->parent != this) return ZQ_E_INVALIDARG;
  if (child->capture) child->OnCaptureLost();
  child->SetVisible(false);
  pendingClose.push_back(child);
  // One idle request covers the whole queue, so only the first entry makes it.
  if (pendingClose.size() == 1) BeginIdleNotifications();
  return ZQ_S_OK;
}

// Returns the address of the top control's window pointer; the address is never null, the pointer
// in it may be. It stays right only while the control keeps its place in the tree.
RCPtr<LRootWindow>* LControl::GetRootWindowSlot() {
  LControl* c = this;
  while (c->parent) c = c->parent;
  return &c->rootWindow;
}

WString LControl::GetLocalizedString(const wchar* key) const {
  WString text;
  if (stringTable) stringTable->GetString(key, text);
  return text;
}

ZQRESULT LControl::OnLastReference() { return Dispose(); }

ZQRESULT LControl::Dispose() {
  // The children let go of this control; the receivers registered with it
  // and its own registrations end.
  children.Clear();
  dropTarget = nullptr;
  autoScroll[0].redriven = autoScroll[1].redriven = nullptr;
  lastLeftDown = nullptr;
  UnregisterAllClients();
  return LNotificationClient::OnLastReference();
}

// --- Virtual interface ------------------------------------------------------

ZQRESULT LControl::SetLabel(const WString& text) { return SetText(text, true) ? ZQ_S_OK : ZQ_S_FALSE; }

// Returns whether the text changed. Pass relayout as false when a layout follows anyway, as
// ApplyDescriptor does.
bool LControl::SetText(const WString& text, bool relayout) {
  if (labelText == text) return false;
  if (!parent && rootWindow && rootWindow->GetOSWindow()) rootWindow->GetOSWindow()->SetTitle(text);
  labelText = text;
  for (int32_t i = looks.GetCount() - 1; i >= 0; --i)
    if (const RCPtr<LLook>& look = *looks.GetAtConstPtr(i)) look->SetText(text);
  // A new text can change the bounds only on an axis that neither takes its minimum size from the
  // control nor clips its text. When both axes are ruled out, the layout is skipped.
  if (relayout && layout &&
      ((!layout->xMinSizeToControl && layout->textOverflowX != kOverflowClip) ||
       (!layout->yMinSizeToControl && layout->textOverflowY != kOverflowClip)))
    RecalculateLayout();
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  return true;
}

// Blanks around the word and its case do not matter, so " TRUE " counts. Any other text, such as
// "1" or "yes", is false.
bool LControl::IsTrueText(const WString& text) { return text.Trim().ToLower() == u"true"; }

bool LControl::IsCreationDeferred(const LControlDescriptor& d) {
  WString text;
  return d.createParams && d.createParams->GetString(u"DEFER_CREATE", text) && IsTrueText(text);
}

namespace {

// NOT_FOCUSABLE of the parameters, else whether the TabStop is negative.
bool NotFocusableFrom(const LStringTable* params, const LLayoutDescriptor* layout) {
  // The parameter wins whenever it is present, also when it says false: "NOT_FOCUSABLE" as "false"
  // with a TabStop of -1 leaves the control focusable.
  WString text;
  if (params && params->GetString(u"NOT_FOCUSABLE", text)) return LControl::IsTrueText(text);
  return layout && layout->TabStop < 0;
}

}  // namespace

ZQRESULT LControl::ReadProperties() {
  const LStringTable* params = descriptor ? descriptor->createParams.Get() : nullptr;
  WString text;
  // The value is normalized, not mapped: SetValue limits it to 0 to 1, so "5" starts the control
  // at its maximum. The hook and the notification run as for any other change.
  if (params && params->GetString(u"INITIAL_VALUE", text)) SetValue(StringToDouble(text));
  SetNotFocusable(NotFocusableFrom(params, layout.Get()));
  if (params && params->GetString(u"USE_PARENT_TOOLTIP", text)) useParentToolTip = IsTrueText(text);
  if (params && params->GetString(u"WANTS_TAB", text)) wantsTab = IsTrueText(text);
  return ZQ_S_OK;
}

// Takes a normalized value, limits it and reports a real change to the hook first, then to the
// receivers with both the normalized and the mapped value. Setting the current value again is
// silent, which also ends loops between controls that follow each other.
double LControl::SetValue(double normalized) {
  const double v = ClampUnit(normalized);
  if (v == normalizedValue) return normalizedValue;
  normalizedValue = v;
  OnValueChanged();
  SendNotification(LNotification::Create(u"NID_VALUE_CHANGE", LValueParam::Create(v, NormalizedToValue(v))));
  // Reads the member again, since a receiver may have set another value in the meantime.
  return normalizedValue;
}

double LControl::NormalizedToValue(double v) const {
  // Mapping 1 moves in equal ratios, not equal steps. For a range of 20 to 20000, 0.5 gives 20 *
  // 1000^0.5, about 632; the linear mapping below would give 10010.
  if (valueMapping == 1) return valueMinimum * std::pow(valueMaximum / valueMinimum, v);
  return valueMinimum + (valueMaximum - valueMinimum) * v;
}

// The inverse of NormalizedToValue; values outside the range are limited to its ends.
double LControl::ValueToNormalized(double x) const {
  // The range may run backwards, and std::clamp needs its bounds in order. For 10 down to 0, the
  // value 2.5 gives (2.5 - 10) / (0 - 10) = 0.75.
  const double lower = std::min(valueMinimum, valueMaximum);
  const double upper = std::max(valueMinimum, valueMaximum);
  x = std::clamp(x, lower, upper);
  // An empty range would divide by 0 below, in the logarithmic case too, as log(1) is 0.
  if (valueMinimum == valueMaximum) return 0.0;
  if (valueMapping == 1) return std::log(x / valueMinimum) / std::log(valueMaximum / valueMinimum);
  return (x - valueMinimum) / (valueMaximum - valueMinimum);
}

// --- Conditions -----------------------------------------------------------------

bool LControl::IsEnabled(bool recursive) const {
  // With recursive set, one disabled ancestor disables the control. A control without a layout
  // descriptor counts as enabled.
  for (const LControl* c = this; c; c = recursive ? c->parent : nullptr) {
    if (c->layout && !c->layout->enabled) return false;
  }
  return true;
}

// A control without area counts as hidden, whatever its layout flag says. The negated comparisons
// also catch a NaN size.
bool LControl::IsVisible(bool recursive) const {
  for (const LControl* c = this; c; c = recursive ? c->parent : nullptr) {
    if ((c->layout && !c->layout->IsVisible) || !(c->rect.width > 0) || !(c->rect.height > 0)) return false;
  }
  return true;
}

// Builds the condition word afresh from the flags. Enabled and visible take the ancestors into
// account, so they can change without a change in this control; UpdateConditions passes such
// changes down.
uint32_t LControl::GetConditions() const {
  uint32_t bits = 0;
  const std::pair<bool, uint32_t> sources[] = {
      {hasFocus, kHasFocus},         {containsFocus, kContainsFocus}, {pointerOver, kPointerOver},
      {capture, kCapture},           {leftPressed, kLeftPressed},     {middlePressed, kMiddlePressed},
      {rightPressed, kRightPressed}, {leftDragging, kLeftDragging},   {middleDragging, kMiddleDragging},
      {rightDragging, kRightDragging}, {IsEnabled(true), kEnabled},   {IsVisible(true), kVisible},
      {pointerOver || forcedHover, kHover}};
  for (const auto& [on, bit] : sources) {
    if (on) bits |= bit;
  }
  return bits;
}

// Call this after changing any flag that GetConditions reads. It compares with the last recorded
// word, returns if nothing differs, and otherwise handles cursor, drag, hook, notifications, hover
// and children in that order.
void LControl::UpdateConditions() {
  const uint32_t bits = GetConditions();
  // One record serves all changes of this control: it is overwritten here, and receivers get this
  // same object. A receiver that wants to keep the values has to copy them.
  LConditionsParam& record = *conditionsParam;
  if (bits == record.newConditions) return;
  const RCPtr<LControl> self(this);
  record.oldConditions = record.newConditions;
  record.newConditions = bits;
  record.point = pressPoint;
  // The differences are kept in locals because the callbacks below may call UpdateConditions again
  // and overwrite the record.
  const uint32_t changed = record.oldConditions ^ record.newConditions;
  const uint32_t turnedOn = changed & record.newConditions;
  const uint32_t turnedOff = changed & record.oldConditions;
  LRootWindow* root = GetRootWindowSlot()->Get();
  if (cursorId && root) {
    // The cursor is swapped in when the pointer arrives and restored when it leaves. During a
    // capture it stays: leaving the control restores nothing then, and the restore comes when the
    // capture ends with the pointer outside.
    if ((turnedOn & kPointerOver) && !capture) {
      previousCursor = root->SetCursor(cursorId);
    } else if (((turnedOff & kPointerOver) && !capture) || ((turnedOff & kCapture) && !pointerOver)) {
      root->SetCursor(previousCursor);
    }
  }
  // A drag ends before the receivers hear of the change and begins after they have, further down.
  if (dragMode != 0 && (turnedOff & kLeftDragging)) EndDrag();
  OnConditionsChanged(conditionsParam);
  const RCPtr<LRefCountedObject> param(conditionsParam);
  SendNotification(LNotification::Create(u"NID_CONDITION_CHANGE", param));
  const std::pair<uint32_t, const wchar*> groups[] = {
      {kHasFocus, u"NID_HAS_FOCUS_CONDITION_CHANGE"},
      {kContainsFocus, u"NID_CONTAINS_FOCUS_CONDITION_CHANGE"},
      {kHover, u"NID_HOVER_CONDITION_CHANGE"},
      {kCapture, u"NID_CAPTURE_CONDITION_CHANGE"},
      {kLeftPressed | kLeftDragging, u"NID_LEFT_DRAG_CONDITION_CHANGE"},
      {kMiddlePressed | kMiddleDragging, u"NID_MIDDLE_DRAG_CONDITION_CHANGE"},
      {kRightPressed | kRightDragging, u"NID_RIGHT_DRAG_CONDITION_CHANGE"},
      {kEnabled, u"NID_ENABLED_CONDITION_CHANGE"},
      {kVisible, u"NID_VISIBLITY_CONDITION_CHANGE"}};
  // A group is told when any of its bits changed. Pressing the left button sends the general
  // notification, then only the left drag one; a pointer arriving sends the hover one unless hover
  // was already forced.
  for (const auto& [mask, notification] : groups) {
    if (changed & mask) SendNotification(LNotification::Create(notification, param));
  }
  if (dragMode != 0 && (turnedOn & kLeftDragging)) BeginDrag(lastLeftDown);
  // The pointer now rests on whatever lies beneath a control that went away
  // under it or let the capture go outside it.
  root = GetRootWindowSlot()->Get();
  // The window was read again, because the callbacks may have moved the control to another tree.
  if (root && ((pointerOver && (changed & kVisible) && !IsVisible(true) && !capture) ||
               ((turnedOff & kCapture) && !pointerOver))) {
    const PointT<LONG> at = root->GetCursorPos();
    root->GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true);
  }
  // These two conditions depend on the ancestors, so the children have to work out theirs again.
  // The other bits belong to each control alone.
  if (changed & (kEnabled | kVisible)) {
    for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
      // A child's callbacks may remove siblings, which can leave the index beyond the end of the
      // list.
      if (i >= children.GetCount()) continue;
      const RCPtr<LControl> child = children.GetAt(i, 0);
      child->UpdateConditions();
    }
  }
}

void LControl::SetForcedHover(bool value) {
  if (forcedHover == value) return;
  forcedHover = value;
  UpdateConditions();
}

// Notifications that arrive before the control is created, or while it has no handler, are
// dropped.
void LControl::Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  if (handler && created) handler->Dispatch(sender, notification);
}

ZQRESULT LControl::SetValueRange(double minimum, double maximum, int32_t mapping) {
  // Mapping 1 divides by the minimum and takes logarithms, so both ends have to be positive. The
  // ends may be equal or reversed.
  if (mapping != 0 && !(mapping == 1 && minimum > 0 && maximum > 0)) return ZQ_E_INVALIDARG;
  valueMinimum = minimum;
  valueMaximum = maximum;
  valueMapping = mapping;
  return ZQ_S_OK;
}

// Returns the state now in force. The control's own bit is all that changes in the ancestors'
// counts; its descendants were counted already.
bool LControl::SetClipToParent(bool clip) {
  if (!layout) layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  if (layout->ClipToParent == clip) return clip;
  const RectT<double> whole(0, 0, rect.width, rect.height);
  // Both repaints happen while the control is unclipped, before the switch here and after it
  // below. InvalidateRoot then ignores the clip argument, so parts that stick out of the parent
  // are covered too.
  if (clip) Invalidate(whole, true);
  layout->ClipToParent = clip;
  if (parent) {
    // ClipToParent is the first sort key of the layout order.
    parent->children.Touch();
    parent->AddToChain(clip ? -1 : 1);
  }
  if (!clip) Invalidate(whole, true);
  return clip;
}

// Offsets are rounded to whole pixels before the comparison, so a movement that rounds to the
// current offset does nothing. The hook and the notification run after the children have been
// told.
PointT<double> LControl::SetScrollOffset(const PointT<double>& offset) {
  const PointT<double> rounded(LLayout::Round(offset.x), LLayout::Round(offset.y));
  if (rounded == scrollOffset) return scrollOffset;
  settingScrollOffset = true;
  // Unclipped descendants may lie outside this control's own rectangle, so their old places have
  // to be marked before the offset moves them.
  if (unclippedCount > 0) InvalidateNonClipping();
  const PointT<double> old = scrollOffset;
  scrollOffset = rounded;
  const RCPtr<LControl> self(this);
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const RCPtr<LControl> child = children.GetAt(i, 0);
    child->OnParentScrolled(old, rounded);
  }
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  ScrollContent(old, rounded);
  SendNotification(LNotification::Create(u"NID_SCROLL_OFFSET_CHANGE"));
  if (LRootWindow* root = GetRootWindowSlot()->Get()) {
    // Hover follows the content that moved under the pointer.
    const PointT<LONG> at = root->GetCursorPos();
    // Turns the pointer into this control's coordinates. The hover search is made only when the
    // pointer lies over the control, edges included.
    const PointT<double> origin = GetRootPosition();
    const double x = at.x - origin.x, y = at.y - origin.y;
    if (x >= 0 && y >= 0 && x <= rect.width && y <= rect.height)
      root->GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true);
  }
  settingScrollOffset = false;
  return scrollOffset;
}

ZQRESULT LControl::OnParentScrolled(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  (void)oldOffset;
  (void)newOffset;
  // Docked children are laid out again when the content moves. For the others the stored rectangle
  // is in content coordinates, and drawing and hit testing apply the offset.
  if (layout && (layout->XIsDocked || layout->YIsDocked)) return RecalculateLayout();
  return ZQ_S_FALSE;
}

// --- Layout -------------------------------------------------------------------

ZQRESULT LControl::RecalculateLayout() {
  // Works out the rectangle from the layout descriptor and passes it to SetBounds, whose result it
  // returns: ZQ_S_FALSE means nothing moved, and the sibling loop in SetBounds relies on that. A
  // control with a parent is placed in the parent's client area, a top control in its window.
  if (!layout) return ZQ_E_FAIL;
  RectT<double> r;
  if (parent) {
    const RectT<double> client = parent->GetLookClientRect(-1);
    // The parent's whole rectangle, from its client origin.
    const RectT<double> parentFrame(-client.x, -client.y, parent->rect.width, parent->rect.height);
    LLayout::ResolveAxisPosition(layout.Get(), parent, parentFrame, PointT<double>(client.width, client.height),
                                 PointT<double>(), r);
  } else {
    // Once created, a top control needs its own window. Before that it may borrow the size of the
    // active window, or else of the application's first one.
    if (created && !rootWindow) return ZQ_E_FAIL;
    LFrameworkApp* app = LFrameworkApp::GetApp();
    if (!app) return ZQ_E_FAIL;
    LRootWindow* window = rootWindow.Get();
    if (!window) window = app->FindActiveRootWindow();
    if (!window) window = app->GetRootWindow(0);
    if (!window || !window->GetOSWindow()) return ZQ_E_FAIL;
    const RectT<LONG> work = app->GetWorkArea();
    const PointT<LONG> clientSize = window->GetSize();
    // Screen positions become client ones by subtracting this origin: with the client area at
    // (300, 200), a pointer at (350, 260) becomes (50, 60).
    const PointT<LONG> s = window->GetOSWindow()->ClientToScreen(PointT<LONG>(0, 0));
    const PointT<LONG> p = app->GetAppCursorPos();
    LLayout::ResolveAxisPosition(layout.Get(), nullptr, RectT<double>(-s.x, -s.y, work.width, work.height),
                                 PointT<double>(clientSize.x, clientSize.y),
                                 PointT<double>(static_cast<double>(p.x) - s.x, static_cast<double>(p.y) - s.y), r);
  }
  PointT<double> position(r.x, r.y);
  PointT<double> size(r.width, r.height);
  LLayout::ResolveAxisSizeAndPosition(*this, position, size);
  LLayout::ResolveAxisSize(*this, position, size);
  RectT<double> placed(position.x, position.y, size.x, size.y);
  // Whole pixels before the comparison in SetBounds; otherwise tiny rounding differences would
  // count as moves and set off further layouts.
  placed.NormalizeToPixels();
  return SetBounds(PointT<double>(placed.x, placed.y), PointT<double>(placed.width, placed.height));
}

// Applies a new rectangle in parent coordinates and spreads the effects: looks, children, the
// control's own layout, later siblings, the parent, or the window for a top control.
ZQRESULT LControl::SetBounds(const PointT<double>& position, const PointT<double>& size) {
  const RectT<double> next(position.x, position.y, size.x, size.y);
  // This exit also ends the recursion: parents and children lay each other out until a pass
  // changes nothing.
  if (next == rect) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  OnBoundsChanging();
  constexpr double kSame = 2.220446049250313e-15;
  // A pure move leaves the children alone, since their rectangles are relative to this control.
  const bool sizeChanged = !(std::fabs(size.x - rect.width) < kSame && std::fabs(size.y - rect.height) < kSame);
  // Marks the old place while rect still describes it; the new place is marked near the end.
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  if (unclippedCount > 0) InvalidateNonClipping();
  rect = next;
  const PointT<int32_t> lookSize(detail::RoundToPixel(rect.width), detail::RoundToPixel(rect.height));
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    if (const RCPtr<LLook>& look = *looks.GetAtConstPtr(i)) look->SetSize(lookSize);
  }
  // While the flag is set, OnChildBoundsChanged does not lay this control out for each child that
  // moves. One layout after the loop covers them all, and a nested SetBounds does not run through
  // the children again.
  if (sizeChanged && !layingOutChildren) {
    layingOutChildren = true;
    const int32_t width = detail::RoundToPixel(rect.width);
    const int32_t height = detail::RoundToPixel(rect.height);
    for (int32_t i = 0; i < children.GetCount(); ++i) {
      const RCPtr<LControl> child = children.GetAt(i, 0);
      child->OnParentResized(width, height);
    }
    RecalculateLayout();
    layingOutChildren = false;
  }
  if (parent) {
    const RCPtr<LControl> owner(parent);
    // Later siblings may be placed relative to this one. If the control is no longer in the list,
    // the index is -1 and the loop does not run.
    const int32_t index = owner->children.IndexOf(this, 0);
    for (int32_t i = index + 1; index >= 0 && i < owner->children.GetCount(); ++i) {
      const RCPtr<LControl> sibling = owner->children.GetAt(i, 0);
      // A sibling that moved has already run this same loop for those after it. With A moved, B
      // unchanged and C moved, C has taken care of D, so the loop stops at C.
      if (sibling->RecalculateLayout() != ZQ_S_FALSE) break;
    }
    owner->OnChildBoundsChanged(this);
  } else if (rootWindow && rootWindow->GetOSWindow()) {
    // The window keeps its client origin and takes over the control's size.
    const PointT<LONG> origin = rootWindow->GetOSWindow()->ClientToScreen(PointT<LONG>(0, 0));
    rootWindow->SetBounds(
        RectT<LONG>(origin.x, origin.y, detail::RoundToPixel(rect.width), detail::RoundToPixel(rect.height)));
  }
  // A control without area counts as hidden, so it hands the focus to its parent.
  if (!(rect.width > 0 && rect.height > 0) && (hasFocus || containsFocus) && parent) parent->TakeFocus(true);
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  if (unclippedCount > 0) InvalidateNonClipping();
  OnBoundsChanged();
  return ZQ_S_OK;
}

// The smallest rectangle around the undocked children, hidden ones included, in content
// coordinates; all zeros when there are none. Children at (10, 10) sized 20 by 20 and at (50, 5)
// sized 10 by 10 give origin (10, 5) and size 50 by 25.
RectT<double> LControl::GetChildrenBounds() const {
  bool any = false;
  double left = 0, top = 0, right = 0, bottom = 0;
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const LControl& c = *children.GetAt(i, 0);
    // Docked children follow the size of this control, so they say nothing about the extent of its
    // content.
    if (c.layout && (c.layout->XIsDocked || c.layout->YIsDocked)) continue;
    const RectT<LONG> r = c.rect.ToLong();
    const double l = r.x, t = r.y, rr = static_cast<double>(r.x) + r.width, b = static_cast<double>(r.y) + r.height;
    // The first child sets the edges. Starting from the zeros would pull the point (0, 0) into the
    // result.
    if (!any) {
      left = l, top = t, right = rr, bottom = b;
      any = true;
      continue;
    }
    left = std::min(left, l);
    top = std::min(top, t);
    right = std::max(right, rr);
    bottom = std::max(bottom, b);
  }
  return RectT<double>(left, top, right - left, bottom - top);
}

PointT<double> LControl::GetMaxSizeAbs() const {
  if (!layout) return PointT<double>();
  return PointT<double>(layout->xMaxSizeToControl ? 0 : layout->XMaxSizeAbs,
                        layout->yMaxSizeToControl ? 0 : layout->YMaxSizeAbs);
}

// The nearest focus root on the way up, the control itself included; null when there is none.
LControl* LControl::GetFocusRoot() {
  if (IsFocusRoot()) return this;
  return parent ? parent->GetFocusRoot() : nullptr;
}

ZQRESULT LControl::PerformEdit(int32_t operation) {
  (void)operation;
  ThrowException<std::logic_error>("ZQ::LControl::PerformEdit", "ControlBase/Control", 580,
                                   "LControl::PerformEdit must be overridden");
}

ZQRESULT LControl::SetDragMode(int32_t mode, int32_t flags) {
  dragMode = mode;
  dragFlags = flags;
  return ZQ_S_OK;
}

RectT<double> LControl::GetDefaultRect() {
  // Far larger than a real surface, yet a double still holds whole numbers of this size exactly.
  constexpr double kLarge = 4503599627370496.0;  // 2^52
  return RectT<double>(0, 0, kLarge, kLarge);
}



// Takes the control out of use: hidden, uncaptured, without focus or idle requests, then out of
// its parent or window. Hiding comes first because it offers the focus to the parent.
ZQRESULT LControl::Close() {
  // Leaving the parent's list may drop the last reference while this method is still running.
  const RCPtr<LControl> self(this);
  SetVisible(false);
  SetClipToParent(true);
  if (capture) OnCaptureLost();
  // Nobody else could take the focus: the focus path ends and the window
  // forgets the holder that leaves it.
  if (hasFocus || containsFocus) GetTopLevelControl()->OnFocusLost();
  while (idleRequests > 0) EndIdleNotifications();
  if (parent) return SetParent(nullptr);
  return SetRootWindow(nullptr);
}

// Returns the effective visibility, not the flag: it is false after SetVisible(true) when an
// ancestor is hidden or the control has no area.
bool LControl::SetVisible(bool visible) {
  if (!layout) layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  if (layout->IsVisible == visible) return IsVisible(true);
  const RCPtr<LControl> self(this);
  if (!visible) {
    // Has to happen before the flag is cleared, since InvalidateRoot ignores a hidden control.
    // When showing, the order is reversed for the same reason.
    Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
    InvalidateNonClipping();
  }
  layout->IsVisible = visible;
  if (!visible && (hasFocus || containsFocus) && parent) parent->TakeFocus(true);
  if (visible) {
    // A parent that holds the focus itself passes it on to a child that appears and can take it.
    if ((IsFocusable() || CanTakeFocus()) && parent && parent->hasFocus) TakeFocus(true);
    Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
    InvalidateNonClipping();
  }
  UpdateConditions();
  return IsVisible(true);
}

const RCPtr<LMenuDescriptor>& LControl::GetContextMenu() { return contextMenu; }

ZQRESULT LControl::SetEnabled(bool enabled) {
  if (!layout) layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  // Compares the control's own flag. Whether an ancestor is disabled plays no part here.
  if (layout->enabled == enabled) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  layout->enabled = enabled;
  if (!enabled && (hasFocus || containsFocus) && parent) parent->TakeFocus(true);
  if ((IsFocusable() || CanTakeFocus()) && parent && parent->hasFocus) TakeFocus(true);
  UpdateConditions();
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  InvalidateNonClipping();
  return ZQ_S_OK;
}

// Applies a skin descriptor. The first time it sets up layout, looks, font and label and stops
// before any children are made. On a created control it is a change of skin: the children are
// taken out, matched by name with the new descriptor and put back, while visibility changes go
// through SetVisible and the enabled state is kept.
ZQRESULT LControl::ApplyDescriptor(const RCPtr<LControlDescriptor>& d) {
  if (!d) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  const bool reskin = created;
  bool wasVisible = true;
  bool wasEnabled = true;
  if (reskin && layout) {
    wasVisible = layout->IsVisible;
    wasEnabled = layout->enabled;
  }
  // Clipped while the descriptor changes, so the counts along the parents
  // stay right whatever the new skin says.
  SetClipToParent(true);
  descriptor = d;
  // A copy of its own, because SetVisible, SetEnabled and others write to the layout and the
  // descriptor may serve several controls.
  layout = d->layout ? d->layout->Clone() : RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  // Remembered here and applied through SetClipToParent further down, which does the counting and
  // repainting.
  const bool newClip = layout->ClipToParent;
  layout->ClipToParent = true;
  const bool topLevel = !parent && rootWindow;
  if (topLevel) layout->IsVisible = true;
  if (topLevel && reskin) {
    // The window keeps its place and the control its size while the new
    // skin's children are laid out; the hook may move the window.
    const RectT<LONG> window = rootWindow->GetBounds();
    RectT<double> placed(window.x, window.y, rect.width, rect.height);
    if (AdjustWindowRect(placed) == ZQ_S_FALSE)
      rootWindow->SetBounds(RectT<LONG>(static_cast<LONG>(LLayout::Round(placed.x)),
                                        static_cast<LONG>(LLayout::Round(placed.y)),
                                        static_cast<LONG>(LLayout::Round(placed.width)),
                                        static_cast<LONG>(LLayout::Round(placed.height))));
    LPositionSpec position[2];
    LSizeSpec size[2];
    for (int32_t axis = 0; axis < 2; ++axis) {
      // The skin's placement is read and its numbers replaced: no relative part, and the window's
      // present position and control size as absolute values. The fill-the-window layout at the
      // end replaces this again.
      layout->GetAxisPlacement(axis, position[axis], size[axis]);
      position[axis].rel = 0;
      position[axis].abs = axis == 0 ? window.x : window.y;
      size[axis].rel = 0;
      size[axis].abs = axis == 0 ? rect.width : rect.height;
    }
    SetLayout(position[0], size[0], position[1], size[1]);
  }
  if (reskin) {
    if (layout->IsVisible != wasVisible) {
      const bool skinVisible = layout->IsVisible;
      // The old state is put back first so that SetVisible sees a change and does the repainting,
      // focus and conditions that go with it.
      layout->IsVisible = wasVisible;
      SetVisible(skinVisible);
    }
    layout->enabled = wasEnabled;
    SetNotFocusable(NotFocusableFrom(d->createParams.Get(), layout.Get()));
  }
  // looks and lookOpacities run in parallel, one opacity per look slot, so they are emptied
  // together.
  looks.Clear();
  lookOpacities.clear();
  if (d->skin && d->skin->lookList) {
    const LLookList& list = *d->skin->lookList;
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      const RCPtr<LLookDescriptor>& lookDescriptor = *list.GetAtConstPtr(i);
      // A missing look descriptor still takes a slot, which keeps the look indices equal to those
      // of the skin.
      AddLook(lookDescriptor ? LLook::Create(lookDescriptor, layout->textOverflowX == kOverflowWrap) : nullptr);
    }
  }
  if (d->skin) {
    // Both flags are set before SetFontSpec, which reads them to choose the base font and to
    // decide whether the size is inherited.
    fontInheritsFromParent = d->skin->FontInheritsFromParent;
    fontSizeIsRelative = d->skin->FontSizeIsRelative;
    SetFontSpec(d->skin->fontName, d->skin->fontSize, d->skin->fontStyle, fontSizeIsRelative);
  }
  if (!reskin && stringTable) {
    WString label;
    if (stringTable->GetString(u"LABEL", label)) SetText(label, false);
  } else if (reskin) {
    const WString label = labelText;
    // SetText ignores an unchanged text, but the new looks have not seen it yet. Altering the
    // stored label for a moment makes the next call go through.
    labelText = labelText + WString(u"~");
    SetText(label, false);
  }
  if (!newClip) SetClipToParent(false);
  // The new layout may bring another Z_Order, docking or TabStop, all of them sort keys in the
  // parent's list.
  if (parent) parent->children.Touch();

  // The children leave and the control is laid out afresh.
  std::vector<RCPtr<LControl>> remembered;
  // These holds keep the children alive while they are out of the list.
  for (int32_t i = 0; i < children.GetCount(); ++i) remembered.push_back(children.GetAt(i, 0));
  children.Clear();
  // Reset so that SetBounds sees a change and sizes the new looks even when the skin leads to the
  // old rectangle.
  rect = RectT<double>();
  RecalculateLayout();

  if (!reskin) {
    ShowLook(0);
    // The conditions record starts from the state the control has now.
    conditionsParam->oldConditions = conditionsParam->newConditions;
    conditionsParam->newConditions = GetConditions();
    return ZQ_S_OK;
  }
  // Keeps this control from being laid out again for each child that is put back; one layout
  // follows the loop.
  layingOutChildren = true;
  for (int32_t i = 0; i < d->children.GetCount(); ++i) {
    const RCPtr<LControlDescriptor>& childDescriptor = *d->children.GetAtConstPtr(i);
    auto match = std::find_if(remembered.begin(), remembered.end(), [&](const RCPtr<LControl>& c) {
      return childDescriptor && c->name == childDescriptor->name;
    });
    if (match != remembered.end()) {
      AddSubControl(*match, childDescriptor);
      // Each old control is used at most once. Whatever is left after the loop has no place in the
      // new skin.
      remembered.erase(match);
    } else {
      AddSubControl(nullptr, childDescriptor);
    }
  }
  for (const RCPtr<LControl>& rest : remembered) AddSubControl(rest, nullptr);
  layingOutChildren = false;
  if (children.GetCount() > 0) RecalculateLayout();
  UpdateConditions();
  OnCreated();
  children.Touch();
  if (topLevel) {
    // Filling its window.
    layout->xPositionReference = layout->yPositionReference = kRefClient;
    layout->XPlacementAnchor = layout->YPlacementAnchor = 0;
    layout->XPositionRel = layout->YPositionRel = 0;
    layout->XPositionAbs = layout->YPositionAbs = 0;
    layout->xSizeReference = layout->ySizeReference = kRefClient;
    layout->XSizeRel = layout->YSizeRel = 1.0f;
    layout->XSizeAbs = layout->YSizeAbs = 0;
    RecalculateLayout();
    Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  }
  return ZQ_S_OK;
}



ZQRESULT LControl::OnChildBoundsChanged(LControl* child) {
  // During a layout pass the caller lays this control out itself at the end.
  if (!layingOutChildren) RecalculateLayout();
  OnResized(child);
  return ZQ_S_OK;
}

// Replaces the children by those of the descriptor and then lays the control out once, as its size
// may depend on them. Children marked DEFER_CREATE are left out. Without a descriptor or a factory
// the control ends up with no children.
ZQRESULT LControl::CreateSubControls(const RCPtr<LControlDescriptor>& d) {
  children.Clear();
  LControlFactory* factory = GetFactory();
  if (!d || !factory) return ZQ_S_OK;
  const RCPtr<LControl> self(this);
  for (int32_t i = 0; i < d->children.GetCount(); ++i) {
    const RCPtr<LControlDescriptor>& child = *d->children.GetAtConstPtr(i);
    if (!child) continue;
    if (IsCreationDeferred(*child)) continue;
    try {
      factory->CreateControl(child, self);
    } catch (const std::exception&) {
      // A child that cannot be made is missing; its siblings are made.
    }
  }
  RecalculateLayout();
  return ZQ_S_OK;
}

// Reads the creation parameters, then the tooltip and the key bindings from the string table. The
// handler is made first because the bindings register callbacks with it.
ZQRESULT LControl::Initialize() {
  if (!handler) handler = LNotificationHandler<LControl>::Create(this);
  ReadProperties();
  if (!stringTable) return ZQ_S_OK;
  stringTable->GetString(u"TOOLTIP", toolTipText);
  keyBindings.LoadFromProperties(stringTable.Get(), u"LHK");
  // A control without bindings does not subscribe, so the parent's key notifications do not reach
  // it.
  if (parent && keyBindings.GetCommandCount() > 0) {
    // The parent offers its children's keys to those with bindings; the
    // control's own keys reach the same callback without a sender.
    handler->AddHandler(&LControl::OnSiblingKey, RCPtr<LNotificationDistributor>(parent), u"NID_SIBLING_KEY");
    handler->InsertHandler(&LControl::OnSiblingKey, nullptr, u"NID_SIBLING_KEY");
  }
  return ZQ_S_OK;
}

ZQRESULT LControl::AddSubControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& d) {
  // Here both parts are needed, so a null child or descriptor gives ZQ_E_FAIL and changes nothing.
  if (!child || !d) return ZQ_E_FAIL;
  const ZQRESULT result = child->SetParent(RCPtr<LControl>(this));
  // Also runs when the child already had this parent, since ZQ_S_FALSE is not a failure.
  if (result >= 0) child->ApplyDescriptor(d);
  return result;
}


ZQRESULT LControl::OnParentResized(int32_t width, int32_t height) {
  (void)width;
  (void)height;
  // The size passed in is not used: RecalculateLayout reads the parent's client area itself.
  return RecalculateLayout();
}

// --- Looks, geometry, drawing -------------------------------------------------

namespace {

constexpr double kTiny = 2.220446049250313e-16;  // 2^-52

// False as well for negative and NaN sizes.
bool HasArea(const RectT<double>& r) { return r.width > kTiny && r.height > kTiny; }

LRenderContextInfo* Context(LRenderer* renderer) { return renderer ? renderer->GetCurrentContext() : nullptr; }

RectT<double> CurrentClip(LRenderer* renderer) {
  LRenderContextInfo* c = Context(renderer);
  // Without a context the clip is unbounded, so intersecting with it cuts nothing off.
  return c ? c->state.clip
           : RectT<double>(kUnboundedClipOrigin, kUnboundedClipOrigin, kUnboundedClipSize, kUnboundedClipSize);
}

PointT<double> CurrentOffset(LRenderer* renderer) {
  LRenderContextInfo* c = Context(renderer);
  return c ? c->state.offset : PointT<double>();
}

void MultiplyOpacity(LRenderer* renderer, float factor) {
  // Multiplies into the current state, so nested opacities combine: a look at 0.5 in a control at
  // 0.5 is drawn at 0.25. The caller's PopState undoes it.
  if (LRenderContextInfo* c = Context(renderer)) c->state.opacity *= factor;
}

bool DockedBoth(const LControl& c) { return c.GetLayout() && c.GetLayout()->XIsDocked && c.GetLayout()->YIsDocked; }

int32_t DockedAxesOf(const LControl& c) {
  const RCPtr<LLayoutDescriptor>& l = c.GetLayout();
  return l ? (l->XIsDocked ? 1 : 0) + (l->YIsDocked ? 1 : 0) : 0;
}

}  // namespace

// A valid index gives that slot, even an empty one. Any other index, by custom -1, gives the first
// look that shows, else the first that exists, else an empty pointer.
const RCPtr<LLook>& LControl::GetLook(int32_t index) const {
  static const RCPtr<LLook> none;
  if (index >= 0 && index < looks.GetCount()) return *looks.GetAtConstPtr(index);
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    if (*looks.GetAtConstPtr(i) && i < static_cast<int32_t>(lookOpacities.size()) && lookOpacities[i] > 0)
      return *looks.GetAtConstPtr(i);
  }
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    if (*looks.GetAtConstPtr(i)) return *looks.GetAtConstPtr(i);
  }
  return none;
}

int32_t LControl::GetFirstVisibleLookIndex() const {
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    if (*looks.GetAtConstPtr(i) && lookOpacities[static_cast<size_t>(i)] > 0) return i;
  }
  return -1;
}

ZQRESULT LControl::AddLook(const RCPtr<LLook>& added) {
  const RCPtr<LLook> look = added;  // the argument may be one of the slots, which the append moves
  const int result = looks.Add(look);
  // A new look starts at opacity 0 and stays unseen until SetLookOpacity or ShowLook raises it.
  if (lookOpacities.size() < static_cast<size_t>(looks.GetCount())) lookOpacities.push_back(0.0f);
  if (look) look->SetSize(PointT<int32_t>(detail::RoundToPixel(rect.width), detail::RoundToPixel(rect.height)));
  return result;
}

ZQRESULT LControl::SetLookOpacity(int32_t index, float value, bool exclusive) {
  if (index < 0 || static_cast<size_t>(index) >= lookOpacities.size()) return ZQ_E_INVALIDARG;
  bool changed = false;
  // An opacity outside 0 to 1 leaves this look as it is, but the exclusive part below still hides
  // the others.
  if (value >= 0 && value <= 1 && lookOpacities[static_cast<size_t>(index)] != value) {
    lookOpacities[static_cast<size_t>(index)] = value;
    changed = true;
  }
  if (exclusive) {
    for (size_t i = 0; i < lookOpacities.size(); ++i) {
      if (static_cast<int32_t>(i) != index && lookOpacities[i] != 0) {
        lookOpacities[i] = 0;
        changed = true;
      }
    }
  }
  if (changed) Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  return ZQ_S_OK;
}

ZQRESULT LControl::ShowLook(int32_t index) { return SetLookOpacity(index, 1.0f, true); }

ZQRESULT LControl::SetLookRegion(int32_t index, const LRectList& region) {
  const RCPtr<LLook>& look = GetLook(index);
  if (!look) return ZQ_E_INVALIDARG;
  look->SetPaintRegion(region);
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  return ZQ_S_OK;
}

// The look's client area in this control's coordinates; without a look, the whole control.
RectT<double> LControl::GetLookClientRect(int32_t index) const {
  const RCPtr<LLook>& look = GetLook(index);
  if (!look) return RectT<double>(0, 0, rect.width, rect.height);
  const RectT<LONG>& c = look->GetClientRect();
  return RectT<double>(c.x, c.y, c.width, c.height);
}

RectT<double> LControl::GetClientRect() {
  const RectT<double> c = GetLookClientRect(-1);
  return RectT<double>(0, 0, c.width, c.height);
}

// The part of the content now in view, in content coordinates: its origin is the scroll offset.
RectT<double> LControl::GetLookBounds() {
  const RectT<double> c = GetLookClientRect(-1);
  return RectT<double>(scrollOffset.x, scrollOffset.y, c.width, c.height);
}

// The control's origin in window coordinates. A control at (10, 20) in a top control at (100,
// 100), whose client area starts at (5, 5) and is scrolled by (0, 30), gives x = 10 + 5 - 0 + 100
// = 115 and y = 20 + 5 - 30 + 100 = 95.
PointT<double> LControl::GetRootPosition() const {
  PointT<double> p(rect.x, rect.y);
  for (const LControl* a = parent; a; a = a->parent) {
    const RectT<double> client = a->GetLookClientRect(-1);
    p.x += client.x - a->scrollOffset.x + a->rect.x;
    p.y += client.y - a->scrollOffset.y + a->rect.y;
  }
  return p;
}

// The parent's whole rectangle, not just its client area, seen from this control. InvalidateRoot
// clips against it. A top control gets its window's size instead, and a control with neither gets
// its own.
RectT<double> LControl::GetParentRectInLocal() const {
  if (parent) {
    const RectT<double> client = parent->GetLookClientRect(-1);
    const double px = rect.x - parent->scrollOffset.x + client.x;
    const double py = rect.y - parent->scrollOffset.y + client.y;
    return RectT<double>(-px, -py, parent->rect.width, parent->rect.height);
  }
  if (rootWindow) {
    const RectT<LONG> b = rootWindow->GetBounds();
    return RectT<double>(-rect.x, -rect.y, b.width, b.height);
  }
  return RectT<double>(0, 0, rect.width, rect.height);
}

// The highest Z_Order among the control and its ancestors that are unclipped: Z_Order 3 inside an
// unclipped parent with 7 gives 7. INT32_MIN means that the whole path is clipped, so the control
// belongs to no overlay.
int32_t LControl::GetOverlayPriority() const {
  int32_t best = INT32_MIN;
  bool any = false;
  for (const LControl* c = this; c; c = c->parent) {
    if (!c->IsClipped()) {
      const int32_t z = c->layout->Z_Order;
      best = any ? std::max(best, z) : z;
      any = true;
    }
  }
  return best;
}

// Adds the unclipped controls of this branch in layout order, an ancestor before its descendants,
// and returns how many were added. With skipHidden a hidden control drops its whole branch.
int32_t LControl::CollectUnclippedDescendants(RCPtrArray<LControl, 1, 0>& list, bool skipHidden, bool includeSelf) {
  if (skipHidden && !IsVisible(false)) return 0;
  int32_t added = 0;
  if (includeSelf && !IsClipped()) {
    list.Add(RCPtr<LControl>(this));
    ++added;
  }
  if (unclippedCount == 0) return added;
  for (int32_t i = 0; i < children.GetCount(); ++i)
    added += children.GetAt(i, 1)->CollectUnclippedDescendants(list, skipHidden, true);
  return added;
}

// Marks the unclipped controls of this branch, itself included, since they may reach outside the
// area that a normal Invalidate covers.
void LControl::InvalidateNonClipping() {
  if (unclippedCount == 0) {
    if (!IsClipped()) Invalidate(RectT<double>(0, 0, rect.width, rect.height), false);
    return;
  }
  RCPtrArray<LControl, 1, 0> list;
  CollectUnclippedDescendants(list, true, true);
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    LControl& c = **list.GetAtConstPtr(i);
    c.Invalidate(RectT<double>(0, 0, c.rect.width, c.rect.height), c.IsClipped());
  }
}

uint32_t LControl::GetLookColorAtPoint(const PointT<double>& point, int32_t index) {
  const RCPtr<LLook>& look = GetLook(index);
  if (!look) return LVisualPart::kTransparent;
  const PointT<int32_t> p = RoundPoint(point);
  return look->GetColorAtPoint(p);
}

// True means that the point goes through: no visible look has a colour there whose top eight bits
// are not 0. A control without looks lets every point through. FindControlAtPoint negates the
// result.
bool LControl::HitTest(const PointT<double>& point) {
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    if (!(lookOpacities[static_cast<size_t>(i)] > 0) || !*looks.GetAtConstPtr(i)) continue;
    if ((GetLookColorAtPoint(point, i) >> 24) != 0) return false;
  }
  return true;
}

bool LControl::ContainsPoint(const PointT<int32_t>& point) {
  // The point is moved into parent coordinates before rounding, so it is compared with rect as
  // stored. Right and bottom edges are outside: with a width of 100 at position 0, 99 is in and
  // 100 is not.
  const PointT<int32_t> at = RoundPoint(PointT<double>(point.x + rect.x, point.y + rect.y));
  return at.x >= rect.x && at.x < rect.x + rect.width && at.y >= rect.y && at.y < rect.y + rect.height;
}

// Starts the climb with two versions of the rectangle: one in window coordinates that stays whole,
// and one in local coordinates that is narrowed on the way up.
ZQRESULT LControl::Invalidate(const RectT<double>& local, bool clip) {
  const PointT<double> origin = GetRootPosition();
  return InvalidateRoot(RectT<double>(local.x + origin.x, local.y + origin.y, local.width, local.height), clip, local);
}

ZQRESULT LControl::InvalidateRoot(const RectT<double>& root, bool clip, const RectT<double>& local) {
  // Checked at each level of the climb, so a hidden ancestor ends it too.
  if (!IsVisible(false)) return ZQ_S_FALSE;
  RectT<double> r = local;
  // As soon as one control on the path is unclipped, clipping is off for the rest of the climb and
  // the whole window rectangle is used. A 20 pixel wide control at x = 90 in a 100 pixel wide
  // parent marks 10 pixels when clipped and 20 when not.
  if (clip && IsClipped()) {
    if (!RectT<double>::Intersect(r, r, GetParentRectInLocal())) return ZQ_S_FALSE;
  } else {
    clip = false;
  }
  if (parent) {
    const RectT<double> client = parent->GetLookClientRect(-1);
    // Moves the narrowed rectangle into the parent's coordinates for the next level.
    r.x += rect.x - parent->scrollOffset.x + client.x;
    r.y += rect.y - parent->scrollOffset.y + client.y;
    return parent->InvalidateRoot(root, clip, r);
  }
  if (!rootWindow) return ZQ_S_OK;
  // r is in the top control's coordinates, root in the window's.
  RectT<double> a = root;
  if (clip && !RectT<double>::Intersect(a, a, RectT<double>(r.x + rect.x, r.y + rect.y, r.width, r.height)))
    return ZQ_S_FALSE;
  rootWindow->Invalidate(a.ToLong());
  return ZQ_S_OK;
}

ZQRESULT LControl::Draw(LRenderer* renderer, const LRectList& dirty, RCPtrArray<LControl, 1, 0>& unclipped,
                        bool unclippedPass) {
  // Clipped controls are drawn on the way down, unclipped ones in a pass of their own with
  // unclippedPass set. A call for the wrong pass is refused.
  if (unclippedPass != !IsClipped()) return ZQ_E_INVALIDARG;
  if (!IsVisible(false) || !renderer) return ZQ_S_OK;
  RectT<double> visible = rect;
  if (!unclippedPass && !RectT<double>::Intersect(visible, visible, CurrentClip(renderer))) {
    visible.width = visible.height = 0;
  }
  if (!HasArea(visible)) {
    // Nothing of this control shows, but its unclipped descendants may lie elsewhere, so they
    // still go to the list.
    if (unclippedCount > 0) CollectUnclippedDescendants(unclipped, true, false);
    return ZQ_S_OK;
  }
  const RCPtr<LControl> self(this);
  // The offset uses whole pixels, while the visible area keeps the exact bounds.
  const RectT<LONG> rounded = rect.ToLong();
  renderer->PushClip(RectT<double>(rounded.x, rounded.y, rounded.width, rounded.height), visible, nullptr, true);
  MultiplyOpacity(renderer, opacity);
  // The dirty region is in window pixels; the offset just pushed turns the local rectangle into
  // the same space.
  if (!dirty.IntersectsRect(RectT<double>(0, 0, rect.width, rect.height), CurrentOffset(renderer))) {
    if (unclippedCount > 0) CollectUnclippedDescendants(unclipped, true, false);
    // Each way out after PushClip needs this PopState, or the siblings would be drawn with this
    // control's clip and opacity.
    renderer->PopState();
    return ZQ_S_OK;
  }
  auto eachLook = [&](auto step) {
    for (int32_t i = 0; i < looks.GetCount(); ++i) {
      const RCPtr<LLook>& look = *looks.GetAtConstPtr(i);
      const float o = lookOpacities[static_cast<size_t>(i)];
      if (!look || !(o > 0)) continue;
      renderer->PushState();
      MultiplyOpacity(renderer, o);
      step(*look);
      renderer->PopState();
    }
  };
  // Two rounds over the looks, so the non-client parts of all looks lie above all client areas.
  eachLook([&](LLook& look) { look.DrawClientArea(renderer, dirty); });
  eachLook([&](LLook& look) { look.DrawNonClientParts(renderer, dirty); });
  // Runs a hook once for each dirty rectangle that meets the clip, with the clip narrowed to it.
  // OnPreDraw and OnPostDraw can therefore run several times in one paint, or not at all.
  auto eachDirty = [&](auto hook) {
    const PointT<double> offset = CurrentOffset(renderer);
    const RectT<double> clip = CurrentClip(renderer);
    for (const LRectList::Node* n = dirty.GetFirst(); n; n = n->next) {
      RectT<double> r(n->rect.left - offset.x, n->rect.top - offset.y, static_cast<double>(n->rect.right) - n->rect.left,
                      static_cast<double>(n->rect.bottom) - n->rect.top);
      if (!RectT<double>::Intersect(r, r, clip)) continue;
      renderer->PushState();
      renderer->SetClipRect(r);
      hook();
      renderer->PopState();
    }
  };
  eachDirty([&] { OnPreDraw(renderer); });
  const PointT<double> textOffset = labelScrollsWithContent ? scrollOffset : PointT<double>();
  // Children are drawn inside the opacity of the look they belong to. While two looks are partly
  // visible the children are drawn once with each, so they fade along.
  for (int32_t i = 0; i < looks.GetCount(); ++i) {
    const float o = lookOpacities[static_cast<size_t>(i)];
    if (!(o > 0)) continue;
    renderer->PushState();
    MultiplyOpacity(renderer, o);
    if (const RCPtr<LLook>& look = *looks.GetAtConstPtr(i)) look->DrawLabelText(renderer, dirty, textOffset);
    if (children.GetCount() > 0) DrawChildren(renderer, dirty, i, unclipped);
    renderer->PopState();
  }
  // A control without looks still shows its children.
  if (GetFirstVisibleLookIndex() < 0 && children.GetCount() > 0) DrawChildren(renderer, dirty, -1, unclipped);
  // After the children, so this drawing lies on top of the clipped ones.
  eachDirty([&] { OnPostDraw(renderer); });
  // Unclipped children are not drawn here. They go to the caller's list once, however many looks
  // were drawn.
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const RCPtr<LControl>& child = children.GetAt(i, 1);
    if (child->IsVisible(false) && !child->IsClipped()) unclipped.Add(child);
  }
  renderer->PopState();
  return ZQ_S_OK;
}

void LControl::DrawChildren(LRenderer* renderer, const LRectList& dirty, int32_t lookIndex,
                            RCPtrArray<LControl, 1, 0>& unclipped) {
  const bool hasLook = lookIndex >= 0 && lookIndex < looks.GetCount() && *looks.GetAtConstPtr(lookIndex);
  const RectT<double> client = hasLook ? GetLookClientRect(lookIndex) : RectT<double>(0, 0, rect.width, rect.height);
  // The frame's origin is the content origin, and its size reaches the client area's far edges. A
  // client area at (5, 5) of 100 by 80 scrolled by (0, 30) gives origin (5, -25) and size 100 by
  // 110.
  const RectT<double> frame(client.x - scrollOffset.x, client.y - scrollOffset.y, client.Right() - (client.x - scrollOffset.x),
                            client.Bottom() - (client.y - scrollOffset.y));
  RectT<double> inClip;
  const bool frameShows = HasArea(client) && RectT<double>::Intersect(inClip, client, CurrentClip(renderer));
  int32_t i = 0;
  const int32_t n = children.GetCount();
  // Goes through the clipped children by number of docked axes, which is the layout order that
  // Sort produces. The unclipped ones come after them and stop the search for a group's end.
  for (int32_t axes = 0; axes <= 2; ++axes) {
    int32_t end = i;
    while (end < n && children.GetAt(end, 1)->IsClipped() && DockedAxesOf(*children.GetAt(end, 1)) == axes) ++end;
    if (end == i) continue;
    // The client area is out of view, so these children cannot show; only their unclipped
    // descendants are passed on.
    if (axes < 2 && !frameShows) {
      for (; i < end; ++i) {
        const RCPtr<LControl>& child = children.GetAt(i, 1);
        if (child->unclippedCount > 0) child->CollectUnclippedDescendants(unclipped, true, false);
      }
      continue;
    }
    // Children docked on fewer than two axes are cut off at the client area. Those docked on both
    // get only the offset and may reach into the non-client part.
    if (axes < 2) {
      renderer->PushClip(frame, client, nullptr, true);
    } else {
      renderer->PushOffset(PointT<double>(client.x - scrollOffset.x, client.y - scrollOffset.y));
    }
    for (; i < end; ++i) {
      const RCPtr<LControl> child = children.GetAt(i, 1);
      child->Draw(renderer, dirty, unclipped, false);
    }
    renderer->PopState();
  }
}

LControl* LControl::FindControlAtPoint(PointT<int32_t> p, bool insideParents, PointT<int32_t>* local,
                                       int32_t* priority) {
  // Finds the control under p, which is in this control's coordinates. insideParents says whether
  // the point lies within the ancestors so far; priority carries the best overlay priority found
  // up to now from branch to branch.
  if (local) *local = PointT<int32_t>();
  int32_t localBest = INT32_MIN;
  int32_t& best = priority ? *priority : localBest;
  const bool inside = ContainsPoint(p);
  // A point outside still matters when there are unclipped descendants, as they may reach out to
  // it.
  if (!IsVisible(false) || (!inside && unclippedCount == 0)) return nullptr;
  LControl* result = nullptr;
  PointT<int32_t> resultPoint;
  if (children.GetCount() > 0) {
    // Runs once when there are no looks, with the whole control as client area.
    for (int32_t li = 0; li < looks.GetCount() || (li == 0 && looks.GetCount() == 0); ++li) {
      if (looks.GetCount() > 0 && !(lookOpacities[static_cast<size_t>(li)] > 0)) continue;
      const RectT<double> clientD = looks.GetCount() > 0 ? GetLookClientRect(li) : RectT<double>(0, 0, rect.width, rect.height);
      const RectT<LONG> client = clientD.ToLong();
      const bool inClient = p.x >= client.x && p.x < client.x + client.width && p.y >= client.y &&
                            p.y < client.y + client.height;
      const PointT<int32_t> content =
          RoundPoint(PointT<double>(p.x - client.x + scrollOffset.x, p.y - client.y + scrollOffset.y));
      // From the last in layout order to the first, so what is drawn on top is asked first.
      for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
        const RCPtr<LControl> child = children.GetAt(i, 1);
        const int32_t k = child->GetOverlayPriority();
        // Ordinary children are searched until something is found, and only where they can show.
        // Branches with unclipped controls are searched even after a hit, because an overlay may
        // lie above it.
        const bool search = (!result && (k > INT32_MIN || (inside && insideParents && (DockedBoth(*child) || inClient)))) ||
                            !child->IsClipped() || child->unclippedCount > 0;
        if (!search) continue;
        PointT<int32_t> childPoint;
        const PointT<int32_t> at = RoundPoint(PointT<double>(content.x - child->rect.x, content.y - child->rect.y));
        LControl* found = child->FindControlAtPoint(at, insideParents && inside, &childPoint, &best);
        if (!found) continue;
        // A later hit wins only with a higher overlay priority; on a tie the one drawn later,
        // found first, stays.
        if (result && !(found->GetOverlayPriority() > result->GetOverlayPriority())) continue;
        result = found;
        resultPoint = childPoint;
      }
    }
  }
  if (result) {
    best = result->GetOverlayPriority();
    if (local) *local = resultPoint;
    return result;
  }
  // A clipped control is not hit where it lies outside its parent's client area. One docked on
  // both axes is exempt, matching the way DrawChildren clips.
  bool outsideParent = false;
  if (parent && !DockedBoth(*this) && IsClipped()) {
    const RectT<double> client = parent->GetLookClientRect(-1);
    const double px = p.x + rect.x - parent->scrollOffset.x + client.x;
    const double py = p.y + rect.y - parent->scrollOffset.y + client.y;
    outsideParent = !(px >= client.x && px < client.Right() && py >= client.y && py < client.Bottom());
  }
  const int32_t own = GetOverlayPriority();
  // The control itself comes after its descendants. Outside any overlay it needs the point to lie
  // inside all its ancestors; in an overlay it has to outrank the best found so far.
  if (!HitTest(ToDoublePoint(p)) && !excludedFromHitTesting && inside && !outsideParent &&
      ((own == INT32_MIN && insideParents) || own > best)) {
    if (local) *local = p;
    best = own;
    return this;
  }
  return nullptr;
}

// --- Fonts -----------------------------------------------------------------------

ZQRESULT LControl::SetFontSpec(const WString& fontName, float size, int32_t style, bool relative) {
  // An empty name, a size of 0 or less and a style of -1 each mean that this part comes from the
  // base font: the parent's when the control inherits, else the application's default.
  const bool nameInherited = fontName.IsEmpty();
  const bool sizeInherited = size <= 0 || fontSizeIsRelative;
  const bool styleInherited = style == -1;
  // With relative set, size is a factor on the base size: 1.5 on a base of 12 gives 18.
  const float factor = relative && size > 0 ? size : 1.0f;
  RCPtr<LFont> base;
  if (fontInheritsFromParent && parent) {
    base = parent->font;
  } else if (LFrameworkApp* app = LFrameworkApp::GetApp()) {
    WString face;
    double points = 0;
    int32_t defaultStyle = 0;
    if (app->GetDefaultFont(face, points, defaultStyle) >= 0)
      base = LFont::GetFont(face, static_cast<float>(points), defaultStyle);
  }
  // A base is required only if some part is inherited; a full specification works without one.
  if ((nameInherited || sizeInherited || styleInherited) && !base) return ZQ_E_FAIL;
  const WString name = nameInherited ? base->GetFaceName() : fontName;
  const float chosenSize = sizeInherited ? base->GetSize() * factor : size;
  const int32_t chosenStyle = styleInherited ? base->GetStyle() : style;
  RCPtr<LFont> chosen = base;
  if (!base || !(name == base->GetFaceName()) || chosenStyle != base->GetStyle() || chosenSize != base->GetSize())
    chosen = LFont::GetFont(name, chosenSize, chosenStyle);
  if (!chosen) return ZQ_E_FAIL;
  const ZQRESULT result = SetFont(chosen);
  if (result >= 0) {
    // Set after SetFont, because SetFont clears the three inheritance flags.
    fontStyleInherited = styleInherited;
    fontNameInherited = nameInherited;
    fontSizeInherited = sizeInherited;
    fontSizeIsRelative = relative;
    fontSizeFactor = factor;
  }
  return result;
}

ZQRESULT LControl::SetFont(const RCPtr<LFont>& newFont) {
  if (!newFont) return ZQ_E_INVALIDARG;
  // Done before the comparison: after a change of skin the looks are new and need the font even
  // when the control's own has not changed.
  for (int32_t i = looks.GetCount() - 1; i >= 0; --i)
    if (const RCPtr<LLook>& look = *looks.GetAtConstPtr(i)) look->SetFont(newFont);
  if (font && (font == newFont || (font->GetFaceName() == newFont->GetFaceName() &&
                                   font->GetSize() == newFont->GetSize() && font->GetStyle() == newFont->GetStyle())))
    return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  font = newFont;
  // A font set directly no longer follows the parent. SetFontSpec sets the flags again for the
  // parts that do.
  fontNameInherited = fontSizeInherited = fontStyleInherited = false;
  OnFontChanged();
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const RCPtr<LControl> child = children.GetAt(i, 0);
    // Each child takes over what it inherits and, through its own SetFont, passes the change
    // further down.
    child->UpdateFont();
  }
  RecalculateLayout();
  Invalidate(RectT<double>(0, 0, rect.width, rect.height), IsClipped());
  return ZQ_S_OK;
}

// Builds the font again after the parent's has changed. Parts set explicitly are passed as they
// are; inherited ones go in as the values that SetFontSpec reads as inherited.
ZQRESULT LControl::UpdateFont() {
  if (!fontInheritsFromParent || !(fontNameInherited || fontSizeInherited || fontStyleInherited)) return ZQ_S_OK;
  const WString name = fontNameInherited || !font ? WString() : font->GetFaceName();
  const float size = (fontSizeInherited && !fontSizeIsRelative) || !font ? 0.0f : font->GetSize();
  const int32_t style = fontStyleInherited || !font ? -1 : font->GetStyle();
  // The stored factor is passed, not the computed size, so factors do not pile up: with a factor
  // of 1.5, a parent going from 12 to 20 takes this control from 18 to 30.
  SetFontSpec(name, fontSizeIsRelative && fontSizeInherited ? fontSizeFactor : size, style,
              fontSizeInherited && fontSizeIsRelative);
  return ZQ_S_OK;
}

}  // namespace ZQ
