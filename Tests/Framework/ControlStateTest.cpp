// A control's properties, value and conditions, and re-skinning a living
// tree: what the create parameters set, what each change sends, and what a
// second skin keeps and drops.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlProbe.h"
#include "TestApplication.h"

namespace {

using ZQ::LControl;
using ZQ::LControlDescriptor;
using ZQ::LLayoutDescriptor;
using ZQ::RCPtr;
using ZQ::WString;
using ZQTest::Child;
using ZQTest::Descriptor;
using ZQTest::Narrow;
using ZQTest::Order;
using ZQTest::Probe;

// Counts OnValueChanged.
class ValueProbe : public Probe {
 public:
  using Probe::Probe;
  // The base version is not called. Counts changes as the control itself sees them; Listener below
  // counts the notifications sent to others.
  void OnValueChanged() override { ++valueChanges; }
  int valueChanges = 0;
};

// The names of what the controls it listens to send, and the last value
// parameter.
class Listener : public ZQ::LNotificationClient {
 public:
  // Ids are kept in order of arrival, from whichever control sent them. The cast gives null for a
  // notification with another kind of parameter, or none, so lastValue then keeps the value from
  // before.
  void Receive(const RCPtr<ZQ::LNotificationDistributor>& sender,
               const RCPtr<ZQ::LNotification>& n) override {
    (void)sender;
    names.push_back(n->GetNameID());
    if (auto* v = dynamic_cast<ZQ::LValueParam*>(n->GetParam().Get())) lastValue = *v;
  }
  // Registers for one name on one control; a test calls it once for each pair it wants to hear.
  void Listen(const RCPtr<LControl>& c, const char16_t* name) {
    Register(RCPtr<ZQ::LNotificationDistributor>(c.Get()), name);
  }
  // Compares ids, so the name is turned into its id first. The count covers what arrived since
  // names was last cleared, summed over the controls listened to.
  int Count(const char16_t* name) const {
    int n = 0;
    for (ZQ::NotificationID id : names) n += id == ZQ::GetNotificationID(name) ? 1 : 0;
    return n;
  }
  std::vector<ZQ::NotificationID> names;
  // Copied out of the parameter, so it stays readable after the notification is gone. Meaningful
  // only once a value notification has arrived.
  ZQ::LValueParam lastValue;
};

// Has the signature the factory expects of a create function. ControlState registers it under the
// class name "Probe", which is why tests may cast controls made by the factory to ValueProbe.
RCPtr<LControl>& MakeValueProbe(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                                const RCPtr<LControlDescriptor>& d) {
  return ZQ::CreateControlOf<ValueProbe>(out, parent, d);
}

// Gives each test an application of its own and checks at the end that no Probe outlived it.
// Controls a test holds in local pointers are gone by then, since TearDown runs after the test
// body has returned.
class ControlState : public ::testing::Test {
 protected:
  void SetUp() override { app.factory->RegisterControlClass(u"Probe", &MakeValueProbe); }
  void TearDown() override {
    // The windows belong to app, which is destroyed only after TearDown, so their control trees
    // must be released by hand before the count is read. The count is static and is not reset: a
    // control leaked by one test also fails the tests that run after it in the same process.
    for (const auto& w : app.windows) w->GetTestRootWindow()->ReleaseTopControl();
    EXPECT_EQ(Probe::alive, 0) << "controls leaked";
  }
  // Makes a parentless control "c" through the factory, so that the create parameters are read the
  // way they are for a skin's controls. With empty params the descriptor gets no parameter table.
  RCPtr<LControl> Create(const std::map<WString, WString>& params, int tabStop = 0) {
    RCPtr<LControlDescriptor> d = Descriptor(u"Probe", u"c");
    // Must be set before CreateControl, which falls back on it when NOT_FOCUSABLE is absent.
    d->layout->TabStop = tabStop;
    if (!params.empty()) d->SetCreateParams(ZQ::LStringTable::Create(params));
    return app.factory->CreateControl(d, nullptr);
  }
  KrTest::TestApplication app;
};

TEST_F(ControlState, CreateParameters) {
  // A null key stands for a control without create parameters. valueChanges is the number of
  // OnValueChanged calls expected during creation.
  struct Row {
    const char16_t* key;
    const char16_t* value;
    int tabStop;
    bool notFocusable;
    double value01;
    int valueChanges;
  };
  // Blanks around a flag and its case do not matter: " TRUE\n" is true. An initial value is
  // clamped to 0..1 and reported only if it differs from the starting 0: "1.7" becomes 1 with one
  // change, "-2" becomes 0 with none. Text that is no number leaves 0.
  const Row rows[] = {
      {u"NOT_FOCUSABLE", u" TRUE\n", 0, true, 0, 0},
      {u"NOT_FOCUSABLE", u"yes", -1, false, 0, 0},  // present: TabStop is not read
      {nullptr, nullptr, -1, true, 0, 0},           // absent: TabStop < 0
      {nullptr, nullptr, 0, false, 0, 0},
      {u"INITIAL_VALUE", u"0.75", 0, false, 0.75, 1},
      {u"INITIAL_VALUE", u"nan", 0, false, 0, 0},  // saturates to 0: no change
      {u"INITIAL_VALUE", u"1.7", 0, false, 1, 1},
      {u"INITIAL_VALUE", u"-2", 0, false, 0, 0},
      {u"INITIAL_VALUE", u"abc", 0, false, 0, 0},
  };
  for (const Row& r : rows) {
    // The key is tested first, as no string may be built from the null pointers of the rows
    // without parameters.
    SCOPED_TRACE(r.key ? Narrow(WString(r.key)) + "=" + Narrow(WString(r.value)) : std::string("none"));
    std::map<WString, WString> params;
    if (r.key) params[WString(r.key)] = WString(r.value);
    RCPtr<LControl> c = Create(params, r.tabStop);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->IsNotFocusable(), r.notFocusable);
    // Exact comparison works here, since 0, 0.75 and 1 have exact binary forms.
    EXPECT_EQ(c->GetNormalizedValue(), r.value01);
    EXPECT_EQ(static_cast<ValueProbe*>(c.Get())->valueChanges, r.valueChanges);
  }
  RCPtr<LControl> flags = Create({{u"WANTS_TAB", u"true "}, {u"USE_PARENT_TOOLTIP", u"True"}});
  EXPECT_TRUE(flags->GetWantsTab());
  EXPECT_TRUE(flags->GetUseParentToolTip());
}

TEST_F(ControlState, ValueModel) {
  RCPtr<LControl> c = Create({});
  RCPtr<Listener> listener(new Listener());
  listener->Listen(c, u"NID_VALUE_CHANGE");

  struct Range {
    double minimum, maximum;
    int32_t mapping;
    ZQ::ZQRESULT result;
  };
  // Mapping 0 is linear and accepts even an empty range. Mapping 1 is logarithmic and needs a
  // minimum above 0, so 0 and -1 are refused. Mapping 2 is not known. The order matters: the last
  // row, 20 to 20000, is the range the value checks below work with.
  const Range ranges[] = {{0, 0, 0, ZQ::ZQ_S_OK},           {0, 100, 1, ZQ::ZQ_E_INVALIDARG},
                          {1, 100, 2, ZQ::ZQ_E_INVALIDARG}, {-1, 100, 1, ZQ::ZQ_E_INVALIDARG},
                          {1, 100, 1, ZQ::ZQ_S_OK},         {20, 20000, 1, ZQ::ZQ_S_OK}};
  for (const Range& r : ranges) EXPECT_EQ(c->SetValueRange(r.minimum, r.maximum, r.mapping), r.result);
  EXPECT_EQ(c->GetNormalizedValue(), 0);  // the range leaves the value

  EXPECT_EQ(c->SetValue(0.5), 0.5);
  EXPECT_EQ(listener->Count(u"NID_VALUE_CHANGE"), 1);
  EXPECT_DOUBLE_EQ(listener->lastValue.normalized, 0.5);
  // The logarithmic midpoint: 20 * (20000 / 20)^0.5 = 20 * sqrt(1000), about 632.5. A linear range
  // would give 10010.
  EXPECT_DOUBLE_EQ(listener->lastValue.mapped, 20 * std::sqrt(1000.0));
  EXPECT_DOUBLE_EQ(c->ValueToNormalized(20 * std::sqrt(1000.0)), 0.5);
  EXPECT_EQ(c->ValueToNormalized(1e9), 1);  // clamped into the range
  EXPECT_EQ(c->SetValue(0.5), 0.5);         // the same: nothing sent
  // Clamped to 1, the second change; the NaN on the next line becomes 0, the third.
  EXPECT_EQ(c->SetValue(1.7), 1.0);
  EXPECT_EQ(c->SetValue(std::nan("")), 0.0);
  EXPECT_EQ(listener->Count(u"NID_VALUE_CHANGE"), 3);

  EXPECT_EQ(c->SetValueRange(10, 0, 0), ZQ::ZQ_S_OK);  // reversed
  // Linear from 10 down to 0: 10 + 0.25 * (0 - 10) = 7.5. The way back is (7.5 - 10) / (0 - 10) =
  // 0.25.
  EXPECT_DOUBLE_EQ(c->NormalizedToValue(0.25), 7.5);
  EXPECT_DOUBLE_EQ(c->ValueToNormalized(7.5), 0.25);
  EXPECT_EQ(c->SetValueRange(5, 5, 0), ZQ::ZQ_S_OK);
  // The range has no width, so the linear formula would divide 0 by 0; the answer is 0 instead of
  // NaN.
  EXPECT_EQ(c->ValueToNormalized(5), 0);
}

TEST_F(ControlState, DisablingAContainerNotifiesEachChangedDescendant) {
  RCPtr<LControl> top(new Probe(nullptr, u"top"));
  top->ApplyDescriptor(Descriptor(u"Probe", u"top"));
  top->SetBounds(ZQ::PointT<double>(0, 0), ZQ::PointT<double>(100, 100));
  RCPtr<LControl> a = Child(top, u"a");
  RCPtr<LControl> b = Child(a, u"b");
  RCPtr<LControl> c = Child(a, u"c");
  EXPECT_EQ(c->SetEnabled(false), ZQ::ZQ_S_OK);
  // ZQ_S_FALSE is a success that says nothing changed.
  EXPECT_EQ(c->SetEnabled(false), ZQ::ZQ_S_FALSE);
  // Brings the conditions up to date, parents first, before anyone listens, so that changes left
  // over from the setup are not counted below.
  for (LControl* x : {top.Get(), a.Get(), b.Get(), c.Get()}) x->UpdateConditions();

  RCPtr<Listener> listener(new Listener());
  // One listener hears all four controls, so each count below is a sum over the tree.
  for (const RCPtr<LControl>& x : {top, a, b, c}) {
    listener->Listen(x, u"NID_ENABLED_CONDITION_CHANGE");
    listener->Listen(x, u"NID_CONDITION_CHANGE");
    listener->Listen(x, u"NID_VISIBLITY_CONDITION_CHANGE");
  }
  EXPECT_EQ(a->SetEnabled(false), ZQ::ZQ_S_OK);
  // a and b changed; c was disabled already; nothing else changed.
  EXPECT_EQ(listener->Count(u"NID_ENABLED_CONDITION_CHANGE"), 2);
  // The general notification accompanies the specific one, for the same two controls.
  EXPECT_EQ(listener->Count(u"NID_CONDITION_CHANGE"), 2);
  EXPECT_EQ(listener->Count(u"NID_VISIBLITY_CONDITION_CHANGE"), 0);
  // The condition bit holds the effective state, with the parents taken into account.
  // IsEnabled(false) asks for the control's own flag, which disabling a leaves alone in b;
  // IsEnabled(true) includes the parents.
  EXPECT_FALSE(b->GetConditions() & LControl::kEnabled);
  EXPECT_TRUE(b->IsEnabled(false));
  EXPECT_FALSE(b->IsEnabled(true));
  const ZQ::LConditionsParam& record = *b->GetConditionsParam();
  // The exclusive or leaves just the bits that differ, so this proves that no other condition
  // changed along with kEnabled.
  EXPECT_EQ(record.oldConditions ^ record.newConditions, static_cast<uint32_t>(LControl::kEnabled));

  // Hiding: the visibility notification, once per control whose bit changed.
  listener->names.clear();
  // Unlike SetEnabled, this answers with the visibility after the call, not with a result code.
  EXPECT_FALSE(a->SetVisible(false));
  // c counts this time: being disabled does not affect its visibility bit.
  EXPECT_EQ(listener->Count(u"NID_VISIBLITY_CONDITION_CHANGE"), 3);  // a, b, c
  EXPECT_FALSE(b->IsVisible(true));
  EXPECT_TRUE(b->IsVisible(false));
  EXPECT_TRUE(a->SetVisible(true));
  // Forced hover is hover.
  listener->Listen(b, u"NID_HOVER_CONDITION_CHANGE");
  // Showing a again has sent notifications of its own, so the list is emptied before hover is
  // counted.
  listener->names.clear();
  b->SetForcedHover(true);
  // Repeating the call changes no bit, so it must send nothing.
  b->SetForcedHover(true);
  EXPECT_EQ(listener->Count(u"NID_HOVER_CONDITION_CHANGE"), 1);
  EXPECT_TRUE(b->GetConditions() & LControl::kHover);
}

TEST_F(ControlState, ReskinningALiveTree) {
  // Children are matched by name. From "one" to "two", "label" and "hidden" swap places and
  // visibility, "label" grows from 30 to 50, "gone" is dropped and "renamed" is new.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">"
      "<Skins><Skin Name=\"one\"><SubControl Class=\"Probe\" Name=\"mainControl\">"
      "<SubControl Class=\"Probe\" Name=\"label\" XSizeAbs=\"30\"/>"
      "<SubControl Class=\"Probe\" Name=\"hidden\" IsVisible=\"False\"/>"
      "<SubControl Class=\"Probe\" Name=\"gone\"/>"
      "</SubControl></Skin>"
      "<Skin Name=\"two\"><SubControl Class=\"Probe\" Name=\"mainControl\">"
      "<SubControl Class=\"Probe\" Name=\"hidden\"/>"
      "<SubControl Class=\"Probe\" Name=\"label\" IsVisible=\"False\" XSizeAbs=\"50\"/>"
      "<SubControl Class=\"Probe\" Name=\"renamed\"/>"
      "</SubControl></Skin></Skins></Application></Kelvra_Skin_Definitions>";
  ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  // Chosen before the top control is made, which is built from the current skin.
  app.factory->SetCurrentSkinIndex(0);
  KrTest::TestOSWindow* window = app.OpenWindow(ZQ::RectT<LONG>(0, 0, 300, 200));
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"mainControl"), ZQ::ZQ_S_OK);
  LControl* top = window->GetRootWindow()->GetTopControl();
  ASSERT_TRUE(top);
  EXPECT_EQ(Order(*top, 0), "labelhiddengone");
  // Held across the re-skin. As the old object cannot be freed meanwhile, finding the same address
  // afterwards proves that the control was reused and not rebuilt.
  RCPtr<LControl> label = top->FindChildControl(u"label");
  RCPtr<LControl> hidden = top->FindChildControl(u"hidden");
  EXPECT_FALSE(hidden->GetLayout()->IsVisible);
  // Enabled state and text are set here on the living control and come from neither skin, so the
  // re-skin must leave them as they are.
  label->SetEnabled(false);
  label->SetText(u"Level", false);

  ASSERT_EQ(app.SetSkin(1), ZQ::ZQ_S_OK);
  EXPECT_EQ(window->GetRootWindow()->GetTopControl(), top);
  // The children the new skin names, in its order; the renamed one is not
  // made by the base control and the dropped one has left.
  EXPECT_EQ(Order(*top, 0), "hiddenlabel");
  EXPECT_EQ(top->FindChildControl(u"label").Get(), label.Get());
  EXPECT_TRUE(hidden->GetLayout()->IsVisible);
  EXPECT_FALSE(label->GetLayout()->IsVisible);
  EXPECT_FALSE(label->IsEnabled(false));
  EXPECT_EQ(label->GetLabel(), u"Level");
  EXPECT_EQ(label->GetRect().width, 50);
  EXPECT_EQ(label->GetDescriptor()->layout->XSizeAbs, 50);
  // The top control fills its window (whose size follows the control's).
  EXPECT_EQ(top->GetRect(), ZQ::RectT<double>(0, 0, window->bounds.width, window->bounds.height));
  // The size now refers to the whole client area of the window, in place of a size given by the
  // skin.
  EXPECT_EQ(top->GetLayout()->xSizeReference, ZQ::kRefClient);
  EXPECT_EQ(top->GetLayout()->YSizeRel, 1.0f);
}

// Moves its window by (5, 7) when a re-skin offers the window's rectangle.
class MovingTop : public Probe {
 public:
  using Probe::Probe;
  // r goes in as the window's rectangle and comes out as the wanted one. ZQ_S_FALSE tells the
  // caller to apply it, ZQ_S_OK to leave the window alone.
  ZQ::ZQRESULT AdjustWindowRect(ZQ::RectT<double>& r) override {
    // Recorded before r is changed, so offered holds what the caller passed in.
    offered.push_back(r);
    if (!move) return ZQ::ZQ_S_OK;
    // The fractions fall on either side of rounding: 100 + 5.5 = 105.5 becomes 106, and 50 + 7.4 =
    // 57.4 becomes 57.
    r.x += 5.5;
    r.y += 7.4;
    return ZQ::ZQ_S_FALSE;
  }
  // While false, the hook just records, so a re-skin can be watched without a move.
  bool move = false;
  std::vector<ZQ::RectT<double>> offered;
};

TEST_F(ControlState, ReskinningATopLevelControlKeepsItsWindow) {
  // "half" takes half of its parent's client width, which shows the width the top control really
  // got: 250 for 500, but 210 for the second skin's 420.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">"
      "<Skins><Skin Name=\"one\"><SubControl Class=\"Moving\" Name=\"mainControl\" XSizeAbs=\"500\" "
      "YSizeAbs=\"300\"><SubControl Class=\"Probe\" Name=\"half\" XSizeToControl=\"Client\" XSizeRel=\"0.5\" "
      "XSizeAbs=\"0\"/></SubControl></Skin>"
      "<Skin Name=\"two\"><SubControl Class=\"Moving\" Name=\"mainControl\" XSizeAbs=\"420\" YSizeAbs=\"460\">"
      "<SubControl Class=\"Probe\" Name=\"half\" XSizeToControl=\"Client\" XSizeRel=\"0.5\" XSizeAbs=\"0\"/>"
      "</SubControl></Skin></Skins></Application></Kelvra_Skin_Definitions>";
  ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  // The class name must be known before SetTopControlByName creates the control from the skin.
  app.factory->RegisterControlClass(u"Moving", [](RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                                                 const RCPtr<ZQ::LControlDescriptor>& d) -> RCPtr<LControl>& {
    return ZQ::CreateControlOf<MovingTop>(out, parent, d);
  });
  app.factory->SetCurrentSkinIndex(0);
  KrTest::TestOSWindow* window = app.OpenWindow(ZQ::RectT<LONG>(100, 50, 500, 300));
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"mainControl"), ZQ::ZQ_S_OK);
  // The cast also checks that the factory made the registered class.
  auto* top = dynamic_cast<MovingTop*>(window->GetRootWindow()->GetTopControl());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->GetRect(), ZQ::RectT<double>(0, 0, 500, 300));
  EXPECT_TRUE(top->offered.empty());  // the first application is no re-skin

  // The second skin's 420 x 460 does not reach the window: it keeps its
  // place and size, the control fills it and the child follows.
  ASSERT_EQ(app.SetSkin(1), ZQ::ZQ_S_OK);
  // The offer is the window's own rectangle with its place on the screen, while the control's
  // rectangle starts at 0, 0.
  EXPECT_EQ(top->offered, (std::vector<ZQ::RectT<double>>{ZQ::RectT<double>(100, 50, 500, 300)}));
  EXPECT_EQ(window->bounds, ZQ::RectT<LONG>(100, 50, 500, 300));
  EXPECT_EQ(top->GetRect(), ZQ::RectT<double>(0, 0, 500, 300));
  EXPECT_EQ(top->FindChildControl(u"half")->GetRect().width, 250);

  // A hook that answers 1 moves the window to its rounded rectangle.
  top->move = true;
  ASSERT_EQ(app.SetSkin(0), ZQ::ZQ_S_OK);
  // Only the place moves; the hook left width and height as they were.
  EXPECT_EQ(window->bounds, ZQ::RectT<LONG>(106, 57, 500, 300));
  EXPECT_EQ(top->GetRect(), ZQ::RectT<double>(0, 0, 500, 300));
}

// Counts its idle ticks.
class TickProbe : public Probe {
 public:
  using Probe::Probe;
  // Reached through NID_IDLE, and only while the control holds an idle request.
  void OnTick() override { ++ticks; }
  int ticks = 0;
};

RCPtr<LControl>& MakeTickProbe(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                               const RCPtr<LControlDescriptor>& d) {
  return ZQ::CreateControlOf<TickProbe>(out, parent, d);
}

TEST_F(ControlState, IdleTicksAndDeferredCloses) {
  app.factory->RegisterControlClass(u"Tick", &MakeTickProbe);
  RCPtr<LControlDescriptor> d = Descriptor(u"Tick", u"top");
  // Passing the parent adds each descriptor to it, so the one CreateControl call below builds the
  // whole tree.
  for (const char16_t* name : {u"a", u"b", u"c"}) Descriptor(u"Tick", name, d.Get());
  RCPtr<LControl> top = app.factory->CreateControl(d, nullptr);
  ASSERT_TRUE(top);
  // These pointers keep a and b alive after they are closed, so that their parent can still be
  // checked.
  RCPtr<LControl> a = top->FindChildControl(u"a");
  RCPtr<LControl> b = top->FindChildControl(u"b");
  // Two requests before the tree has a window register once when it gets one.
  EXPECT_EQ(a->BeginIdleNotifications(), ZQ::ZQ_S_OK);
  EXPECT_EQ(a->BeginIdleNotifications(), ZQ::ZQ_S_OK);
  KrTest::TestOSWindow* window = app.OpenWindow();
  RCPtr<ZQ::LRootWindow> root(window->GetRootWindow());
  EXPECT_EQ(top->SetRootWindow(root), ZQ::ZQ_S_OK);
  EXPECT_EQ(a->SetRootWindow(root), ZQ::ZQ_E_FAIL);  // a child has no window of its own
  const ZQ::NotificationID idle = ZQ::GetNotificationID(u"NID_IDLE");
  ASSERT_TRUE(root->FindClientPool(idle));
  // One client for two requests: requests are counted in the control, and the window sees a single
  // registration.
  EXPECT_EQ(root->FindClientPool(idle)->GetCount(), 1);
  window->GetTestRootWindow()->Idle();
  EXPECT_EQ(static_cast<TickProbe*>(a.Get())->ticks, 1);
  EXPECT_EQ(static_cast<TickProbe*>(b.Get())->ticks, 0);
  EXPECT_EQ(a->EndIdleNotifications(), ZQ::ZQ_S_OK);
  window->GetTestRootWindow()->Idle();
  EXPECT_EQ(static_cast<TickProbe*>(a.Get())->ticks, 2);  // one request is still held
  EXPECT_EQ(a->EndIdleNotifications(), ZQ::ZQ_S_OK);
  window->GetTestRootWindow()->Idle();
  EXPECT_EQ(static_cast<TickProbe*>(a.Get())->ticks, 2);
  // Releasing the last request takes the control out of the pool.
  EXPECT_EQ(root->FindClientPool(idle)->GetCount(), 0);

  // Two children removed before one tick: hidden at once, closed together.
  EXPECT_EQ(top->RemoveChildControl(a), ZQ::ZQ_S_OK);
  EXPECT_EQ(top->RemoveChildControl(b), ZQ::ZQ_S_OK);
  // Not a child of top, so it is refused; the temporary control dies at the end of this statement.
  EXPECT_EQ(top->RemoveChildControl(RCPtr<LControl>(new Probe(nullptr, u"stranger"))), ZQ::ZQ_E_INVALIDARG);
  EXPECT_FALSE(a->GetLayout()->IsVisible);
  // Still in the list until the tick, though already hidden.
  EXPECT_EQ(Order(*top, 0), "abc");
  // The pending closes share one idle request of top, which is given back once the tick has closed
  // them.
  EXPECT_EQ(top->GetIdleRequests(), 1);
  window->GetTestRootWindow()->Idle();
  EXPECT_EQ(Order(*top, 0), "c");
  EXPECT_EQ(a->GetParent(), nullptr);
  EXPECT_EQ(top->GetIdleRequests(), 0);
  EXPECT_EQ(root->FindClientPool(idle)->GetCount(), 0);

  // A pending close frees the name for a new child at once.
  EXPECT_EQ(top->RemoveChildControl(top->FindChildControl(u"c")), ZQ::ZQ_S_OK);
  RCPtr<LControl> again(new Probe(top, u"c"));
  EXPECT_EQ(again->GetParent(), top.Get());
  // One "c" and not two: the old one has left the list without waiting for a tick.
  EXPECT_EQ(Order(*top, 0), "c");
  // The tree was put on the window directly, so the test takes it off again itself.
  EXPECT_EQ(top->SetRootWindow(nullptr), ZQ::ZQ_S_OK);
}

TEST_F(ControlState, FontsFollowTheParent) {
  // An empty face, a size of 0 and a style of -1 mean "not given" and are taken from the parent if
  // inherits is set. With relative, size is a factor on the parent's size.
  auto skinned = [](LControlDescriptor* parent, const char16_t* name, const char16_t* face, float size, int32_t style,
                    bool inherits, bool relative) {
    RCPtr<LControlDescriptor> d = Descriptor(u"Probe", name, parent);
    RCPtr<ZQ::LSkinDescriptor> skin(new ZQ::LSkinDescriptor(u"s"));
    skin->fontName = face;
    skin->fontSize = size;
    skin->fontStyle = style;
    skin->FontInheritsFromParent = inherits;
    skin->FontSizeIsRelative = relative;
    d->SetSkinDescriptor(skin);
    return d;
  };
  RCPtr<LControlDescriptor> root = skinned(nullptr, u"root", u"Arial", 10, 0, false, false);
  skinned(root.Get(), u"same", u"", 0, -1, true, false);
  skinned(root.Get(), u"larger", u"", 1.5f, -1, true, true);
  skinned(root.Get(), u"bold", u"", 0, ZQ::LFont::kBold, true, false);
  skinned(root.Get(), u"own", u"", 0, -1, false, false);  // the application's default font
  RCPtr<LControl> top = app.factory->CreateControl(root, nullptr);
  ASSERT_TRUE(top && top->GetFont());
  EXPECT_EQ(top->GetFont()->GetFaceName(), u"Arial");
  EXPECT_EQ(top->GetFont()->GetSize(), 10.0f);
  // The parent's font object itself is shared.
  EXPECT_EQ(top->FindChildControl(u"same")->GetFont().Get(), top->GetFont().Get());
  const RCPtr<ZQ::LFont>& larger = top->FindChildControl(u"larger")->GetFont();
  EXPECT_EQ(larger->GetFaceName(), u"Arial");
  // 10 * 1.5.
  EXPECT_EQ(larger->GetSize(), 15.0f);
  EXPECT_EQ(top->FindChildControl(u"bold")->GetFont()->GetStyle(), ZQ::LFont::kBold);
  // Only the style was given, so the size is still the parent's.
  EXPECT_EQ(top->FindChildControl(u"bold")->GetFont()->GetSize(), 10.0f);
  WString face;
  double points = 0;
  int32_t style = 0;
  // Tests for success in general, as ZQ_S_FALSE would be one too.
  ASSERT_GE(app.GetDefaultFont(face, points, style), 0);
  EXPECT_EQ(top->FindChildControl(u"own")->GetFont()->GetFaceName(), face);

  // A new parent font reaches the inheriting children, relative sizes too.
  EXPECT_EQ(top->SetFont(ZQ::LFont::GetFont(u"Courier", 20, 0)), ZQ::ZQ_S_OK);
  EXPECT_EQ(top->SetFont(ZQ::LFont::GetFont(u"Courier", 20, 0)), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(top->FindChildControl(u"same")->GetFont().Get(), top->GetFont().Get());
  // The factor is kept, not the earlier result: 20 * 1.5 = 30.
  EXPECT_EQ(top->FindChildControl(u"larger")->GetFont()->GetSize(), 30.0f);
  EXPECT_EQ(top->FindChildControl(u"larger")->GetFont()->GetFaceName(), u"Courier");
  // This child does not inherit, so the parent's new font passes it by.
  EXPECT_EQ(top->FindChildControl(u"own")->GetFont()->GetFaceName(), face);
  EXPECT_EQ(top->SetFont(nullptr), ZQ::ZQ_E_INVALIDARG);
}

}  // namespace
