// ZQ::LControl: the base of every control, and the tree the controls form.
//
// A control is a notification client (it receives through its handler
// table), a notification distributor (it sends its own changes), a taggable
// object and a UI target (its root window hands it input); the three
// framework bases share one reference count. A parent owns its children
// through its ChildControlList; a child's counted reference back to its
// parent is an internal reference of the parent, so a parent that only its
// children still hold is released (Dispose clears the list).
//
// The virtual operations are declared in the order of the control's
// interface (the comment before each gives its number); derived controls
// append theirs after the last one. Pointer input, dragging and
// auto-scrolling are in ControlInput.cpp, focus and keys in ControlFocus.cpp,
// tooltips and context menus in ControlMenus.cpp.
//
// Everything here runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <vector>

#include "Application/InputParams.h"
#include "Application/KeyBindings.h"
#include "Application/RootWindow.h"
#include "ControlBase/Look.h"
#include "ControlBase/MenuDescriptor.h"
#include "ControlBase/SkinDescriptors.h"
#include "Utilities/Graphics/Font.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationHandler.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/TaggableObject.h"
#include "Skins/StringTable.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LControl;
class LControlFactory;
class LRenderer;
class LRectList;
class LRootWindow;
class LMenuDescriptor;
class LPopupMenu;

// Point conversions of the control core: half away from zero, saturating
// (NaN gives the lowest value).
PointT<int32_t> RoundPoint(const PointT<double>& p);
PointT<double> ToDoublePoint(const PointT<int32_t>& p);
// Left, top, right, bottom in; x, y, width, height out.
RectT<double> ToDoubleRect(int32_t left, int32_t top, int32_t right, int32_t bottom);

// The input side of a control, as its root window drives it.
class UITarget {
 public:
  // 0
  virtual ZQRESULT OnMouseEnter(const RCPtr<LPointWithModifiersParam>& p) = 0;
  // 1
  virtual ZQRESULT OnMouseMove(const RCPtr<LPointWithModifiersParam>& p) = 0;
  // 2
  virtual ZQRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& p) = 0;
  // 3
  virtual ZQRESULT OnMouseUp(const RCPtr<LMouseButtonParam>& p) = 0;
  // 4
  virtual ZQRESULT OnMouseLeave(const RCPtr<LPointWithModifiersParam>& p) = 0;
  // 5
  virtual ZQRESULT OnMouseButtonDown(const RCPtr<LMouseButtonParam>& p) = 0;
  // 6
  virtual ZQRESULT OnCaptureLost() = 0;
  // 7
  virtual ZQRESULT OnKeyDown(const RCPtr<LKeyParam>& key) = 0;
  // 8 and 9 (one operation, listed twice by the window's table)
  virtual ZQRESULT RouteMouseWheel(const RCPtr<LMouseWheelParam>& p) = 0;
  // 10
  virtual ZQRESULT OnParentResized(int32_t width, int32_t height) = 0;
  // 11
  virtual bool CanLoseFocus() = 0;
  // 12
  virtual ZQRESULT OnFocusLost() = 0;

 protected:
  ~UITarget() = default;
};

// The parameter of the condition notifications.
class LConditionsParam : public virtual LRefCountedObject {
 public:
  static RCPtr<LConditionsParam> Create(uint32_t oldConditions, uint32_t newConditions, PointT<double> point);

  uint32_t oldConditions = 0;
  uint32_t newConditions = 0;
  PointT<double> point;
};

// The parameter of "NID_SIBLING_KEY": the key, the control it comes from,
// and the result, -1 until a receiver handles the key, then 0.
class LSiblingKeyParam : public virtual LRefCountedObject {
 public:
  static RCPtr<LSiblingKeyParam> Create(const KeyCode& key, const RCPtr<LControl>& origin);

  KeyCode key;
  RCPtr<LControl> origin;
  int32_t result = -1;
};

// A notification of that name and parameter handed at once to the
// receiver, with no sender (a control runs its handler table for the name).
void PostNamedNotification(LNotificationReceiver* receiver, const wchar* name,
                           const RCPtr<LRefCountedObject>& param);
// The same for the notification target of a hot-key table.
void PostNotificationToTarget(LGlobalHotKeyManager* hotKeys, const wchar* name,
                              const RCPtr<LRefCountedObject>& param);

// The parameter of "NID_VALUE_CHANGE".
class LValueParam : public virtual LRefCountedObject {
 public:
  static RCPtr<LValueParam> Create(double normalized, double mapped);

  double normalized = 0;
  double mapped = 0;
};

class LControl : public virtual LNotificationClient,
                 public virtual LNotificationDistributor,
                 public virtual LTaggableObject,
                 public UITarget {
 public:
  // The children of one control in three orders: 0 insertion, 1 layout
  // (clipped before unclipped, fewer docked axes first, lower Z_Order
  // first), 2 tab (lower TabStop first); ties keep insertion order. The two
  // sorted orders are rebuilt together, only when asked for after a change.
  class ChildControlList {
   public:
    explicit ChildControlList(LControl* owner) : owner(owner) {}
    virtual ~ChildControlList();
    ChildControlList(const ChildControlList&) = delete;
    ChildControlList& operator=(const ChildControlList&) = delete;

    // E_INVALIDARG for null, E_FAIL when a child has the name; else 0.
    ZQRESULT Add(const RCPtr<LControl>& child);
    // The child's former index, or -1 when it is not a child.
    int32_t Remove(const LControl* child);
    // 1 when already empty, else 0 (children leave last first).
    ZQRESULT Clear();
    // The slot of the child at index of order; throws for an index out of
    // range (tested first) or an unknown order.
    RCPtr<LControl>& GetAt(int32_t index, int32_t order);
    const RCPtr<LControl>& GetAt(int32_t index, int32_t order) const;
    // Position of the child in the order, -1 when absent.
    int32_t IndexOf(const LControl* child, int32_t order) const;
    // 1 same name, E_FAIL name taken, E_INVALIDARG not a child, else 0; the
    // later children's layout references follow the new name.
    ZQRESULT RenameChild(LControl* child, const WString& name);
    int32_t GetCount() const { return children.GetCount(); }
    // A change to a child's placement, clipping or focusability.
    void Touch() { ++changeCounter; }

   private:
    void Sort() const;
    int32_t Position(int32_t index, int32_t order) const;

    RCPtrArray<LControl, 1, 0> children;
    mutable ArrayBuffer<unsigned int> tabIndex;
    mutable ArrayBuffer<unsigned int> layoutIndex;
    int32_t changeCounter = 1;
    mutable int32_t sortedAt = 0;
    LControl* owner;
  };

  LControl(const RCPtr<LControl>& parent, const WString& name);
  ~LControl() override;
  LControl(const LControl&) = delete;
  LControl& operator=(const LControl&) = delete;

  // --- Virtual interface, in order ------------------------------------
  // 0
  virtual ZQRESULT SetLabel(const WString& text);
  // 1: clamped into [0, 1] (NaN gives 0); the stored value. A change sends
  // "NID_VALUE_CHANGE" with the normalized and the mapped value.
  virtual double SetValue(double normalized);
  // 2
  virtual void OnValueChanged() {}
  // 3
  virtual ZQRESULT SetValueRange(double minimum, double maximum, int32_t mapping);
  // 4
  virtual void OnBoundsChanging() { boundsChanging = true; }
  // 5
  virtual void OnBoundsChanged() { boundsChanging = false; }
  // 6
  virtual ZQRESULT ScrollContent(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
    (void)oldOffset;
    (void)newOffset;
    return 0;
  }
  // 7
  virtual ZQRESULT OnResized(LControl* child) {
    (void)child;
    return 0;
  }
  // 8: the new value.
  virtual bool SetClipToParent(bool clip);
  // 9: the new offset, rounded to whole pixels; docked children follow.
  virtual PointT<double> SetScrollOffset(const PointT<double>& offset);
  // 10
  virtual RCPtr<LStringTable> GetProperties() { return stringTable; }
  // 11
  virtual bool IsFocusRoot() { return false; }
  // 12
  virtual LControl* GetFocusRoot();
  // 13
  virtual bool CanPerformEdit(int32_t operation) {
    (void)operation;
    return false;
  }
  // 14: must be overridden by a control that answers true in 13.
  virtual ZQRESULT PerformEdit(int32_t operation);
  // 15
  virtual ZQRESULT SetDragMode(int32_t mode, int32_t flags);
  // 16 to 23: dragging. BeginDrag gets the last left press.
  virtual ZQRESULT BeginDrag(const RCPtr<LMouseButtonParam>& p);
  virtual ZQRESULT DragStep();
  virtual ZQRESULT DragMove(const RCPtr<LPointWithModifiersParam>& p);
  virtual void OnDragMoved(const RCPtr<LPointWithModifiersParam>& p) { (void)p; }
  virtual ZQRESULT EndDrag();
  // The first control from this one up (and beneath the unclipped ones)
  // that accepts the dragged control at the point (window coordinates).
  virtual LControl* FindDropTarget(LControl* dragged, const PointT<double>& point);
  virtual bool AcceptsDrop(LControl* dragged) {
    (void)dragged;
    return false;
  }
  virtual int32_t GetAutoScrollEdges(LControl* dragged) {
    (void)dragged;
    return 0;
  }
  // 24: (0, 0, 2^52, 2^52).
  virtual RectT<double> GetDefaultRect();
  // 25: (0, 0, client width, client height).
  virtual RectT<double> GetClientRect();
  // 26 to 30: drag hooks.
  virtual void AdjustDragBounds(RectT<double>& bounds) { (void)bounds; }
  virtual void OnDragEnter(LControl* dragged) { (void)dragged; }
  virtual void OnDragOver(LControl* dragged, const PointT<double>& point) {
    (void)dragged;
    (void)point;
  }
  virtual void OnDragLeave(LControl* dragged) { (void)dragged; }
  virtual ZQRESULT OnDrop(LControl* dragged) {
    (void)dragged;
    return ZQ_E_FAIL;
  }
  // 31 to 33: focus.
  virtual ZQRESULT TakeFocus(bool forward);
  // TabStop's sign follows the flag (0 becomes -1 and comes back as 1).
  virtual ZQRESULT SetNotFocusable(bool value);
  // Some descendant may hold the focus.
  virtual bool CanTakeFocus();
  // 34
  virtual void OnConditionsChanged(const RCPtr<LConditionsParam>& p) { (void)p; }
  // 35
  virtual ZQRESULT Close();
  // 36: registers the idle handler of every control of the tree that holds
  // idle requests with the tree's root window (a failure sets the count to
  // 0).
  virtual void OnIdle();
  // 37
  virtual void OnChildRemoved(LControl* child, int32_t index) {
    (void)child;
    (void)index;
  }
  // 38: visible with the ancestors afterwards.
  virtual bool SetVisible(bool visible);
  // 39: true when the point is transparent in every visible look.
  virtual bool HitTest(const PointT<double>& point);
  // 40: 0xAARRGGBB of GetLook(look) at the point; transparent without one.
  virtual uint32_t GetLookColorAtPoint(const PointT<double>& point, int32_t look);
  // 41
  virtual ZQRESULT QueryCommandEnabled(const WString& command) {
    (void)command;
    return 1;
  }
  // 42
  virtual const RCPtr<LMenuDescriptor>& GetContextMenu();
  // 43
  virtual void OnContextMenuOpening(LPopupMenu* popup) { (void)popup; }
  // 44: the look alone visible.
  virtual ZQRESULT ShowLook(int32_t index);
  // 45: appends the look slot (null allowed) with opacity 0.
  virtual ZQRESULT AddLook(const RCPtr<LLook>& look);
  // 46: nothing in the base.
  virtual ZQRESULT AdjustWindowRect(RectT<double>& rect) {
    (void)rect;
    return 0;
  }
  // 47
  virtual ZQRESULT SetEnabled(bool enabled);
  // 48: takes the descriptor and a copy of its layout; on a created control
  // a re-skin: visibility follows the new skin, enabled state and label
  // stay, the children the new skin names are re-attached in its order and
  // re-skinned, the others dropped; a top-level control keeps its window's
  // place and its own size meanwhile (AdjustWindowRect may move the window),
  // then fills the window. 0.
  virtual ZQRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor);
  // 49: the looks, the hooks and the clipped children where dirty; unclipped
  // children are collected into unclipped for the second pass (drawn with
  // unclippedPass true). E_INVALIDARG when the pass does not match the
  // control's clipping; else 0.
  virtual ZQRESULT Draw(LRenderer* renderer, const LRectList& dirty, RCPtrArray<LControl, 1, 0>& unclipped,
                        bool unclippedPass);
  // 50: 1 when nothing needs repainting, else 0.
  virtual ZQRESULT InvalidateRoot(const RectT<double>& root, bool clip, const RectT<double>& local);
  // 51
  virtual ZQRESULT Invalidate(const RectT<double>& local, bool clip);
  // 52: the deepest control under the point (the control's coordinates),
  // local its point there; priority: the best overlay priority so far.
  virtual LControl* FindControlAtPoint(PointT<int32_t> point, bool insideParents, PointT<int32_t>* local,
                                       int32_t* priority);
  // 53
  virtual void OnFontChanged() {}
  // 54
  virtual ZQRESULT RequestFocus(LControl* requester);
  // 55 to 61: button and pointer hooks.
  virtual ZQRESULT OnLeftButtonDown(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnLeftButtonUp(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnMiddleButtonDown(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnMiddleButtonUp(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnRightButtonDown(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnRightButtonUp(const RCPtr<LMouseButtonParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnPointerMove(const RCPtr<LPointWithModifiersParam>& p) {
    (void)p;
    return 1;
  }
  // 62, 63: not handled, the wheel goes on to the parent.
  virtual ZQRESULT OnMouseWheel(const RCPtr<LMouseWheelParam>& p) {
    (void)p;
    return 1;
  }
  virtual ZQRESULT OnMouseHorizontalWheel(const RCPtr<LMouseWheelParam>& p) {
    (void)p;
    return 1;
  }
  // 64 to 70: clicks (the hook, then the click notification; a right
  // click opens the context menu).
  virtual ZQRESULT OnClick(const RCPtr<LMouseButtonParam>& p);
  virtual ZQRESULT LeftClick(const RCPtr<LMouseButtonParam>& p);
  virtual ZQRESULT MiddleClick(const RCPtr<LMouseButtonParam>& p);
  virtual ZQRESULT RightClick(const RCPtr<LMouseButtonParam>& p);
  virtual void OnLeftClick(const RCPtr<LMouseButtonParam>& p) { (void)p; }
  virtual void OnMiddleClick(const RCPtr<LMouseButtonParam>& p) { (void)p; }
  virtual void OnRightClick(const RCPtr<LMouseButtonParam>& p) { (void)p; }
  // 71
  virtual bool ContainsPoint(const PointT<int32_t>& point);
  // 72 to 77: keys and focus movement.
  // The next child after current in tab order (wrapping) that is visible
  // and enabled with its ancestors; null when current is no child.
  virtual LControl* FindFocusableChild(LControl* current, bool backward);
  virtual ZQRESULT OnKeyPressed(const RCPtr<LKeyParam>& key) {
    (void)key;
    return 1;
  }
  // The children's key bindings, nearest before the key's origin first; 1
  // when none took the key.
  virtual ZQRESULT HandleSiblingKey(const RCPtr<LKeyParam>& key);
  // Siblings, then the root window's and the application's hot keys.
  virtual ZQRESULT ProcessKey(const RCPtr<LKeyParam>& key);
  // Tab and Ctrl+Tab among the children, passed up when they wrap.
  virtual ZQRESULT MoveFocus(const RCPtr<LKeyParam>& key);
  // order: indices of receivers in the order HandleSiblingKey offers them
  // backwards. 0.
  virtual ZQRESULT SortByTabOrder(const RCPtr<LKeyParam>& key,
                                  const std::vector<LNotificationClient*>& receivers, std::vector<int32_t>& order);
  // 78: an inheriting control follows its base font again. 0.
  virtual ZQRESULT UpdateFont();
  // 79: a child docked on either axis lays itself out again.
  virtual ZQRESULT OnParentScrolled(const PointT<double>& oldOffset, const PointT<double>& newOffset);
  // 80
  virtual ZQRESULT OnChildBoundsChanged(LControl* child);
  // 81
  virtual void OnTick() {}
  // 82, 83
  virtual ZQRESULT OnPreDraw(LRenderer* renderer) {
    (void)renderer;
    return 0;
  }
  virtual ZQRESULT OnPostDraw(LRenderer* renderer) {
    (void)renderer;
    return 0;
  }
  // 84: the children from the descriptor; 0 whatever a child does.
  virtual ZQRESULT CreateSubControls(const RCPtr<LControlDescriptor>& descriptor);
  // 85
  virtual ZQRESULT Initialize();
  // 86: INITIAL_VALUE, NOT_FOCUSABLE (else TabStop < 0), USE_PARENT_TOOLTIP
  // and WANTS_TAB of the descriptor's create parameters; 0.
  virtual ZQRESULT ReadProperties();
  // 87: E_FAIL when either is null.
  virtual ZQRESULT AddSubControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor);
  // 88
  virtual ZQRESULT OnCreated() { return 0; }
  // 89
  virtual WString GetToolTip() { return toolTipText; }
  // 90: show creates the skin's "toolTip" under this control for a
  // non-empty tip; hide dismisses the child "toolTip". 0.
  virtual ZQRESULT ShowToolTip(bool show);
  // 91
  virtual RectT<double> GetLookBounds();

  // --- UITarget
  ZQRESULT OnMouseEnter(const RCPtr<LPointWithModifiersParam>& p) override;
  ZQRESULT OnMouseMove(const RCPtr<LPointWithModifiersParam>& p) override;
  ZQRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& p) override;
  ZQRESULT OnMouseUp(const RCPtr<LMouseButtonParam>& p) override;
  ZQRESULT OnMouseLeave(const RCPtr<LPointWithModifiersParam>& p) override;
  ZQRESULT OnMouseButtonDown(const RCPtr<LMouseButtonParam>& p) override;
  ZQRESULT OnCaptureLost() override;
  ZQRESULT OnKeyDown(const RCPtr<LKeyParam>& key) override;
  ZQRESULT RouteMouseWheel(const RCPtr<LMouseWheelParam>& p) override;
  ZQRESULT OnParentResized(int32_t width, int32_t height) override;
  bool CanLoseFocus() override { return true; }
  ZQRESULT OnFocusLost() override;

  // --- Pointer and dragging (ControlInput.cpp) ------------------------------
  // E_INVALIDARG when negative; 0 makes every press a drag at once.
  ZQRESULT SetDragThreshold(int32_t pixels);
  int32_t GetDragThreshold() const { return dragThreshold; }
  int32_t GetDragMode() const { return dragMode; }
  // One axis (0 x, 1 y) of the control's own auto-scrolling; the first start
  // takes an idle request. 0.
  ZQRESULT StartAutoScroll(int32_t axis, double speed, double maxOffset, double minOffset,
                           const RCPtr<LControl>& redriven);
  // 1 when the axis was not scrolling, else 0.
  ZQRESULT StopAutoScroll(int32_t axis);
  bool IsAutoScrolling(int32_t axis) const { return autoScroll[axis & 1].active; }
  bool IsFlinging(int32_t axis) const { return autoScroll[axis & 1].decelerating; }
  double GetAutoScrollSpeed(int32_t axis) const { return autoScroll[axis & 1].speed; }
  PointT<double> GetDragVelocity() const { return dragVelocity; }
  LControl* GetDropTarget() const { return dropTarget.Get(); }
  bool IsPointerOver() const { return pointerOver; }
  bool HasCapture() const { return capture; }
  // The cursor shown while the pointer is over the control (null: none).
  void SetCursor(CursorHandle cursor);

  // --- Focus and keys (ControlFocus.cpp) ------------------------------------
  bool IsFocusable();
  // Recursive: this control or an ancestor up to a focus-independent one
  // (or the top) is marked not focusable.
  bool IsNotFocusable(bool recursive) const;
  LControl* GetFirstFocusableChild();
  LControl* GetLastFocusableChild();
  // The child that has or contains the focus.
  LControl* GetFocusPathChild();
  ZQRESULT OnDescendantFocused(LControl* child);
  // The "NID_SIBLING_KEY" callback: the control's own key bindings. 1.
  int OnSiblingKey(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification);
  bool HasFocus() const { return hasFocus; }
  bool ContainsFocus() const { return containsFocus; }
  void SetFocusIndependent(bool value) { focusIndependent = value; }
  // The first key bound to the command, else the no-key record.
  KeyCode GetKeyBindings(const WString& command) const;
  bool HasKeyBinding(const WString& command) const { return keyBindings.Has(command.GetString()); }
  LKeyBindings& GetKeyBindingTable() { return keyBindings; }

  // --- Tooltip and context menu (ControlMenus.cpp) ----------------------------
  // The current look's label is wider than its text box.
  bool IsTextTruncated();
  // Unregisters the old menu's commands, registers the new one's. 0.
  ZQRESULT SetContextMenu(const RCPtr<LMenuDescriptor>& menu);
  // Shows the skin's "contextMenu" popup with the menu. 0.
  ZQRESULT OpenContextMenu(const RCPtr<LMenuDescriptor>& menu);
  // One menu from "CONTEXT_MENU." entries, else one per "CONTEXT_MENU<g>."
  // group in ascending group order. 1.
  ZQRESULT BuildContextMenus(std::vector<RCPtr<LMenuDescriptor>>& out);
  // The handler for each command of the menu (submenus walked) that the
  // root window's or the application's hot keys bind. E_INVALIDARG for
  // null; else 0.
  ZQRESULT RegisterMenuCommands(const RCPtr<LMenuDescriptor>& menu, bool add);
  // A menu command goes on as its hot key would. 1.
  int OnMenuCommand(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification);

  // --- Reference counting and notification bases ----------------------
  // The last-reference step: the children let go of this control, every
  // registration ends.
  ZQRESULT OnLastReference() override;
  ZQRESULT Dispose();
  WString ToString() const override { return LRefCountedObject::ToString(); }
  void Undo() override { LRefCountedObject::Undo(); }
  int32_t AddRef() override { return LRefCountedObject::AddRef(); }
  int32_t Release() override { return LRefCountedObject::Release(); }
  RCPtr<LRefCountedObject> CreateCopy() const override { return LRefCountedObject::CreateCopy(); }

  // --- Properties and label ---------------------------------------------
  // True for a create parameter or entry that, trimmed of blanks and
  // lower-cased, is "true".
  static bool IsTrueText(const WString& text);
  // DEFER_CREATE of the descriptor's create parameters.
  static bool IsCreationDeferred(const LControlDescriptor& descriptor);
  // false when the text is the label already; else stores it (a top-level
  // control's window takes it as its title), lays out again when asked and
  // the size follows the text, invalidates, true.
  bool SetText(const WString& text, bool relayout);
  bool GetWantsTab() const { return wantsTab; }
  bool GetUseParentToolTip() const { return useParentToolTip; }

  // --- Fonts ---------------------------------------------------------------
  // The font from a name (empty: the base font's), a size (0 or less, or
  // relative sizes already: the base font's, times size when relative), a
  // style (-1: the base's); the base font is the parent's when the control
  // inherits its font, else the application's default. E_FAIL without a
  // font, else SetFont's result.
  ZQRESULT SetFontSpec(const WString& fontName, float size, int32_t style, bool relative);
  // E_INVALIDARG for null; 1 when it is the font already (or an equal one);
  // else stores it, the children follow, the control is laid out and
  // invalidated: 0.
  ZQRESULT SetFont(const RCPtr<LFont>& font);
  const RCPtr<LFont>& GetFont() const { return font; }

  // --- Idle ticks and deferred closes ---------------------------------------
  // One more idle request; the first registers for "NID_IDLE" at the root
  // window when the tree has one (a failure: count 0 and its error).
  ZQRESULT BeginIdleNotifications();
  // One request fewer; the last unregisters (E_FAIL when no handler entry
  // was removed).
  ZQRESULT EndIdleNotifications();
  int32_t GetIdleRequests() const { return idleRequests; }
  // The "NID_IDLE" callback: deferred actions, then OnTick. 0.
  int OnIdleTick(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification);
  // Closes the children queued by RemoveChildControl. 0.
  ZQRESULT RunDeferredActions();
  // Hides a child and closes it at the next idle tick; E_INVALIDARG when it
  // is not a child of this control.
  ZQRESULT RemoveChildControl(const RCPtr<LControl>& child);

  // --- Conditions and value ---------------------------------------------
  // Condition bits.
  enum Condition : uint32_t {
    kHasFocus = 0x1,
    kContainsFocus = 0x2,
    kPointerOver = 0x4,
    kCapture = 0x8,
    kLeftPressed = 0x10,
    kMiddlePressed = 0x20,
    kRightPressed = 0x40,
    kLeftDragging = 0x80,
    kMiddleDragging = 0x100,
    kRightDragging = 0x200,
    kEnabled = 0x400,
    kVisible = 0x800,
    kHover = 0x1000,
  };
  uint32_t GetConditions() const;
  // Recomputes the bits; on a change tells OnConditionsChanged and sends
  // "NID_CONDITION_CHANGE" and the notification of each group that changed;
  // a change of the enabled or visible bit goes on to every child.
  void UpdateConditions();
  // The layout's flag; recursive: the ancestors' too.
  bool IsEnabled(bool recursive) const;
  // IsVisible set and both extents above 0; recursive: the ancestors' too.
  bool IsVisible(bool recursive) const;
  void SetForcedHover(bool value);
  const RCPtr<LConditionsParam>& GetConditionsParam() const { return conditionsParam; }
  double NormalizedToValue(double normalized) const;
  double ValueToNormalized(double value) const;
  // The control's handler table (made by Initialize); null before.
  const RCPtr<LNotificationHandler<LControl>>& GetHandler() const { return handler; }
  // Received notifications go to the handler table once the control is
  // created.
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;

  // --- Looks, geometry, drawing ---------------------------------------------
  // The slot of look index; for another index the first look shown, else
  // the first look, else a null slot.
  const RCPtr<LLook>& GetLook(int32_t index) const;
  int32_t GetFirstVisibleLookIndex() const;
  int32_t GetLookCount() const { return looks.GetCount(); }
  float GetLookOpacity(int32_t index) const { return lookOpacities.at(static_cast<size_t>(index)); }
  // E_INVALIDARG for an index beyond the opacities; an opacity outside 0..1
  // is ignored; a change invalidates. 0.
  ZQRESULT SetLookOpacity(int32_t index, float opacity, bool exclusive);
  ZQRESULT SetLookRegion(int32_t index, const LRectList& region);
  RectT<double> GetLookClientRect(int32_t index) const;
  // The control's origin in its window's coordinates.
  PointT<double> GetRootPosition() const;
  RectT<double> GetParentRectInLocal() const;
  // The largest Z_Order of the unclipped among the control and its
  // ancestors; INT32_MIN when all are clipped.
  int32_t GetOverlayPriority() const;
  // Depth first in layout order; the number appended.
  int32_t CollectUnclippedDescendants(RCPtrArray<LControl, 1, 0>& list, bool skipHidden, bool includeSelf);
  // Invalidates the whole rectangle of every visible unclipped descendant
  // (and of the control itself when it is unclipped).
  void InvalidateNonClipping();
  void SetExcludedFromHitTesting(bool value) { excludedFromHitTesting = value; }
  bool IsExcludedFromHitTesting() const { return excludedFromHitTesting; }
  void SetOpacity(float value) { opacity = value; }

  // --- Layout ---------------------------------------------------------
  // The rectangle from the layout descriptor against the parent (or the
  // screen and window): E_FAIL without a layout descriptor, or for a
  // created top-level control without a root window, or without any window;
  // else SetBounds's result.
  ZQRESULT RecalculateLayout();
  // Applies a rectangle: 1 when it is the current one, else 0 (children,
  // the control itself, later siblings and the parent follow).
  ZQRESULT SetBounds(const PointT<double>& position, const PointT<double>& size);
  // The bounds of the children docked on neither axis, each rounded first;
  // {0, 0, 0, 0} when there is none.
  RectT<double> GetChildrenBounds() const;
  // XMaxSizeAbs and YMaxSizeAbs where the maximum is the control's own,
  // else 0.
  PointT<double> GetMaxSizeAbs() const;
  bool IsLayingOutChildren() const { return layingOutChildren; }
  // One axis (0 X, 1 Y) of the layout descriptor; E_INVALIDARG for another
  // axis or without a layout descriptor.
  ZQRESULT GetPlacement(int32_t axis, LPositionSpec& position, LSizeSpec& size) const;
  // Writes one axis (or both, SetLayout) or one axis's limits and lays the
  // control out again: true when anything changed (false also for a bad
  // axis or without a layout descriptor; nothing is laid out then).
  bool SetPlacement(int32_t axis, const LPositionSpec& position, const LSizeSpec& size);
  bool SetLayout(const LPositionSpec& xPosition, const LSizeSpec& xSize, const LPositionSpec& yPosition,
                 const LSizeSpec& ySize);
  bool SetSizeLimits(int32_t axis, const LSizeLimitSpec& minimum, const LSizeLimitSpec& maximum);
  // The size the control takes with both sizes "Self" 0, so that the
  // minimum-size pass alone decides it: each axis's size is replaced, read
  // and put back in turn (laying the control out each time).
  PointT<double> GetPreferredSize();

  // --- Tree -----------------------------------------------------------
  // 1 when it is the parent already; else 0.
  ZQRESULT SetParent(const RCPtr<LControl>& parent);
  LControl* GetParent() const { return parent; }
  ChildControlList& GetChildren() { return children; }
  const ChildControlList& GetChildren() const { return children; }
  // The last child of that exact name; a shared null slot when none.
  const RCPtr<LControl>& FindChildControl(const WString& name) const;
  RCPtr<LControl> GetTopLevelControl();
  // The top control's root-window slot.
  RCPtr<LRootWindow>* GetRootWindowSlot();
  // E_FAIL for a control with a parent; else keeps root (the window's title
  // takes the label) and moves the tree's idle registrations to it. 0.
  ZQRESULT SetRootWindow(const RCPtr<LRootWindow>& root);
  void IncrementChainCounter();
  void DecrementChainCounter();
  int32_t GetUnclippedCount() const { return unclippedCount; }
  WString GetLocalizedString(const wchar* key) const;

  // --- State ------------------------------------------------------------
  const WString& GetName() const { return name; }
  const RCPtr<LControlDescriptor>& GetDescriptor() const { return descriptor; }
  const RCPtr<LLayoutDescriptor>& GetLayout() const { return layout; }
  // Clipped, the default, when there is no layout descriptor.
  bool IsClipped() const { return !layout || layout->ClipToParent; }
  RectT<double> GetRect() const { return rect; }
  PointT<double> GetScrollOffset() const { return scrollOffset; }
  bool IsCreated() const { return created; }
  void SetCreated(bool value) { created = value; }
  double GetNormalizedValue() const { return normalizedValue; }
  const WString& GetLabel() const { return labelText; }
  bool IsNotFocusable() const { return notFocusable; }

 protected:
  // The application's control factory, null without an application.
  static LControlFactory* GetFactory();

  RCPtr<LNotificationHandler<LControl>> handler;
  WString name;
  RCPtr<LControlDescriptor> descriptor;
  RCPtr<LLayoutDescriptor> layout;
  RectT<double> rect;
  PointT<double> scrollOffset;
  int32_t unclippedCount = 0;
  RCPtr<LConditionsParam> conditionsParam;
  // Condition sources (input, capture and focus set them).
  bool hasFocus = false, containsFocus = false, pointerOver = false, capture = false;
  bool leftPressed = false, middlePressed = false, rightPressed = false;
  bool leftDragging = false, middleDragging = false, rightDragging = false;
  bool forcedHover = false;
  PointT<double> pressPoint;
  double normalizedValue = 0;
  double valueMinimum = 0;
  double valueMaximum = 0;
  int32_t valueMapping = 0;
  int32_t dragMode = 0;
  int32_t dragFlags = 0;
  LControl* parent = nullptr;  // counted, an internal reference of the parent
  RCPtr<LRootWindow> rootWindow;
  RCPtr<LStringTable> stringTable;
  bool notFocusable = true;
  bool focusIndependent = false;
  bool wantsTab = false;
  LKeyBindings keyBindings;
  bool useParentToolTip = false;
  WString labelText;
  RCPtr<LMenuDescriptor> contextMenu;
  WString toolTipText;
  bool created = false;
  bool boundsChanging = false;
  RCPtr<LFont> font;
  bool fontInheritsFromParent = false;
  bool fontSizeIsRelative = false;
  bool fontNameInherited = false;
  bool fontSizeInherited = false;
  bool fontStyleInherited = false;
  float fontSizeFactor = 1.0f;
  int32_t idleRequests = 0;
  std::vector<RCPtr<LControl>> pendingClose;
  RCPtrArray<LLook, 1, 0> looks;
  std::vector<float> lookOpacities;
  float opacity = 1.0f;
  bool excludedFromHitTesting = false;
  bool labelScrollsWithContent = false;
  bool layingOutChildren = false;
  bool settingScrollOffset = false;
  // Pointer, drag and auto-scroll state (ControlInput.cpp).
  struct DragStart {
    PointT<double> size;
    PointT<double> parentScroll;
    double xPosition = 0, yPosition = 0, xSize = 0, ySize = 0;
    bool wasNotClipping = false, xDocked = false, yDocked = false;
  };
  struct AutoScrollAxis {
    bool active = false;
    double lastStepTime = 0;
    double speed = 0;
    double minOffset = 0, maxOffset = 0;
    RCPtr<LControl> redriven;
    bool decelerating = false;
  };
  int32_t dragThreshold = 1;
  RCPtr<LMouseButtonParam> lastLeftDown;
  int32_t lastMoveTicks = 0, previousMoveTicks = 0, releaseTicks = 0;
  DragStart dragStart;
  PointT<double> pendingDelta;
  RCPtr<LControl> dropTarget;
  bool inDragMove = false;
  PointT<double> dragVelocity;
  AutoScrollAxis autoScroll[2];
  double deceleration = 1000.0;
  CursorHandle cursorId = nullptr;
  CursorHandle previousCursor = nullptr;
  ChildControlList children{this};

 private:
  friend class ChildControlList;
  // Adds delta to this control's unclipped count and every ancestor's.
  void AddToChain(int32_t delta);
  // The children of one look's client frame.
  void DrawChildren(LRenderer* renderer, const LRectList& dirty, int32_t look, RCPtrArray<LControl, 1, 0>& unclipped);
  void TakeParent(LControl* p);
  void DropParent();
  // One auto-scroll step of an axis at an idle tick (with a fling's
  // deceleration).
  void StepAutoScroll(int32_t axis);
  // The root window's and then the application's hot keys; 1 when neither
  // binds the key.
  ZQRESULT OfferHotKeys(const KeyCode& key);
};

// The create function of a control class T (constructible from the parent
// and the name): constructs the control under the parent with the
// descriptor's name, applies the descriptor, creates the sub-controls,
// initialises it, calls OnCreated and sets its created flag. A null
// descriptor makes no control.
template <class T>
RCPtr<LControl>& CreateControlOf(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                                 const RCPtr<LControlDescriptor>& descriptor) {
  out = nullptr;
  if (!descriptor) return out;
  RCPtr<LControl> control(new T(parent, descriptor->name));
  control->ApplyDescriptor(descriptor);
  control->CreateSubControls(descriptor);
  control->Initialize();
  control->OnCreated();
  control->SetCreated(true);
  out = control;
  return out;
}

}  // namespace ZQ
