/*
 * Carries keys and focus through nested panels. ProcessKey and MoveFocus first try the panel's own
 * children, then add the panel to the key's path and hand the key to the parent. Sibling keys come
 * the other way, as a notification from the parent that Initialize subscribes to. Its own handler
 * table is asked before the scroll view's.
 */
#include "Controls/Panel.h"

#include <exception>

#include "Application/FrameworkApp.h"
#include "Controls/ControlSupport.h"
#include "ObjectBase/Exception.h"

namespace ZQ {

LPanel::~LPanel() { panelHandler = nullptr; }

ZQRESULT LPanel::Initialize() {
  const ZQRESULT result = LScrollView::Initialize();
  if (ZQ_FAILED(result)) return result;
  if (!parent) return ZQ_S_OK;
  try {
    panelHandler = LNotificationHandler<LPanel>::Create(this);
    const ZQRESULT subscribed = panelHandler->AddHandler(&LPanel::OnSiblingKey,
                                                         RCPtr<LNotificationDistributor>(parent), u"NID_SIBLING_KEY");
    if (ZQ_FAILED(subscribed)) ThrowFailedResult(subscribed, "ZQ::LPanel::Initialize", "Controls\\Panel", 37);
  } catch (const std::exception&) {
    return ZQ_E_FAIL;
  }
  return ZQ_S_OK;
}

int LPanel::OnSiblingKey(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)sender;
  LSiblingKeyParam* p = n ? dynamic_cast<LSiblingKeyParam*>(n->GetParam().Get()) : nullptr;
  if (!p) return 1;
  const RCPtr<LControl> self(this);
  // The answer goes back through the parameter, since the return value is 1 whether or not a child
  // took the key.
  p->result = HandleSiblingKey(LKeyParam::Create(p->key, false));
  return 1;
}

ZQRESULT LPanel::ProcessKey(const RCPtr<LKeyParam>& key) {
  if (!key) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  const ZQRESULT handled = HandleSiblingKey(key);
  // Only S_FALSE means that nobody wanted the key; an error ends the search just as success does.
  if (handled != ZQ_S_FALSE) return handled;
  if (parent) {
    key->path.Add(RCPtr<LRefCountedObject>(this));
    return RCPtr<LControl>(parent)->ProcessKey(key);
  }
  LFrameworkApp* app = LFrameworkApp::GetApp();
  LGlobalHotKeyManager* hotKeys = app ? app->GetHotKeyManager() : nullptr;
  return hotKeys ? hotKeys->OnKey(key->key) : ZQ_S_FALSE;
}

LControl* LPanel::FindFocusableChild(LControl* current, bool backward) {
  LControl* r = LControl::FindFocusableChild(current, backward);
  if (!parent || !r) return r;
  // Without a current child the start is -1, so going forwards any child found is accepted.
  const int32_t from = current ? children.IndexOf(current, 2) : -1;
  const int32_t found = children.IndexOf(r, 2);
  // A result on the wrong side of the start means the search wrapped: forwards from child 3 to
  // child 1 gives null, and the caller moves on to the parent.
  if (backward ? found < from : found > from) return r;
  return nullptr;
}

ZQRESULT LPanel::MoveFocus(const RCPtr<LKeyParam>& key) {
  if (!key) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  const bool backward = (key->key.code & KeyCode::kShift) != 0;
  if ((key->key.code & KeyCode::kCtrl) == 0) {
    const int32_t count = key->path.GetCount();
    // The last path entry is the child panel that passed the key up, so the search goes on after
    // it. An empty path starts without a current child.
    LControl* from = count > 0 ? dynamic_cast<LControl*>(key->path.GetAtConstPtr(count - 1)->Get()) : nullptr;
    LControl* stop = from;
    RCPtr<LControl> cand(FindFocusableChild(from, backward));
    while (cand && cand.Get() != stop) {
      if (cand->IsFocusable() || cand->CanTakeFocus()) {
        cand->TakeFocus(!backward);
        return ZQ_S_OK;
      }
      // A start that was hidden or disabled is never met again: the
      // search ends when it comes back to this candidate instead.
      if (stop && (!stop->IsVisible(true) || !stop->IsEnabled(true))) stop = cand.Get();
      cand = RCPtr<LControl>(FindFocusableChild(cand.Get(), backward));
    }
  }
  // The parent reads this entry as its starting point. With Ctrl held, the loop above is skipped
  // and the key comes straight here.
  key->path.Add(RCPtr<LRefCountedObject>(this));
  if (parent) return RCPtr<LControl>(parent)->MoveFocus(key);
  return ZQ_S_FALSE;
}

void LPanel::Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  if (Controls::DispatchTo(panelHandler, *this, sender, notification)) return;
  LScrollView::Receive(sender, notification);
}

}  // namespace ZQ
