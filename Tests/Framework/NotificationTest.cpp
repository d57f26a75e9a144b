// Names, notifications and their pool, registrations, synchronous sends and
// handler tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Notification/Notification.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationHandler.h"
#include "ObjectBase/Exception.h"
#include "ObjectBase/StringT.h"

using namespace ZQ;

namespace {

using Log = std::vector<std::string>;

// A payload that reports its end.
class Payload : public LRefCountedObject {
 public:
  // The flag must outlive the payload, because the destructor writes through the pointer; null
  // means that nobody is watching.
  explicit Payload(bool* gone) : gone(gone) {}
  ~Payload() override {
    if (gone) *gone = true;
  }
  bool* gone;
};

// A client that logs its tag and runs an optional action on each receipt.
class Recorder : public LNotificationClient {
 public:
  using Action = std::function<void(Recorder&, const RCPtr<LNotificationDistributor>&)>;
  // The recorders of a test share one log, so the order of the tags is the order of delivery. The
  // log is used without a null check and has to outlive the deliveries.
  Recorder(std::string tag, Log* log, bool* gone = nullptr) : tag(std::move(tag)), log(log), gone(gone) {}
  ~Recorder() override {
    if (gone) *gone = true;
  }
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>&) override {
    // The tag is logged before the action, so a client that unregisters itself still appears in
    // the pass in which it did so. The notification is not kept, which leaves its lifetime to the
    // sender.
    log->push_back(tag);
    if (action) action(*this, sender);
  }
  std::string tag;
  Log* log;
  bool* gone;
  Action action;
};

// A distributor that, like root windows and controls, lets its clients go
// when its own last outside holder goes.
class OwningDistributor : public LNotificationDistributor {
 public:
  // The destructor writes to `gone` without a check, so null is not allowed here, unlike in
  // Payload and Recorder.
  explicit OwningDistributor(bool* gone) : gone(gone) {}
  ~OwningDistributor() override { *gone = true; }
  ZQRESULT OnLastReference() override {
    // A registration holds the distributor. Unless the clients are let go here, the object would
    // last as long as they stay registered, as the plain distributor does in the lifetime tests.
    UnregisterAllClients();
    return LRefCountedObject::OnLastReference();
  }
  bool* gone;
};

RCPtr<LNotificationDistributor> NewDistributor() { return RCPtr<LNotificationDistributor>(new LNotificationDistributor()); }

// There is no separator, so the expected strings are readable because the tags are one character
// each: "3", "2" and "1" give "321".
std::string Joined(const Log& log) {
  std::string s;
  for (const std::string& t : log) s += t;
  return s;
}

constexpr const wchar* kValue = u"NID_VALUE_CHANGE";

}  // namespace

TEST(NotificationNames, InterningGivesOneIdPerNameCaseSensitively) {
  // An id is a pointer to the stored text of the name, so two names are equal exactly when their
  // ids have the same address.
  const NotificationID id = GetNotificationID(u"NID_VALUE_CHANGE");
  ASSERT_NE(id, nullptr);
  const WString copy(u"NID_VALUE_CHANGE");
  // The text sits in another buffer, so the match must come from comparing characters and not
  // pointers.
  EXPECT_EQ(GetNotificationID(copy.GetString()), id);  // other characters, same text
  EXPECT_EQ(GetNotificationID(id), id);                // the id itself
  const NotificationID lower = GetNotificationID(u"nid_value_change");
  EXPECT_NE(lower, id);
  EXPECT_EQ(std::u16string(lower), u"nid_value_change");
  // Null and empty names have no id. Null is the answer for both.
  EXPECT_EQ(GetNotificationID(nullptr), nullptr);
  EXPECT_EQ(GetNotificationID(u""), nullptr);
  EXPECT_EQ(LNotification::GetNotificationID(u"NID_VALUE_CHANGE"), id);
}

TEST(NotificationNames, IdsStayValidWhileTheTableGrows) {
  const NotificationID first = GetNotificationID(u"NID_GROWTH_FIRST");
  // Taken after the first name is interned, so the 1000 names of the loop make up the whole
  // difference. That holds as long as nothing interned one of them earlier in the same run.
  const int before = LNotification::GetNameCount();
  for (int i = 0; i < 1000; ++i) {
    const WString name = WString(u"NID_GROWTH_") + WString(u"%d", i);
    GetNotificationID(name.GetString());
  }
  EXPECT_EQ(LNotification::GetNameCount(), before + 1000);
  // Reading through the old pointer after 1000 insertions shows that growing the table did not
  // move the stored characters.
  EXPECT_EQ(std::u16string(first), u"NID_GROWTH_FIRST");
  EXPECT_EQ(GetNotificationID(u"NID_GROWTH_FIRST"), first);
  // One text is built at run time and the other is a literal; both have to find the entry that the
  // loop made for i = 17.
  EXPECT_EQ(GetNotificationID(WString(u"NID_GROWTH_17").GetString()), GetNotificationID(u"NID_GROWTH_17"));
}

class NotificationPool : public ::testing::Test {
 protected:
  void SetUp() override { LNotification::SetPoolingEnabled(true); }
  // The switch is static, so it is put back for the tests that follow; going off also empties the
  // pool.
  void TearDown() override { LNotification::SetPoolingEnabled(false); }
};

TEST_F(NotificationPool, EmptyNameGivesNullAndTakesNothing) {
  // The returned pointer is a temporary that ends with the statement, and that recycles the
  // notification.
  LNotification::Create(u"NID_POOL_SEED");  // released at once: one pooled
  const int pooled = LNotification::GetPoolCount();
  ASSERT_GE(pooled, 1);
  EXPECT_TRUE(LNotification::Create(u"").IsNull());
  EXPECT_TRUE(LNotification::Create(nullptr).IsNull());
  // The same count as before shows that a refused name took nothing out of the pool.
  EXPECT_EQ(LNotification::GetPoolCount(), pooled);
  // The answer for an empty name must not depend on whether notifications are pooled.
  LNotification::SetPoolingEnabled(false);
  EXPECT_TRUE(LNotification::Create(u"").IsNull());
}

TEST_F(NotificationPool, RecyclingReleasesThePayloadAndReuseSetsNameAndPayload) {
  bool firstGone = false;
  LNotification* address = nullptr;
  {
    RCPtr<LNotification> n = LNotification::Create(u"NID_FIRST", RCPtr<LRefCountedObject>(new Payload(&firstGone)));
    // Kept as a bare address for comparison; an RCPtr would hold the notification back from
    // recycling.
    address = n.Get();
    EXPECT_EQ(n->GetNameID(), GetNotificationID(u"NID_FIRST"));
  }
  EXPECT_TRUE(firstGone);  // released at recycling, not kept in the pool
  // Declared before the payload and its holders and so destroyed after them, as the payload's
  // destructor writes to it.
  bool secondGone = false;
  RCPtr<LRefCountedObject> payload(new Payload(&secondGone));
  RCPtr<LNotification> again = LNotification::Create(u"NID_SECOND", payload);
  EXPECT_EQ(again.Get(), address);  // the most recently recycled
  EXPECT_EQ(again->GetNameID(), GetNotificationID(u"NID_SECOND"));
  EXPECT_EQ(again->GetParam().Get(), payload.Get());
  EXPECT_FALSE(again->IsQueued());
  // The previous notification is still held, so this must be a different one. It has to come
  // without a payload, since none was passed.
  RCPtr<LNotification> bare = LNotification::Create(u"NID_THIRD");
  EXPECT_TRUE(bare->GetParam().IsNull());
}

TEST_F(NotificationPool, SwitchingOffEmptiesThePool) {
  // Each temporary is recycled before the next one is created, so the three calls can share a
  // single notification. That is why the check asks for more than 0 and not for 3.
  for (int i = 0; i < 3; ++i) LNotification::Create(u"NID_FILL");
  EXPECT_GT(LNotification::GetPoolCount(), 0);
  LNotification::SetPoolingEnabled(false);
  EXPECT_EQ(LNotification::GetPoolCount(), 0);
  LNotification::Create(u"NID_FILL");  // destroyed, not pooled
  EXPECT_EQ(LNotification::GetPoolCount(), 0);
}

TEST(NotificationRegistration, ResultsAndFlags) {
  Log log;
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> a(new Recorder("a", &log));
  // The client's Register answers with the name's id, or null when it fails; the distributor's own
  // Register answers with a result code.
  EXPECT_EQ(a->Register(nullptr, kValue), nullptr);
  EXPECT_EQ(a->Register(d, u""), nullptr);
  EXPECT_EQ(d->Register(nullptr, kValue, 0), ZQ_E_INVALIDARG);
  // An empty name gives ZQ_S_FALSE here, while Unregister further down answers it with
  // ZQ_E_INVALIDARG.
  EXPECT_EQ(d->Register(RCPtr<LNotificationClient>(a.Get()), u"", 0), ZQ_S_FALSE);

  EXPECT_EQ(a->Register(d, kValue, 0), GetNotificationID(kValue));
  EXPECT_EQ(d->Register(RCPtr<LNotificationClient>(a.Get()), kValue, 0), ZQ_S_FALSE);  // same flags
  EXPECT_EQ(d->FindClientPool(GetNotificationID(kValue))->GetCount(), 1);
  // The same client and name with other flags change the existing registration, so the count stays
  // at 1.
  EXPECT_EQ(a->Register(d, kValue, 6), GetNotificationID(kValue));  // other flags replace
  // Starts at -1 so that a call which writes nothing can't pass for one that wrote the flags.
  int flags = -1;
  EXPECT_EQ(d->GetFlags(kValue, a.Get(), &flags), ZQ_S_OK);
  EXPECT_EQ(flags, 6);
  EXPECT_EQ(d->FindClientPool(GetNotificationID(kValue))->GetFlagsUnion(), 6);
  a->Register(d, kValue, 2);
  // The union was 6, and 6 | 2 would still be 6. The answer 2 shows that it is built again from
  // the flags now in force.
  EXPECT_EQ(d->FindClientPool(GetNotificationID(kValue))->GetFlagsUnion(), 2);  // recomputed, not OR-ed
  EXPECT_EQ(a->GetRegistrationCount(), 1);
  EXPECT_EQ(d->GetRegistrationCount(), 1);
  EXPECT_EQ(d->GetFlags(u"NID_OTHER", a.Get(), &flags), ZQ_E_FAIL);

  // Sending a name nobody registered creates no pool.
  const int pools = d->GetPoolCount();
  // Having nobody to deliver to is no error. The pool count is compared because a lookup that
  // created pools would grow the table with each unknown name sent.
  EXPECT_EQ(d->SendNotification(LNotification::Create(u"NID_NOBODY")), ZQ_S_FALSE);
  EXPECT_EQ(d->GetPoolCount(), pools);
  EXPECT_EQ(d->SendNotification(nullptr), ZQ_E_INVALIDARG);

  EXPECT_EQ(a->Unregister(d.Get(), nullptr), ZQ_E_INVALIDARG);
  EXPECT_EQ(a->Unregister(nullptr, kValue), ZQ_E_INVALIDARG);
  EXPECT_EQ(d->Unregister(nullptr, kValue), ZQ_E_INVALIDARG);
  EXPECT_EQ(d->Unregister(a.Get(), u""), ZQ_E_INVALIDARG);
  // Nothing to remove is answered with ZQ_S_FALSE, for a name that was never registered as for a
  // second removal. ZQ_E_INVALIDARG is the answer to null and empty arguments.
  EXPECT_EQ(a->Unregister(d.Get(), u"NID_OTHER"), ZQ_S_FALSE);
  EXPECT_EQ(a->Unregister(d.Get(), kValue), ZQ_S_OK);
  EXPECT_EQ(a->Unregister(d.Get(), kValue), ZQ_S_FALSE);
  EXPECT_EQ(a->GetRegistrationCount(), 0);
  EXPECT_EQ(a->GetDistributorCount(), 0);
  // A registration counts as internal references on both objects. Both must be back at 0, with the
  // test's own reference left over, or a later teardown would misjudge who still holds them.
  EXPECT_EQ(a->GetInternalRefs(), 0);
  EXPECT_EQ(d->GetInternalRefs(), 0);
  EXPECT_EQ(d->GetRefCount(), 1);
  // The emptied pool stays; a send to it finds nobody.
  EXPECT_EQ(d->SendNotification(LNotification::Create(kValue)), ZQ_S_FALSE);
  EXPECT_TRUE(log.empty());
}

TEST(NotificationRegistration, UnregisterAllAndUnregisterClient) {
  Log log;
  RCPtr<LNotificationDistributor> d1 = NewDistributor();
  RCPtr<LNotificationDistributor> d2 = NewDistributor();
  RCPtr<Recorder> a(new Recorder("a", &log));
  a->Register(d1, u"NID_ONE");
  a->Register(d1, u"NID_TWO");
  a->Register(d2, u"NID_ONE");
  EXPECT_EQ(a->GetRegistrationCount(), 3);
  EXPECT_EQ(a->GetDistributorCount(), 2);
  // Two registrations at the first distributor and one at the second make 3: the references are
  // counted per registration, not per distributor.
  EXPECT_EQ(a->GetInternalRefs(), 3);
  // The answer is the number of registrations removed, so the second call gives 0.
  EXPECT_EQ(a->UnregisterAll(), 3);
  EXPECT_EQ(a->GetInternalRefs(), 0);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(d1->GetRefCount(), 1);
  EXPECT_EQ(d2->GetRefCount(), 1);
  EXPECT_EQ(a->UnregisterAll(), 0);
  EXPECT_EQ(d1->UnregisterClient(nullptr), ZQ_E_INVALIDARG);
}

// Clients 0..3 registered in order hear a send as 3, 2, 1, 0. Client 2 acts
// during the first send; the second send shows what stayed registered.
TEST(NotificationSend, ChangesDuringReceive) {
  // `first` is the log expected from the send in which client 2 acts, `second` that of the send
  // after it. `act` gets the client list, client 2 itself and the distributor.
  struct Case {
    const char* what;
    std::function<void(std::vector<RCPtr<Recorder>>&, Recorder&, const RCPtr<LNotificationDistributor>&)> act;
    const char* first;
    const char* second;
  };
  // A pass runs from the newest registration down. Removing a client below client 2 shortens the
  // running pass; removing 2 or 3, which have been called already, or adding one on top shows in
  // the second send alone.
  const Case cases[] = {
      {"none", [](auto&, Recorder&, auto&) {}, "3210", "3210"},
      {"itself", [](auto&, Recorder& self, auto& d) { self.Unregister(d.Get(), kValue); }, "3210", "310"},
      {"a lower one", [](auto& c, Recorder&, auto& d) { c[0]->Unregister(d.Get(), kValue); }, "321", "321"},
      {"two lower ones", [](auto& c, Recorder&, auto& d) {
         // Both clients still to come are removed, so the pass has to end after client 2.
         c[1]->Unregister(d.Get(), kValue);
         c[0]->Unregister(d.Get(), kValue);
       }, "32", "32"},
      {"itself and a lower one", [](auto& c, Recorder& self, auto& d) {
         // The running client and the next one go together, yet the pass must still find client 0:
         // "320" now and "30" afterwards.
         self.Unregister(d.Get(), kValue);
         c[1]->Unregister(d.Get(), kValue);
       }, "320", "30"},
      {"a higher one", [](auto& c, Recorder&, auto& d) { c[3]->Unregister(d.Get(), kValue); }, "3210", "210"},
      {"every client", [](auto& c, Recorder&, auto& d) {
         // The list is emptied in the middle of a pass. Client 3 was called before that, so the
         // log still reads "32".
         for (auto& r : c) r->Unregister(d.Get(), kValue);
       }, "32", ""},
      {"registers a new one", [](auto& c, Recorder&, auto& d) {
         if (c.size() == 4) {
           c.push_back(RCPtr<Recorder>(new Recorder("4", c[0]->log)));
           // The new client lands above the position of the running pass, which only moves down,
           // so it is first heard in the second send.
           c[4]->Register(d, kValue);
         }
       }, "3210", "43210"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Log log;
    RCPtr<LNotificationDistributor> d = NewDistributor();
    std::vector<RCPtr<Recorder>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(RCPtr<Recorder>(new Recorder(std::to_string(i), &log)));
      clients.back()->Register(d, kValue);
    }
    bool acted = false;
    clients[2]->action = [&](Recorder& self, const RCPtr<LNotificationDistributor>& sender) {
      // Client 2 acts once. The second send has to show the result of the change, not a repeat of
      // it.
      if (acted) return;
      acted = true;
      test.act(clients, self, sender);
    };
    d->SendNotification(LNotification::Create(kValue));
    EXPECT_EQ(Joined(log), test.first);
    log.clear();
    d->SendNotification(LNotification::Create(kValue));
    EXPECT_EQ(Joined(log), test.second);
    // Registrations hold references, so after this the distributor must be back to its single
    // holder. A record left behind by a change in mid-pass would show in the two checks that
    // follow.
    for (auto& c : clients) c->UnregisterAll();
    EXPECT_EQ(d->GetRegistrationCount(), 0);
    EXPECT_EQ(d->GetRefCount(), 1);
  }
}

// A send of the same name from inside a Receive runs its own pass; the outer
// pass goes on from where it was.
TEST(NotificationSend, NestedSendLeavesTheOuterPassAlone) {
  Log log;
  RCPtr<LNotificationDistributor> d = NewDistributor();
  std::vector<RCPtr<Recorder>> c;
  for (int i = 0; i < 4; ++i) {
    c.push_back(RCPtr<Recorder>(new Recorder(std::to_string(i), &log)));
    c.back()->Register(d, kValue);
  }
  int depth = 0;
  c[2]->action = [&](Recorder&, const RCPtr<LNotificationDistributor>& sender) {
    // Client 2 is called in the inner pass too and returns there at depth 1; without this the
    // sends would nest without end.
    if (depth++ > 0) return;
    log.push_back("[");
    sender->SendNotification(LNotification::Create(kValue));
    log.push_back("]");
  };
  // During the inner pass, client 1 removes client 0, which the outer pass
  // then no longer calls either.
  bool removed = false;
  c[1]->action = [&](Recorder&, const RCPtr<LNotificationDistributor>& sender) {
    // Client 1 is first reached by the inner pass, as the outer one is still waiting inside client
    // 2.
    if (!removed) c[0]->Unregister(sender.Get(), kValue);
    removed = true;
  };
  d->SendNotification(LNotification::Create(kValue));
  // The outer pass calls 3 and 2, the inner one 3, 2 and 1, and 1 removes 0. The outer pass then
  // goes on with 1 and finds no client 0.
  EXPECT_EQ(Joined(log), "32[321]1");
  for (auto& r : c) r->UnregisterAll();
}

TEST(NotificationSend, DispatchToDeliversToOneRecord) {
  Log log;
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> a(new Recorder("a", &log));
  RCPtr<Recorder> b(new Recorder("b", &log));
  a->Register(d, kValue);
  b->Register(d, kValue, LNotificationDistributor::kLatestPostedOnly);
  // Records are numbered from 0 in the order of registration, so the two clients have 0 and 1, and
  // 2 is already out of range.
  auto pool = d->FindClientPool(GetNotificationID(kValue));
  RCPtr<LNotification> n = LNotification::Create(kValue);
  EXPECT_EQ(pool->DispatchTo(d, 0, n), ZQ_S_OK);
  EXPECT_EQ(pool->DispatchTo(d, 1, n), ZQ_S_FALSE);  // takes posted notifications only
  EXPECT_EQ(pool->DispatchTo(d, 2, n), ZQ_E_INVALIDARG);
  EXPECT_EQ(pool->DispatchTo(d, -1, n), ZQ_E_INVALIDARG);
  EXPECT_EQ(pool->DispatchTo(d, 0, nullptr), ZQ_E_INVALIDARG);
  EXPECT_EQ(Joined(log), "a");
  // A synchronous send skips the latest-only registration too.
  log.clear();
  d->SendNotification(n);
  EXPECT_EQ(Joined(log), "a");
  a->UnregisterAll();
  b->UnregisterAll();
}

TEST(NotificationLifetime, RegistrationsAloneKeepNeitherSide) {
  Log log;
  bool clientGone = false;
  bool distributorGone = false;
  // The count is kept for the whole program, so the test compares with the value it found.
  const int live = LNotificationDistributor::GetLiveDistributorCount();
  RCPtr<LNotificationDistributor> d(new OwningDistributor(&distributorGone));
  {
    RCPtr<Recorder> a(new Recorder("a", &log, &clientGone));
    a->Register(d, u"NID_ONE");
    a->Register(d, u"NID_TWO");
    // Two registrations at the same distributor add 1, not 2.
    EXPECT_EQ(LNotificationDistributor::GetLiveDistributorCount(), live + 1);
  }
  // The brace dropped the last outside holder of the client. Its two registrations still referred
  // to it, but they are removed and do not keep it alive.
  EXPECT_TRUE(clientGone);
  EXPECT_EQ(d->GetRegistrationCount(), 0);
  EXPECT_EQ(d->GetRefCount(), 1);
  // The distributor still exists here, yet it is no longer counted: the number covers distributors
  // that have registrations.
  EXPECT_EQ(LNotificationDistributor::GetLiveDistributorCount(), live);

  // The other way round: the distributor's holder goes first.
  clientGone = false;
  RCPtr<Recorder> b(new Recorder("b", &log, &clientGone));
  b->Register(d, u"NID_ONE");
  b->Register(d, u"NID_TWO");
  // Drops the last outside holder, so OnLastReference lets the clients go and the distributor is
  // destroyed. The client has a holder of its own and stays, with its registrations cleared.
  d = nullptr;
  EXPECT_TRUE(distributorGone);
  EXPECT_FALSE(clientGone);
  EXPECT_EQ(b->GetRegistrationCount(), 0);
  EXPECT_EQ(b->GetDistributorCount(), 0);
  EXPECT_EQ(b->GetRefCount(), 1);
  EXPECT_EQ(LNotificationDistributor::GetLiveDistributorCount(), live);
}

TEST(NotificationLifetime, PlainDistributorLastsUntilItsClientsGo) {
  Log log;
  bool clientGone = false;
  RCPtr<Recorder> a(new Recorder("a", &log, &clientGone));
  {
    // This type does not unregister its clients when its holder goes, so the brace leaves it alive
    // through the registration.
    RCPtr<LNotificationDistributor> d = NewDistributor();
    a->Register(d, kValue);
  }
  EXPECT_EQ(a->GetRegistrationCount(), 1);  // the distributor lives on the registration
  // Ends the client although the distributor still lists it; a registration held as an ordinary
  // reference would leave the two keeping each other alive.
  a = nullptr;
  EXPECT_TRUE(clientGone);
}

// ---- handler tables ----

namespace {

// Receive hands over to the table, which picks a member by sender and name. The three members log
// different words and return 1, 2 and 3, so a test can tell which of them ran.
class Panel : public LNotificationClient {
 public:
  Panel() : handlers(LNotificationHandler<Panel>::Create(this)) {}
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) override {
    last = handlers->Dispatch(sender, n);
  }
  int OnValue(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    log.push_back("value");
    return 1;
  }
  int OnOther(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    log.push_back("other");
    return 2;
  }
  int OnDirect(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    log.push_back("direct");
    return 3;
  }
  RCPtr<LNotificationHandler<Panel>> handlers;
  Log log;
  // No member returns -1, and a dispatch that finds no entry gives 0, so this value means that
  // Receive has not run yet.
  int last = -1;
};

}  // namespace

TEST(NotificationHandler, RoutesBySourceAndName) {
  RCPtr<Panel> panel(new Panel());
  RCPtr<LNotificationDistributor> slider = NewDistributor();
  RCPtr<LNotificationDistributor> button = NewDistributor();
  auto& h = panel->handlers;
  // A null source and an empty name are refused with different codes, and neither leaves an entry:
  // the count further down is 2.
  EXPECT_EQ(h->AddHandler(&Panel::OnValue, nullptr, kValue), ZQ_E_INVALIDARG);
  EXPECT_EQ(h->AddHandler(&Panel::OnValue, slider, u""), ZQ_E_FAIL);
  EXPECT_EQ(h->AddHandler(&Panel::OnValue, slider, kValue), ZQ_S_OK);
  // The pair of slider and name exists already, so this adds no entry: OnValue goes on handling it
  // and the flags change from the default to 4.
  EXPECT_EQ(h->AddHandler(&Panel::OnOther, slider, kValue, 4), ZQ_S_OK);  // first member stays, flags change
  // The same name from another source is an entry of its own, with its own member.
  EXPECT_EQ(h->AddHandler(&Panel::OnOther, button, kValue), ZQ_S_OK);
  EXPECT_EQ(h->GetCount(), 2);

  slider->SendNotification(LNotification::Create(kValue));
  button->SendNotification(LNotification::Create(kValue));
  EXPECT_EQ(panel->log, (Log{"value", "other"}));
  // The button sent last, and OnOther returned 2.
  EXPECT_EQ(panel->last, 2);

  LNotificationHandler<Panel>::Member member = nullptr;
  int flags = -1;
  EXPECT_EQ(h->GetHandlerInfo(slider.Get(), kValue, &member, &flags), ZQ_S_OK);
  EXPECT_EQ(member, &Panel::OnValue);
  EXPECT_EQ(flags, 4);
  EXPECT_EQ(h->GetHandlerInfo(slider.Get(), u"NID_OTHER", &member, &flags), ZQ_E_FAIL);

  // An unknown (source, name) dispatches nothing and answers 0.
  EXPECT_EQ(h->Dispatch(slider, LNotification::Create(u"NID_UNKNOWN")), 0);

  // Removing the entry leaves the registration: the owner still receives,
  // but nothing handles it.
  EXPECT_TRUE(h->RemoveHandler(slider.Get(), kValue));
  EXPECT_FALSE(h->RemoveHandler(slider.Get(), kValue));
  panel->log.clear();
  slider->SendNotification(LNotification::Create(kValue));
  EXPECT_TRUE(panel->log.empty());
  // The 0 has replaced the earlier 2, so Receive did run and found no entry.
  EXPECT_EQ(panel->last, 0);
  // Needed even after RemoveHandler, which left the registration at the slider in place.
  panel->UnregisterAll();
}

TEST(NotificationHandler, InsertedEntryAnswersDirectDelivery) {
  RCPtr<Panel> panel(new Panel());
  RCPtr<LNotificationDistributor> source = NewDistributor();
  RCPtr<LNotificationDistributor> other = NewDistributor();
  auto& h = panel->handlers;
  // An entry with a null source answers for senders that have none of their own. It serves direct
  // calls of Receive.
  EXPECT_EQ(h->InsertHandler(&Panel::OnDirect, nullptr, u"NID_COMMAND"), ZQ_S_OK);
  EXPECT_EQ(h->InsertHandler(&Panel::OnDirect, nullptr, u""), ZQ_E_INVALIDARG);
  EXPECT_EQ(panel->GetRegistrationCount(), 0);  // registers nowhere
  EXPECT_TRUE(h->HasHandler(nullptr, u"NID_COMMAND"));
  h->AddHandler(&Panel::OnValue, source, u"NID_COMMAND");
  panel->Receive(other, LNotification::Create(u"NID_COMMAND"));   // no entry of its own
  panel->Receive(source, LNotification::Create(u"NID_COMMAND"));  // its own entry first
  EXPECT_EQ(panel->log, (Log{"direct", "value"}));
  // A table without an owner has nobody to register and no object to call a member on, so both
  // ways of adding fail.
  auto orphan = LNotificationHandler<Panel>::Create(nullptr);
  EXPECT_EQ(orphan->InsertHandler(&Panel::OnDirect, nullptr, u"NID_COMMAND"), ZQ_E_FAIL);
  EXPECT_EQ(orphan->AddHandler(&Panel::OnDirect, source, u"NID_COMMAND"), ZQ_E_FAIL);
  panel->UnregisterAll();
}

TEST(NotificationHandler, DisablerSuspendsOneEntryForItsScope) {
  RCPtr<Panel> panel(new Panel());
  RCPtr<LNotificationDistributor> bar = NewDistributor();
  // The flags are given so that the test can see them again after the entry was taken out and put
  // back.
  panel->handlers->AddHandler(&Panel::OnValue, bar, kValue, 8);
  panel->handlers->AddHandler(&Panel::OnOther, bar, u"NID_OTHER");
  {
    // Takes the entry out of the table until the end of the scope. NID_OTHER comes from the same
    // source and is not affected.
    CAutoNotificationDisabler<Panel> off(panel->handlers, bar, kValue);
    EXPECT_FALSE(panel->handlers->HasHandler(bar.Get(), kValue));
    bar->SendNotification(LNotification::Create(kValue));
    bar->SendNotification(LNotification::Create(u"NID_OTHER"));
    EXPECT_EQ(panel->log, (Log{"other"}));
  }
  bar->SendNotification(LNotification::Create(kValue));
  // One "value", from the send after the scope. The one sent while the entry was disabled was not
  // kept for later.
  EXPECT_EQ(panel->log, (Log{"other", "value"}));
  int flags = 0;
  EXPECT_EQ(bar->GetFlags(kValue, panel.Get(), &flags), ZQ_S_OK);
  EXPECT_EQ(flags, 8);

  try {
    // Disabling an entry that does not exist throws from the constructor, so no destructor runs
    // and there is nothing to put back.
    CAutoNotificationDisabler<Panel> missing(panel->handlers, bar, u"NID_MISSING");
    // FAIL leaves the test at once, so the checks after the try block are skipped in that case.
    FAIL() << "no exception";
  } catch (const Exception<FailedResultException>& e) {
    const std::string what = e.what();
    // The message is searched for its parts, which leaves the rest of its wording open.
    EXPECT_NE(what.find("Line 247"), std::string::npos) << what;
    EXPECT_NE(what.find("Notification\\NotificationHandler"), std::string::npos) << what;
    EXPECT_NE(what.find("CAutoNotificationDisabler"), std::string::npos) << what;
  }
  // An exception leaving the scope puts the entry back without a second one.
  EXPECT_THROW(
      {
        CAutoNotificationDisabler<Panel> off(panel->handlers, bar, kValue);
        throw std::runtime_error("scope");
      },
      std::runtime_error);
  // Unwinding runs the disabler's destructor, so the entry comes back on this path as it does at a
  // normal end of scope.
  EXPECT_TRUE(panel->handlers->HasHandler(bar.Get(), kValue));
  panel->UnregisterAll();
}
