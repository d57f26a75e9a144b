// Lifetimes of reference-counted objects: holders, self-references broken by
// OnLastReference, copy on share, and two threads dropping the last outside
// holders at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "ObjectBase/Holder.h"
#include "ObjectBase/Pair.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/TaggableObject.h"
#include "ObjectBase/Wrapper.h"

namespace TextForms {
// Lives in a named namespace because ToString() prints the qualified class name, and the text test
// expects "class TextForms::Plain".
struct Plain : ZQ::LRefCountedObject {};
}  // namespace TextForms

namespace {

using namespace ZQ;

// Counts constructions, destructions and OnLastReference calls.
struct Tally {
  // The counters are atomic because the race test tears objects down on worker threads while the
  // main thread reads them.
  std::atomic<int> alive{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> lastReference{0};
};

// Keeps a reference to its tally, so the tally has to outlive the object. The tests declare the
// Tally before the holders, and locals are destroyed in reverse order.
struct Probe : LRefCountedObject {
  explicit Probe(Tally& t) : tally(t) { ++tally.alive; }
  ~Probe() override {
    --tally.alive;
    ++tally.destroyed;
  }
  ZQRESULT OnLastReference() override {
    ++tally.lastReference;
    // Only counts and then hands on to the default rule, so a Probe behaves like an object without
    // an override of its own.
    return LRefCountedObject::OnLastReference();
  }
  Tally& tally;
};

struct DerivedProbe : Probe {
  using Probe::Probe;
};

// Shares only the counted base with Probe, so a dynamic cast from one to the other has to give
// null.
struct Unrelated : virtual LRefCountedObject {};

TEST(RCPtr, NullHolderDoesNothing) {
  RCPtr<Probe> empty;
  RCPtr<Probe> copy(empty);
  copy = empty;
  copy.AddRef();
  copy.Unshare();
  ConstRCPtr<Probe> constCopy(copy);
  // The conversion goes through a cast between classes, which has to accept a null source as well.
  RCPtr<Unrelated> cast(RCPtr<LRefCountedObject>(nullptr));
  EXPECT_TRUE(copy.IsNull());
  EXPECT_TRUE(constCopy.IsNull());
  EXPECT_FALSE(cast);
}

TEST(RCPtr, HoldersCountAndDeleteOnce) {
  Tally tally;
  {
    RCPtr<Probe> first(new Probe(tally));
    EXPECT_EQ(first->GetRefCount(), 1);
    {
      RCPtr<Probe> second(first);
      EXPECT_EQ(first->GetRefCount(), 2);
      // The const holder takes part in the same count as the others: first, second and third make
      // 3.
      ConstRCPtr<Probe> third = second;
      EXPECT_EQ(third->GetRefCount(), 3);
    }
    EXPECT_EQ(first->GetRefCount(), 1);
  }
  EXPECT_EQ(tally.destroyed, 1);
  EXPECT_EQ(tally.alive, 0);
  EXPECT_EQ(tally.lastReference, 0);  // no self-references: never called
}

TEST(RCPtr, AssignmentToSameObjectKeepsTheCount) {
  Tally tally;
  RCPtr<Probe> a(new Probe(tally));
  RCPtr<Probe> b(a);
  RCPtr<Probe>& alias = a;
  // The alias turns the next statement into a plain self-assignment; together with the two that
  // follow it must leave a and b as the two holders.
  a = alias;
  a = b;
  b = a;
  EXPECT_EQ(a->GetRefCount(), 2);
  // Reassigning to another object releases the old one.
  RCPtr<Probe> other(new Probe(tally));
  // Now b alone holds the first object, while a and other share the second. Clearing b therefore
  // destroys exactly one object.
  a = other;
  EXPECT_EQ(b->GetRefCount(), 1);
  EXPECT_EQ(other->GetRefCount(), 2);
  b = nullptr;
  EXPECT_EQ(tally.destroyed, 1);
}

TEST(RCPtr, ConversionsBetweenClasses) {
  Tally tally;
  RCPtr<DerivedProbe> derived(new DerivedProbe(tally));
  RCPtr<Probe> base(derived);  // base conversion
  EXPECT_EQ(base.Get(), derived.Get());
  RCPtr<LRefCountedObject> counted(base);
  EXPECT_EQ(derived->GetRefCount(), 3);

  RCPtr<DerivedProbe> back(counted);  // dynamic cast, found
  EXPECT_EQ(back.Get(), derived.Get());
  EXPECT_EQ(derived->GetRefCount(), 4);

  // A failed cast must not take a count: derived, base, counted and back still make 4.
  RCPtr<Unrelated> wrong(counted);  // dynamic cast, another class
  EXPECT_TRUE(wrong.IsNull());
  EXPECT_EQ(derived->GetRefCount(), 4);

  RCPtr<Unrelated> assigned(new Unrelated);
  assigned = counted;  // assignment through the cast drops what it held
  EXPECT_TRUE(assigned.IsNull());
  EXPECT_EQ(derived->GetRefCount(), 4);

  ConstRCPtr<Probe> constant = back;
  EXPECT_EQ(constant, derived);
}

TEST(LRefCountedObject, DefaultsThrowLogicErrors) {
  RCPtr<Unrelated> object(new Unrelated);
  try {
    object->Undo();
    FAIL();
  } catch (const Exception<std::logic_error>& e) {
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Logic Error : Undo() not implemented for RefCountedObject : "
                                          "ZQ::LRefCountedObject::Undo : ",
                                          0),
              0u)
        << e.what();
  }
  try {
    object->CreateCopy();
    FAIL();
  } catch (const Exception<std::logic_error>& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Logic Error : CreateCopy() not implemented for RefCountedObject : "
                                          "ZQ::LRefCountedObject::CreateCopy : ",
                                          0),
              0u)
        << e.what();
  }
  // AddInternalRefs returns the value before the change: 0, then 2. The second call also brings
  // the internal count back to 0 before the holder goes.
  EXPECT_EQ(object->AddInternalRefs(2), 0);
  EXPECT_EQ(object->AddInternalRefs(-2), 2);
}

// A link object whose member holds a reference back to it (the pattern of
// the device-communication link): the self-reference counts as internal,
// and OnLastReference breaks it.
struct Link : LRefCountedObject {
  // Closes the cycle from object to member to object. While back is set, the count cannot fall to
  // zero by outside releases alone.
  struct Member {
    RCPtr<Link> back;
  };
  explicit Link(Tally& t) : tally(t) {
    // Taking this into a holder inside the constructor raises the count from 0 to 1, before any
    // outside holder exists. The first outside holder then makes it 2.
    member.back = this;
    // Declares that one reference as the object's own. OnLastReference is due when the count falls
    // to the internal count, so the two must be kept in step.
    AddInternalRefs(1);
  }
  ~Link() override { ++tally.destroyed; }
  ZQRESULT OnLastReference() override {
    ++tally.lastReference;
    // The check lets the internal count drop only together with a link that is really there; a
    // second call would otherwise subtract twice.
    if (member.back) {
      member.back = nullptr;
      AddInternalRefs(-1);
    }
    // The default rule comes last because it reports ZQ_E_FAIL while other references remain, so
    // the link has to be gone first.
    lastResult = LRefCountedObject::OnLastReference();
    return lastResult;
  }
  Tally& tally;
  Member member;
  ZQRESULT lastResult = 1;
};

TEST(SelfReference, OutsideHolderGoingBreaksTheLinkAndDeletesOnce) {
  Tally tally;
  {
    RCPtr<Link> outside(new Link(tally));
    EXPECT_EQ(outside->GetRefCount(), 2);
    EXPECT_EQ(outside->GetInternalRefs(), 1);
    // The count is now 3 with 1 internal. Leaving the block takes it to 2, where nothing happens,
    // and then to 1, which starts the teardown.
    RCPtr<Link> second(outside);
  }
  EXPECT_EQ(tally.lastReference, 1);  // the nested release did not call it again
  EXPECT_EQ(tally.destroyed, 1);
}

TEST(SelfReference, DefaultRuleReportsRemainingReferences) {
  Tally tally;
  Link* raw = new Link(tally);
  RCPtr<Link> outside(raw);
  // Called directly while an outside holder and the link exist: E_FAIL.
  EXPECT_EQ(raw->LRefCountedObject::OnLastReference(), ZQ_E_FAIL);
  outside = nullptr;
  EXPECT_EQ(tally.destroyed, 1);
}

// Objects kept in a global list while alive (the named-bitmap pattern): the
// list's reference is internal, and the object removes itself when the last
// outside holder goes.
struct Named;
// A function-local static is built on first use, so the list exists whenever the first object
// registers itself.
std::map<std::string, RCPtr<Named>>& NamedList() {
  static std::map<std::string, RCPtr<Named>> list;
  return list;
}

struct Named : virtual LRefCountedObject {
  Named(Tally& t, std::string n) : tally(t), name(std::move(n)) {}
  // Registers the object under its name and returns the outside holder. The count ends at 2, one
  // for the list and one for the caller, with 1 marked internal. Each live object needs its own
  // name, as the list has one slot per name.
  static RCPtr<Named> Create(Tally& t, const std::string& name) {
    RCPtr<Named> made(new Named(t, name));
    NamedList()[name] = made;
    made->AddInternalRefs(1);
    return made;
  }
  ~Named() override { ++tally.destroyed; }
  ZQRESULT OnLastReference() override {
    ++tally.lastReference;
    // erase returns how many entries it removed, so the internal count is lowered only if the list
    // really held this name.
    if (NamedList().erase(name) != 0) AddInternalRefs(-1);
    return LRefCountedObject::OnLastReference();
  }
  Tally& tally;
  std::string name;
};

TEST(SelfReference, ObjectsInAGlobalListRemoveThemselves) {
  Tally tally;
  RCPtr<Named> a = Named::Create(tally, "a");
  RCPtr<Named> b = Named::Create(tally, "b");
  RCPtr<Named> bAgain(b);
  EXPECT_EQ(NamedList().size(), 2u);

  a = nullptr;
  EXPECT_EQ(NamedList().count("a"), 0u);
  EXPECT_EQ(tally.destroyed, 1);

  // The count goes from 3 (list, b, bAgain) to 2, still above the internal 1, so no teardown
  // starts; lastReference stays at the 1 left by a.
  b = nullptr;  // one outside holder is left
  EXPECT_EQ(NamedList().count("b"), 1u);
  EXPECT_EQ(tally.lastReference, 1);
  bAgain = nullptr;
  EXPECT_TRUE(NamedList().empty());
  EXPECT_EQ(tally.destroyed, 2);
  EXPECT_EQ(tally.lastReference, 2);
}

// A taggable object (the control pattern) releases its tag with itself.
TEST(LTaggableObject, TagIsReleasedWithTheObject) {
  Tally tally;
  {
    RCPtr<LTaggableObject> control(new LTaggableObject);
    // The tag becomes the probe's only holder, so destroying the control has to destroy the probe
    // too.
    control->tag = new Probe(tally);
    EXPECT_EQ(control->tag->GetRefCount(), 1);
  }
  EXPECT_EQ(tally.destroyed, 1);
}

TEST(LHolder, StartsAtZeroWithOneHolder) {
  RCPtr<LHolder<double>> d = LHolder<double>::Create();
  EXPECT_EQ(*d->value, 0.0);
  EXPECT_EQ(d->GetRefCount(), 1);
  RCPtr<LHolder<bool>> b = LHolder<bool>::Create();
  EXPECT_FALSE(*b->value);
  *b->value = true;
  // A typed value can travel as the plain counted base. The receiver gets it back by a dynamic
  // cast, and asking for another value type gives null instead of misread data.
  RCPtr<LRefCountedObject> payload(b);
  RCPtr<LHolder<bool>> received(payload);
  EXPECT_TRUE(*received->value);
  EXPECT_TRUE(RCPtr<LHolder<int>>(payload).IsNull());
}

struct Packet {
  int id = 0;
  std::string text;
};

TEST(LWrapper, CopiesTheValueWithAFreshCount) {
  Packet packet{7, "seven"};
  RCPtr<LWrapper<Packet>> first(new LWrapper<Packet>(packet));
  // Copying must take over the packet's fields but not the count: a copied count of 1 plus this
  // holder would show 2.
  RCPtr<LWrapper<Packet>> second(new LWrapper<Packet>(*first));  // a copy is a new object
  EXPECT_EQ(first->GetRefCount(), 1);
  EXPECT_EQ(second->GetRefCount(), 1);
  EXPECT_EQ(second->id, 7);
  EXPECT_EQ(second->text, "seven");
  second->text = "changed";
  EXPECT_EQ(first->text, "seven");
}

// Passed to LPair as a template argument; the pair's ToString() returns the text this makes from
// the key.
WString KeyText(const int& key) { return WString::FromInt(key, 0); }

TEST(TextForms, PlainObjectsNameTheirClassAndPairsTheirKey) {
  RCPtr<TextForms::Plain> plain(new TextForms::Plain);
  EXPECT_TRUE(plain->ToString() == "class TextForms::Plain");
  RCPtr<LPair<int, std::string, KeyText>> pair(new LPair<int, std::string, KeyText>(42, "value"));
  EXPECT_TRUE(pair->ToString() == "42");
  RCPtr<LRefCountedObject> counted(pair);
  EXPECT_TRUE(counted->ToString() == "42");  // through the counted base
  EXPECT_EQ(pair->second, "value");
}

// --- Copy on share -----------------------------------------------------------

struct Document : LRefCountedObject {
  explicit Document(Tally& t, int v = 0) : tally(t), value(v) { ++tally.alive; }
  ~Document() override { --tally.alive; }
  // Carries over the tally and the value but not the unshareable mark, so the copy can be shared.
  // It is returned as the counted base, and the holder that asked for it has to cast it back to
  // its own class.
  RCPtr<LRefCountedObject> CreateCopy() const override { return RCPtr<LRefCountedObject>(new Document(tally, value)); }
  Tally& tally;
  int value;
};

TEST(Unshare, UnshareableObjectGivesEveryNewHolderACopy) {
  Tally tally;
  RCPtr<Document> owner(new Document(tally, 5));
  // Allowed here because owner is the only holder; with a second one it throws.
  owner->SetUnshareable(true);
  EXPECT_FALSE(owner->IsShareable());

  RCPtr<Document> copied(owner);  // copy construction
  ASSERT_FALSE(copied.IsNull());
  EXPECT_NE(copied.Get(), owner.Get());
  EXPECT_EQ(copied->value, 5);
  EXPECT_EQ(owner->GetRefCount(), 1);
  EXPECT_EQ(copied->GetRefCount(), 1);
  EXPECT_TRUE(copied->IsShareable());

  RCPtr<Document> assigned;
  assigned = owner;  // assignment
  EXPECT_NE(assigned.Get(), owner.Get());
  RCPtr<Document> fromRaw(owner.Get());  // construction from a raw pointer
  EXPECT_NE(fromRaw.Get(), owner.Get());
  ConstRCPtr<LRefCountedObject> viaBase(owner);  // through another class
  EXPECT_NE(viaBase.Get(), static_cast<LRefCountedObject*>(owner.Get()));
  EXPECT_EQ(owner->GetRefCount(), 1);
  // One original and four copies: owner, copied, assigned, fromRaw and viaBase.
  EXPECT_EQ(tally.alive, 5);

  owner->SetUnshareable(false);
  // Clearing the mark brings back ordinary sharing, so this holder points to the same object and
  // raises its count to 2.
  RCPtr<Document> shared(owner);
  EXPECT_EQ(shared.Get(), owner.Get());
  EXPECT_EQ(owner->GetRefCount(), 2);
}

TEST(Unshare, SetUnshareableOnASharedObjectThrows) {
  Tally tally;
  RCPtr<Document> a(new Document(tally));
  RCPtr<Document> b(a);
  try {
    a->SetUnshareable(true);
    FAIL();
  } catch (const Exception<std::runtime_error>& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Runtime Error : ZQ::LRefCountedObject::SetUnshareable : ", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(a->IsShareable());
  // Only setting the mark needs a single holder; clearing it is accepted while a and b share the
  // object.
  EXPECT_NO_THROW(a->SetUnshareable(false));
}

TEST(Unshare, ClassWithoutCopyFailsAndLeavesCountsIntact) {
  Tally tally;
  RCPtr<Probe> owner(new Probe(tally));
  owner->SetUnshareable(true);
  // Probe does not override CreateCopy, so the default throws. The destructor of a holder whose
  // constructor threw does not run, so the constructor itself has to give back the count it took.
  EXPECT_THROW(RCPtr<Probe> second(owner), Exception<std::logic_error>);
  EXPECT_EQ(owner->GetRefCount(), 1);  // the failed construction left no count

  // A separate tally tells the release of the replaced object apart from anything that happens to
  // owner's.
  Tally otherTally;
  RCPtr<Probe> holder(new Probe(otherTally));
  try {
    holder = owner;
    FAIL();
  } catch (const Exception<std::logic_error>& e) {
    EXPECT_NE(std::string(e.what()).find("CreateCopy() not implemented"), std::string::npos);
  }
  // The assigned holder still holds the object it was given; the object it
  // held before was released.
  EXPECT_EQ(holder.Get(), owner.Get());
  EXPECT_EQ(owner->GetRefCount(), 2);
  EXPECT_EQ(otherTally.destroyed, 1);
  holder = nullptr;
  owner->SetUnshareable(false);
}

// A copy of another class: the holder ends null and has released the copy.
struct Shapeshifter : LRefCountedObject {
  explicit Shapeshifter(Tally& t) : tally(t) {}
  // Returns a Probe on purpose, which cannot be cast back to Shapeshifter. Only Probe changes the
  // tally, so a destroyed count of 1 can mean nothing but the copy.
  RCPtr<LRefCountedObject> CreateCopy() const override { return RCPtr<LRefCountedObject>(new Probe(tally)); }
  Tally& tally;
};

TEST(Unshare, CopyOfTheWrongClassLeavesTheHolderNull) {
  Tally tally;
  RCPtr<Shapeshifter> owner(new Shapeshifter(tally));
  owner->SetUnshareable(true);
  RCPtr<Shapeshifter> target;
  try {
    target = owner;
    FAIL();
  } catch (const Exception<std::logic_error>& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Logic Error : class (anonymous namespace)::Shapeshifter : "
                            "ZQ::ConstRCPtr<class (anonymous namespace)::Shapeshifter>::Unshare : ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find(" : Line "), std::string::npos);
  }
  EXPECT_TRUE(target.IsNull());
  EXPECT_EQ(tally.destroyed, 1);  // the copy was released
  EXPECT_EQ(owner->GetRefCount(), 1);
}

// --- Two threads dropping the last two outside holders ------------------------

int RaceIterations() {
  // atoi gives 0 for text that is not a number, and max turns zero and negative values into one
  // round.
  if (const char* text = std::getenv("KR_REFCOUNT_RACE_ITERATIONS")) return std::max(1, std::atoi(text));
  return 20000;
}

// In each round the main thread builds a Link with two outside holders and each worker drops one
// of them. However the two releases interleave, the teardown must run exactly once and the object
// must be destroyed.
TEST(SelfReference, TwoThreadsReleasingTheLastOutsideHoldersRunTeardownOnce) {
  const int iterations = RaceIterations();
  Tally tally;
  RCPtr<Link> holders[2];
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};

  auto worker = [&](int index) {
    int seen = 0;
    for (;;) {
      int now;
      // Spins until a new round starts or the test stops. A spin lets both workers go at nearly
      // the same moment, which makes their releases likely to overlap.
      while ((now = round.load()) == seen && !stop.load()) {
      }
      if (stop.load()) return;
      seen = now;
      holders[index] = nullptr;
      // Reported only after the release, so the main thread does not touch the holders again until
      // both workers have finished with them.
      done.fetch_add(1);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  int wrongTeardowns = 0;
  for (int i = 0; i < iterations; ++i) {
    const int lastBefore = tally.lastReference.load();
    holders[0] = new Link(tally);
    // The count is now 3: the self-reference and two holders. The two releases bring it to 1, the
    // internal count.
    holders[1] = holders[0];
    // Must be reset before the round is raised. Done afterwards, it could wipe out a worker's
    // report, and the wait for 2 would not end.
    done.store(0);
    round.fetch_add(1);
    while (done.load() != 2) {
    }
    if (tally.lastReference.load() - lastBefore != 1) ++wrongTeardowns;
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(wrongTeardowns, 0);
  EXPECT_EQ(tally.lastReference, iterations);
  EXPECT_EQ(tally.destroyed, iterations);  // none leaked
}

}  // namespace
