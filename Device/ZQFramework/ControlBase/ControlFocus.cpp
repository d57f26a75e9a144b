// Keyboard focus and keys of LControl: which controls may hold the focus,
// the path of has-focus and contains-focus flags from the top control down
// to the holder, Tab and Ctrl+Tab in tab order, and the way of a key: the
// focused control's own bindings, its key hook, its siblings' bindings
// nearest before it first, then the root window's and the application's
// hot keys.
#include <algorithm>
#include <climits>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"

namespace ZQ {

namespace {

// Matched against the virtual key in IsTab, and used by MoveFocus to build a plain Tab out of a
// Ctrl+Tab.
constexpr uint32_t kTabKey = 9;
// Passed to the child list to index it in tab order. Loops that look at children in no particular
// sequence pass 0 instead.
constexpr int32_t kTabOrder = 2;

// Gives the control that handed the key up last, since each level appends itself before passing
// the key on. Null for an empty path or when the last entry is no LControl.
LControl* LastOfPath(const LKeyParam& key) {
  const int32_t n = key.path.GetCount();
  return n > 0 ? dynamic_cast<LControl*>(key.path.GetAtConstPtr(n - 1)->Get()) : nullptr;
}

void AppendToPath(LKeyParam& key, LControl* control) { key.path.Add(RCPtr<LRefCountedObject>(control)); }

bool IsTab(const KeyCode& key) {
  return KeyCode::IsVirtualKey(static_cast<int32_t>(key.code)) && key.GetVirtualKey() == kTabKey;
}

// Visible with its ancestors, enabled, and its parent chain enabled.
bool IsReachable(const LControl& c) { return c.IsVisible(true) && c.IsEnabled(true); }

}  // namespace

RCPtr<LSiblingKeyParam> LSiblingKeyParam::Create(const KeyCode& key, const RCPtr<LControl>& origin) {
  RCPtr<LSiblingKeyParam> p(new LSiblingKeyParam());
  p->key = key;
  p->origin = origin;
  return p;
}

// Goes straight to the receiver with a null sender. OnKeyDown reads the answer out of the
// parameter right afterwards, so it depends on Receive having run the handler by the time this
// returns. A null receiver is ignored.
void PostNamedNotification(LNotificationReceiver* receiver, const wchar* name,
                           const RCPtr<LRefCountedObject>& param) {
  if (!receiver) return;
  const RCPtr<LNotification> n = LNotification::Create(name, param);
  if (n) receiver->Receive(nullptr, n);
}

void PostNotificationToTarget(LGlobalHotKeyManager* hotKeys, const wchar* name,
                              const RCPtr<LRefCountedObject>& param) {
  if (hotKeys) PostNamedNotification(hotKeys->GetTarget().Get(), name, param);
}

// --- Focusability ------------------------------------------------------------------

bool LControl::IsNotFocusable(bool recursive) const {
  if (!recursive) return notFocusable;
  for (const LControl* c = this;; c = c->parent) {
    if (c->notFocusable) return true;
    if (c->focusIndependent || !c->parent) return false;
  }
}

// True when some descendant can hold the focus, so this control acts as a way down to it and not
// as a holder. It recurses together with IsFocusable, which refuses the focus to any control for
// which this is true.
bool LControl::CanTakeFocus() {
  if (!IsVisible(true) || !IsEnabled(false) || (parent && !parent->IsEnabled(true)) || notFocusable)
    return false;
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    LControl& child = *children.GetAt(i, 0);
    if (child.IsFocusable() || child.CanTakeFocus()) return true;
  }
  return false;
}

bool LControl::IsFocusable() {
  if (!IsVisible(true) || !IsEnabled(false) || (parent && !parent->IsEnabled(true))) return false;
  if (CanTakeFocus() || notFocusable) return false;
  return !parent || focusIndependent || !parent->IsNotFocusable(true);
}

// Keeps the sign of the layout's TabStop in step with the flag: on hiding from focus, 3 becomes -3
// and 0 becomes -1; on allowing it again, -3 becomes 3. Returns ZQ_S_FALSE when flag and sign both
// agree already.
ZQRESULT LControl::SetNotFocusable(bool value) {
  const bool signAgrees = !layout || ((layout->TabStop < 0) == value);
  if (notFocusable == value && signAgrees) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  notFocusable = value;
  if (!signAgrees) layout->TabStop = layout->TabStop == 0 ? (value ? -1 : 0) : -layout->TabStop;
  if (parent) parent->children.Touch();
  // A parent with a focusable descendant may not hold the focus itself, so a focus resting on the
  // parent moves down as soon as this control can receive it.
  if ((IsFocusable() || CanTakeFocus()) && parent && parent->hasFocus) {
    TakeFocus(true);
    return ZQ_S_OK;
  }
  if (value && hasFocus && parent) parent->TakeFocus(true);
  return ZQ_S_OK;
}

// --- The focus path -------------------------------------------------------------------

LControl* LControl::FindFocusableChild(LControl* current, bool backward) {
  if (!current || current->parent != this) return nullptr;
  const int32_t n = children.GetCount();
  const int32_t start = children.IndexOf(current, kTabOrder);
  if (start < 0) return nullptr;
  for (int32_t step = 1; step <= n; ++step) {
    // Adding n keeps the index non-negative when walking back: with 4 children and start 0, step 1
    // gives (-1 % 4 + 4) % 4 = 3, the last child.
    const int32_t at = ((backward ? start - step : start + step) % n + n) % n;
    LControl* child = children.GetAt(at, kTabOrder).Get();
    if (IsReachable(*child)) return child;
  }
  return nullptr;
}

LControl* LControl::GetFirstFocusableChild() {
  if (children.GetCount() == 0) return nullptr;
  LControl* first = children.GetAt(0, kTabOrder).Get();
  if (first->IsFocusable() || first->CanTakeFocus()) return first;
  for (LControl* c = FindFocusableChild(first, false); c && c != first; c = FindFocusableChild(c, false)) {
    if (c->IsFocusable() || c->CanTakeFocus()) return c;
  }
  return nullptr;
}

LControl* LControl::GetLastFocusableChild() {
  const int32_t n = children.GetCount();
  if (n == 0) return nullptr;
  LControl* last = children.GetAt(n - 1, kTabOrder).Get();
  if (last->IsFocusable() || last->CanTakeFocus()) return last;
  for (LControl* c = FindFocusableChild(last, true); c && c != last; c = FindFocusableChild(c, true)) {
    if (c->IsFocusable() || c->CanTakeFocus()) return c;
  }
  return nullptr;
}

// The next link of the focus path below this control, or null when no child is on it, as when this
// control is the holder itself.
LControl* LControl::GetFocusPathChild() {
  for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
    LControl* child = children.GetAt(i, 0).Get();
    if (child->hasFocus || child->containsFocus) return child;
  }
  return nullptr;
}

// Containers pass the request down until a control that is focusable itself is reached; forward
// picks the first or the last candidate at each level. The holder then sets its own flag, has the
// ancestors' flags and the old branch corrected, and registers with the root window last.
ZQRESULT LControl::TakeFocus(bool forward) {
  const RCPtr<LControl> self(this);
  LRootWindow* root = GetRootWindowSlot()->Get();
  if (!hasFocus && root) {
    // The current holder may veto the change, so it is asked before any flag is touched.
    LControl* holder = root->GetFocusControl();
    if (holder && !holder->CanLoseFocus()) return ZQ_E_FAIL;
  }
  const bool focusable = IsFocusable();
  if (hasFocus && focusable) return ZQ_S_OK;
  if (CanTakeFocus()) {
    // A container already on the path keeps its current branch while that can still take the
    // focus, so focusing it again does not jump back to its first child.
    if (containsFocus) {
      LControl* path = GetFocusPathChild();
      if (path && (path->IsFocusable() || path->CanTakeFocus())) return path->TakeFocus(forward);
    }
    LControl* next = forward ? GetFirstFocusableChild() : GetLastFocusableChild();
    return next ? next->TakeFocus(forward) : ZQ_E_FAIL;
  }
  if (focusable) {
    ZQRESULT result = ZQ_S_OK;
    // The focus was below this control, but no descendant can hold it any more. The ancestors are
    // already flagged, so only the old branch beneath has to be cleared.
    if (containsFocus) {
      hasFocus = true;
      containsFocus = false;
      LControl* path = GetFocusPathChild();
      result = path ? static_cast<UITarget*>(path)->OnFocusLost() : ZQ_E_FAIL;
    } else {
      hasFocus = true;
      if (parent) result = RCPtr<LControl>(parent)->OnDescendantFocused(this);
    }
    // This comes after the old holder has been cleared, because OnFocusLost calls
    // ClearFocusControl on the same root window.
    if (LRootWindow* r = GetRootWindowSlot()->Get()) r->SetFocusControl(this);
    UpdateConditions();
    return result;
  }
  if (hasFocus) return ZQ_E_FAIL;
  // This control can neither hold the focus nor lead to a holder. If the top control is still on
  // the path, it is asked to settle the focus on a control that can.
  const RCPtr<LControl> top = GetTopLevelControl();
  if (top.Get() != this && (top->hasFocus || top->containsFocus)) return top->TakeFocus(true);
  return ZQ_S_FALSE;
}

// Climbs from the new holder and sets containsFocus on the way. It stops at the first ancestor
// already on the path, because everything above that is flagged. If B and C share parent A and C
// takes the focus from B, A finds B's flag and clears that branch only.
ZQRESULT LControl::OnDescendantFocused(LControl* child) {
  const RCPtr<LControl> self(this);
  if (containsFocus) {
    for (int32_t i = children.GetCount() - 1; i >= 0; --i) {
      const RCPtr<LControl> other = children.GetAt(i, 0);
      if (other.Get() == child || !(other->hasFocus || other->containsFocus)) continue;
      const ZQRESULT lost = static_cast<UITarget*>(other.Get())->OnFocusLost();
      return lost == ZQ_S_FALSE ? ZQ_S_FALSE : lost;
    }
    return ZQ_S_OK;
  }
  containsFocus = true;
  // The old holder was an ancestor of the new one: its has-focus turns into contains-focus. The
  // root window is not told here, since TakeFocus registers the new holder afterwards.
  if (hasFocus) {
    hasFocus = false;
    UpdateConditions();
    return ZQ_S_FALSE;
  }
  ZQRESULT result = ZQ_S_FALSE;
  if (parent) result = RCPtr<LControl>(parent)->OnDescendantFocused(this);
  UpdateConditions();
  return result >= 0 ? ZQ_S_FALSE : ZQ_S_OK;
}

// Clears one branch from this control down to the holder. Only the holder reports to the root
// window, and containers update their conditions after the controls below them have done so.
ZQRESULT LControl::OnFocusLost() {
  const RCPtr<LControl> self(this);
  if (hasFocus) {
    hasFocus = false;
    UpdateConditions();
    if (LRootWindow* root = GetRootWindowSlot()->Get()) root->ClearFocusControl(this);
    return ZQ_S_FALSE;
  }
  containsFocus = false;
  LControl* path = GetFocusPathChild();
  const ZQRESULT result = path ? static_cast<UITarget*>(path)->OnFocusLost() : ZQ_E_FAIL;
  UpdateConditions();
  return result >= 0 ? ZQ_S_FALSE : ZQ_S_OK;
}

ZQRESULT LControl::RequestFocus(LControl* requester) {
  (void)requester;
  const RCPtr<LControl> self(this);
  // The same rule as at the end of IsFocusable. When it fails, the request climbs to the parent.
  // ZQ_S_OK is returned even if TakeFocus then refuses.
  if (!notFocusable && (!parent || focusIndependent || !parent->IsNotFocusable(true))) {
    TakeFocus(true);
  } else if (parent) {
    RCPtr<LControl>(parent)->RequestFocus(this);
  }
  return ZQ_S_OK;
}

// --- Keys ---------------------------------------------------------------------------------

ZQRESULT LControl::OnKeyDown(const RCPtr<LKeyParam>& key) {
  if (!key || !IsReachable(*this)) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  const RCPtr<LSiblingKeyParam> own = LSiblingKeyParam::Create(key->key, self);
  PostNamedNotification(this, u"NID_SIBLING_KEY", RCPtr<LRefCountedObject>(own));
  // The result leaves -1 only when a handler took the key; OnSiblingKey writes 0. The control's
  // own bindings thus win over its key hook.
  if (own->result != -1) return ZQ_S_OK;
  const ZQRESULT hook = OnKeyPressed(key);
  // Only ZQ_S_FALSE lets the key travel on; an error from the hook ends it as well.
  if (hook != ZQ_S_FALSE) return hook;
  const bool tab = IsTab(key->key);
  // The parent needs this entry: ProcessKey uses it to skip the origin, and MoveFocus to know
  // which child to start from.
  AppendToPath(*key, this);
  if (!tab) return parent ? RCPtr<LControl>(parent)->ProcessKey(key) : OfferHotKeys(key->key);
  if (wantsTab) return ZQ_S_FALSE;
  if (parent) return RCPtr<LControl>(parent)->MoveFocus(key);
  if (LRootWindow* root = GetRootWindowSlot()->Get()) root->CycleFocus(*key);
  return ZQ_S_OK;
}

int LControl::OnSiblingKey(const RCPtr<LNotificationDistributor>& sender,
                           const RCPtr<LNotification>& notification) {
  (void)sender;
  if (!IsReachable(*this) || !notification) return 1;
  LSiblingKeyParam* p = dynamic_cast<LSiblingKeyParam*>(notification->GetParam().Get());
  if (!p) return 1;
  const WString command = keyBindings.FindCommand(p->key);
  if (!command.IsEmpty()) {
    // The key counts as taken once a binding is found, whatever the command goes on to do. The
    // command travels as a notification named after it, addressed to this same control.
    p->result = 0;
    const RCPtr<LControl> self(this);
    PostNamedNotification(this, command.GetString(), notification->GetParam());
  }
  return 1;
}

// The window's hot keys come before the application's. Any answer but ZQ_S_FALSE, errors included,
// ends the search.
ZQRESULT LControl::OfferHotKeys(const KeyCode& key) {
  if (LRootWindow* root = GetRootWindowSlot()->Get()) {
    if (LGlobalHotKeyManager* hotKeys = root->GetHotKeyManager()) {
      const ZQRESULT result = hotKeys->OnKey(key);
      if (result != ZQ_S_FALSE) return result;
    }
  }
  LFrameworkApp* app = LFrameworkApp::GetApp();
  LGlobalHotKeyManager* hotKeys = app ? app->GetHotKeyManager() : nullptr;
  return hotKeys ? hotKeys->OnKey(key) : ZQ_S_FALSE;
}

ZQRESULT LControl::ProcessKey(const RCPtr<LKeyParam>& key) {
  if (!key) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  if (HandleSiblingKey(key) != ZQ_S_FALSE) return ZQ_S_OK;
  return OfferHotKeys(key->key);
}

ZQRESULT LControl::HandleSiblingKey(const RCPtr<LKeyParam>& key) {
  if (!key) return ZQ_E_INVALIDARG;
  const RCPtr<LNotificationClientPool> pool = FindClientPool(GetNotificationID(u"NID_SIBLING_KEY"));
  if (!pool || pool->GetCount() == 0) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  // A handler may add or remove clients during dispatch. The receivers are therefore copied with
  // references first, and each one is looked up again before its turn; those that have left the
  // pool are skipped.
  std::vector<RCPtr<LNotificationClient>> held;
  std::vector<LNotificationClient*> receivers;
  for (int32_t i = 0; i < pool->GetCount(); ++i) {
    held.push_back(pool->GetAt(i)->client);
    receivers.push_back(held.back().Get());
  }
  std::vector<int32_t> order;
  SortByTabOrder(key, receivers, order);
  LControl* origin = LastOfPath(*key);
  const RCPtr<LSiblingKeyParam> p = LSiblingKeyParam::Create(key->key, RCPtr<LControl>(origin));
  const RCPtr<LNotification> n = LNotification::Create(u"NID_SIBLING_KEY", RCPtr<LRefCountedObject>(p));
  const RCPtr<LNotificationDistributor> sender(this);
  // SortByTabOrder puts the most preferred receiver last, so the list is read backwards. The
  // origin is skipped because OnKeyDown already tried its bindings.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    LNotificationClient* receiver = receivers[static_cast<size_t>(*it)];
    if (origin && receiver == static_cast<LNotificationClient*>(origin)) continue;
    const int32_t index = pool->FindClient(receiver);
    if (index < 0) continue;
    pool->DispatchTo(sender, index, n);
    if (p->result == 0) return ZQ_S_OK;
  }
  return ZQ_S_FALSE;
}

// Fills order with indices into receivers, least preferred first. With five focusable children and
// the key coming from position 2, the order is 3, 4, 0, 1, 2. Read backwards and without the
// origin, that tries 1, 0, 4, 3.
ZQRESULT LControl::SortByTabOrder(const RCPtr<LKeyParam>& key,
                                  const std::vector<LNotificationClient*>& receivers,
                                  std::vector<int32_t>& order) {
  struct Entry {
    int32_t index;
    int64_t rank;
    bool focusable;
  };
  std::vector<Entry> entries;
  // Receivers that are not direct children get ranks counted up from here. They sort ahead of
  // every child position and keep their order among themselves.
  int64_t outsider = INT32_MIN;
  for (size_t i = 0; i < receivers.size(); ++i) {
    LControl* c = dynamic_cast<LControl*>(receivers[i]);
    const int32_t position = c && c->parent == this ? children.IndexOf(c, kTabOrder) : -1;
    const int64_t rank = position >= 0 ? position : outsider++;
    entries.push_back({static_cast<int32_t>(i), rank, c && !c->notFocusable});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  order.clear();
  // The leading run of entries that are not focusable stays at the front, so those are tried last.
  size_t first = 0;
  while (first < entries.size() && !entries[first].focusable) order.push_back(entries[first++].index);
  LControl* origin = key ? LastOfPath(*key) : nullptr;
  const int64_t b = origin && origin->parent == this ? children.IndexOf(origin, kTabOrder) : -1;
  for (size_t i = first; i < entries.size(); ++i) {
    if (entries[i].rank > b) order.push_back(entries[i].index);
  }
  for (size_t i = first; i < entries.size(); ++i) {
    if (entries[i].rank <= b) order.push_back(entries[i].index);
  }
  return ZQ_S_OK;
}

ZQRESULT LControl::MoveFocus(const RCPtr<LKeyParam>& key) {
  if (!key) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  const bool backward = (key->key.code & KeyCode::kShift) != 0;
  LRootWindow* root = GetRootWindowSlot()->Get();
  // Adds this container to the path so that the next level continues from it, and lets the root
  // window cycle when there is no parent.
  auto passUp = [&](const RCPtr<LKeyParam>& k) -> ZQRESULT {
    AppendToPath(*k, this);
    if (parent) return RCPtr<LControl>(parent)->MoveFocus(k);
    if (root) root->CycleFocus(*k);
    return ZQ_S_OK;
  };
  // The new key has no Ctrl and keeps Shift, so the parent steps from this container to the next
  // or previous sibling.
  if (key->key.code & KeyCode::kCtrl) {
    // Out of this container: among its siblings, as a plain Tab.
    KeyCode code;
    code.code = kTabKey | (backward ? KeyCode::kShift : 0);
    return passUp(LKeyParam::Create(code, false));
  }
  LControl* from = LastOfPath(*key);
  LControl* candidate = FindFocusableChild(from, backward);
  const int32_t fromPosition = from ? children.IndexOf(from, kTabOrder) : -1;
  for (;;) {
    // The ring is exhausted. A key that came from the window stops here; any other continues one
    // level up.
    if (!candidate || candidate == from) return key->fromWindow ? ZQ_S_OK : passUp(key);
    if (!key->fromWindow) {
      const int32_t at = children.IndexOf(candidate, kTabOrder);
      // The step has wrapped past the end, so the focus leaves this container. With from at 3 of
      // four children, a forward step finds 0, and 0 <= 3 passes the key up. Keys from the window
      // may wrap.
      if (backward ? at >= fromPosition : at <= fromPosition) return passUp(key);
    }
    // With Shift the direction is backward, so a container is entered at its last focusable child.
    if (candidate->IsFocusable() || candidate->CanTakeFocus()) return candidate->TakeFocus(!backward);
    // FindFocusableChild skips a control that is hidden or disabled and would never come back to
    // it. The first candidate tried then becomes the mark that ends the ring.
    if (!from || !IsReachable(*from)) from = candidate;
    candidate = FindFocusableChild(candidate, backward);
  }
}

// Only the first of several bindings is reported, and NoKey when the command has none.
KeyCode LControl::GetKeyBindings(const WString& command) const {
  const std::vector<KeyCode> codes = keyBindings.Get(command.GetString());
  return codes.empty() ? KeyCode::NoKey() : codes.front();
}

}  // namespace ZQ
