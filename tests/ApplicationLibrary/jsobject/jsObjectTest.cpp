/*
 * Tests for jsObject trees and their companions jsObjectRef, jsCast, the shared empty object and
 * jsListBase. Small subclasses override single hooks (Index, FollowSync, OnSubtreeLinked, a
 * member-function callback) to observe how the tree calls them. jsRecorder nodes from the support
 * header append hook events to a shared Log, and the tests compare the whole log to fix both which
 * events occur and their order. Covered areas are sibling list editing, mask and changed-flag
 * propagation to ancestors, reference lists and their notifications, deletion followed by
 * sweeping, key path lookup, copying, following and syncing between trees, and type casts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jsList.h"
#include "jsTestSupport.h"

namespace {
using Log = std::vector<std::string>;

// A node with a numeric ordering index.
class IndexedNode : public jsObject {
public:
    // Index feeds InsertChild, which orders children by it.
    IndexedNode(const char* name, int index) : jsObject(name), m_Index(index) {}
    int Index() override { return m_Index; }

private:
    int m_Index;
};

// A root that decides the follow direction of its subtree.
class FollowRoot : public jsObject {
public:
    // FollowSync returns the direction set here. The tests use 1 for a tree that pulls values from
    // what it follows and -1 for a tree that pushes its changes there.
    explicit FollowRoot(int direction) : jsObject(""), m_Direction(direction) {}
    int FollowSync() override { return m_Direction; }

private:
    int m_Direction;
};

// A reference owner whose callback is a member function of its own class.
class CallbackOwner : public jsObject {
public:
    // The reference is built with its owner and a member function of the owner's class, so
    // notifications go to OnTarget.
    CallbackOwner() : jsObject("owner"), ref(this, &CallbackOwner::OnTarget) {}
    void OnTarget(jsObject* source, bool deleted) {
        // Records the source's key, with "!" appended when the call reports a deletion.
        calls.push_back(std::string(source->GetKey()) + (deleted ? "!" : ""));
    }
    jsObjectRef ref;
    std::vector<std::string> calls;
};

// Users/17/Name style tree used by the lookup tests.
struct UsersTree {
    // Members initialise in declaration order, so each AddChild runs after its parent exists.
    // AddChild returns the pointer it was given, keeping its type.
    jsObject root{""};
    jsObject* users = root.AddChild(new jsObject("Users"));
    jsObject* user17 = users->AddChild(new jsObject("17"));
    jsString* name = user17->AddChild(new jsString("Name"));
};

std::vector<std::string> ChildKeys(jsObject& node) {
    std::vector<std::string> keys;
    // Walks the siblings forward from the first child.
    for (jsObject* c = node.GetFirstChild(); c; c = c->GetNext()) keys.push_back(c->GetKey());
    return keys;
}

// jsCast matches this exact pointer, so a different pointer to the same text would not count as
// this type.
const char* const _jsTYPE_CountNode = "CountNode";
// A value class of its own type name, derived from a library class.
class CountNode : public jsValue {
public:
    CountNode() : jsValue("count", nullptr, _jsTYPE_CountNode) {}
};
}  // namespace

// Declares CountNode's type so jsCast<CountNode> can be used, as the cast test below does.
jsDECLARE_TYPE(CountNode);

TEST(jsObject, StartsUnlinkedChangedForEveryViewWithMaskOne) {
    jsObject node("n");
    EXPECT_EQ(node.GetTypeName(), _jsTYPE_jsObject);
    EXPECT_STREQ(node.GetKey(), "n");
    // A new node starts with every changed bit set and mask 1.
    EXPECT_EQ(node.GetChangedFlags(), 0xFFFFFFFFu);
    EXPECT_EQ(node.GetMask(), 1u);
    EXPECT_EQ(node.GetParent(), nullptr);
    EXPECT_EQ(node.GetPropertyAddress(), kNoPropertyAddress);
    EXPECT_TRUE(node.IsObject());
    EXPECT_FALSE(node.IsValue());
    // A plain object holds no value, so GetInt returns the given default and SetInt fails.
    EXPECT_EQ(node.GetInt(7), 7);
    EXPECT_FALSE(node.SetInt(1));
    EXPECT_EQ(node.Value(), "");
    EXPECT_EQ(node.GetNullValue(), "null");
    EXPECT_EQ(node.GetUndefinedValue(), "\"--\"");
    EXPECT_EQ(node.GetData(nullptr, 0), -1);
}

TEST(jsObject, AddChildLinksBeforeAGivenChildOrAtTheEnd) {
    jsObject root("");
    jsObject* a = root.AddChild(new jsObject("a"));
    jsObject* c = root.AddChild(new jsObject("c"));
    root.AddChild(new jsObject("b"), c);
    jsObject stranger("x");
    // The position given is not a child of root, so the new node is appended.
    root.AddChild(new jsObject("d"), &stranger);  // not a child: appended
    EXPECT_EQ(ChildKeys(root), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(root.ChildCount(), 4);
    EXPECT_EQ(a->GetParent(), &root);

    jsObject other("other");
    other.AddChild(c);  // moving a linked child unlinks it first
    EXPECT_EQ(ChildKeys(root), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(c->GetParent(), &other);
}

TEST(jsObject, InsertChildKeepsIndexOrderWithNegativesLast) {
    jsObject root("");
    for (int index : {5, 2, 9, -1, 2})
        root.InsertChild(new IndexedNode(("i" + std::to_string(root.ChildCount())).c_str(), index));
    std::vector<int> order;
    for (jsObject* c = root.GetFirstChild(); c; c = c->GetNext()) order.push_back(c->Index());
    EXPECT_EQ(order, (std::vector<int>{2, 2, 5, 9, -1}));
    EXPECT_STREQ(root[0]->GetKey(), "i1");  // equal indexes keep their arrival order
    EXPECT_STREQ(root[1]->GetKey(), "i4");
}

TEST(jsObject, RemoveChildUnlinksWithoutDestroying) {
    Log log;
    jsRecorder root("root", &log);
    jsObject* a = root.AddChild(new jsObject("a"));
    root.AddChild(new jsObject("b"));
    // RemoveChild hands the node back unlinked, and unique_ptr becomes its owner.
    std::unique_ptr<jsObject> removed(root.RemoveChild(a));
    EXPECT_EQ(removed->GetParent(), nullptr);
    EXPECT_EQ(removed->GetNext(), nullptr);
    EXPECT_EQ(ChildKeys(root), (std::vector<std::string>{"b"}));
    // The log has two link events and one more for the removal of a, and no event for destruction.
    EXPECT_EQ(log, (Log{"child:root:a", "child:root:b", "child:root:a"}));
}

// A top node that keeps a table of what hangs in its tree, as a root does.
class SubtreeLog : public jsObject {
public:
    explicit SubtreeLog(const char* name, Log* log) : jsObject(name), m_Log(log) {}
    // Children are removed while this is still a SubtreeLog, so the resulting out: notices still
    // reach the override below. Once a base destructor is running, a virtual call would no longer
    // reach it.
    ~SubtreeLog() override { RemoveAllChildren(); }
    void OnSubtreeLinked(jsObject* subtree, bool linked) override {
        m_Log->push_back(std::string(linked ? "in:" : "out:") + GetKey() + ":" + subtree->GetKey());
    }

private:
    Log* m_Log;
};

TEST(jsObject, TheTopHearsOfEverySubtreeLinkedOrUnlinkedAtAnyDepth) {
    Log log;
    SubtreeLog first("first", &log), second("second", &log);
    jsObject* users = first.AddChild(new jsObject("users"));
    auto* user = new jsObject("user");  // built apart, with a child of its own
    user->AddChild(new jsObject("level"));
    users->AddChild(user);
    jsObject* level = user->FindChildByKey("level");
    second.AddChild(level);  // moved: out of one tree, into the other
    delete users->RemoveChild(user);
    // A subtree is reported once, at the node that was linked or unlinked, and not for its
    // descendants. So linking user yields no notice for level. The move of level reports out of
    // first before into second.
    EXPECT_EQ(log, (Log{"in:first:users", "in:first:user", "out:first:level", "in:second:level", "out:first:user"}));
}

TEST(jsObject, MasksAccumulateUpwardsAndSetMaskReplacesTheUnion) {
    jsObject root("");
    jsObject* node = root.AddChild(new jsObject("node"));
    jsObject* live = new jsObject("live");
    live->SetMask(4);
    node->AddChild(live);
    // live's mask 4 is ORed into its new parent and up to root, giving 1|4 = 5.
    EXPECT_EQ(node->GetMask(), 5u);
    EXPECT_EQ(root.GetMask(), 5u);
    // SetMask replaces node's mask, but root keeps the bits it already collected.
    node->SetMask(1);
    EXPECT_EQ(node->GetMask(), 1u);
    EXPECT_EQ(root.GetMask(), 5u);  // bits once collected stay
}

TEST(jsObject, ChangedCollectsTheViewOfTheChangedNodeAtEveryAncestor) {
    jsObject root("");
    root.SetMask(kMaskAll);
    jsObject* group = root.AddChild(new jsObject("group"));
    jsObject* live = group->AddChild(new jsObject("live"));
    live->SetMask(4);
    root.SetChangedFlags(0);
    group->SetChangedFlags(0);
    // Changed ORs the changed node's mask (4) into the changed flags of every ancestor.
    live->Changed(live, 0);
    EXPECT_EQ(root.GetChangedFlags(), 4u);
    EXPECT_EQ(group->GetChangedFlags(), 4u);
    // The second argument's bits are ORed in as well, so root goes from 4 to 4|2 = 6.
    live->Changed(live, 2);
    EXPECT_EQ(root.GetChangedFlags(), 6u);
}

TEST(jsObject, ChangedRunsHooksUpwardsAndTellsReferenceOwnersFromTheTopDown) {
    Log log;
    jsRecorder root("root", &log);
    jsRecorder* mid = root.AddChild(new jsRecorder("mid", &log));
    jsRecorder* leaf = mid->AddChild(new jsRecorder("leaf", &log));
    jsRecorder watchRoot("wRoot", &log), watchMid("wMid", &log), watchLeaf("wLeaf", &log);
    jsObjectRef r1(&watchLeaf, leaf), r2(&watchRoot, &root), r3(&watchMid, mid);
    log.clear();

    leaf->Changed(leaf, 0);
    // The changed hooks run from leaf to mid, and root logs none. Reference owners are then told
    // from root down to leaf.
    EXPECT_EQ(log, (Log{"changed:leaf<leaf", "changed:mid<leaf", "ref:wRoot<root", "ref:wMid<mid", "ref:wLeaf<leaf"}));
}

TEST(jsObject, ChangedWithoutMaskOnAMaskZeroNodeDoesNothing) {
    Log log;
    jsRecorder root("root", &log);
    jsRecorder* leaf = root.AddChild(new jsRecorder("leaf", &log));
    leaf->SetMask(0);
    jsRecorder watcher("w", &log);
    jsObjectRef ref(&watcher, leaf);
    leaf->SetChangedFlags(0);
    root.SetChangedFlags(0);
    log.clear();
    // Mask 0 with no extra flags: nothing is logged, and no flags are set here or on root.
    leaf->Changed(leaf, 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(leaf->GetChangedFlags(), 0u);
    EXPECT_EQ(root.GetChangedFlags(), 0u);
}

TEST(jsObject, OnlyDirectRefUpdateHidesChangesOfDescendants) {
    class Direct : public jsRecorder {
    public:
        using jsRecorder::jsRecorder;
        bool OnlyDirectRefUpdate() override { return true; }
    };
    Log log;
    // This node logs nothing itself (null log), so only the watcher's reference events appear.
    Direct node("node", nullptr);
    jsObject* child = node.AddChild(new jsObject("child"));
    jsRecorder watcher("w", &log);
    jsObjectRef ref(&watcher, &node);
    log.clear();
    // A change below node does not reach node's references.
    child->Changed(child, 0);
    EXPECT_TRUE(log.empty());
    node.Changed(&node, 0);
    EXPECT_EQ(log, (Log{"ref:w<node"}));
}

// Links, inserts before the first, middle and last child, and removals of
// the first, a middle and the last child, each checked against a plain list
// in both directions (the previous links and the last child included).
TEST(jsObject, ChildListEditsKeepBothDirections) {
    struct Edit {
        // 'r' needs no position; 'a' appends.
        char op;  // 'a' append, 'b' before, 'r' remove
        const char* key;
        const char* at;  // the child before which 'b' links
    };
    // Traced, the list goes c, a c, a c e, a c d e, a b c d e, then b c d e, b c d, b d, b d f, d
    // f, d, empty, and ends as g.
    const Edit edits[] = {{'a', "c", nullptr}, {'b', "a", "c"},     {'a', "e", nullptr}, {'b', "d", "e"},
                          {'b', "b", "c"},     {'r', "a", nullptr}, {'r', "e", nullptr}, {'r', "c", nullptr},
                          {'a', "f", nullptr}, {'r', "b", nullptr}, {'r', "f", nullptr}, {'r', "d", nullptr},
                          {'a', "g", nullptr}};
    jsObject root("");
    std::vector<std::string> model;
    for (const Edit& edit : edits) {
        if (edit.op == 'a') {
            root.AddChild(new jsObject(edit.key));
            model.push_back(edit.key);
        } else if (edit.op == 'b') {
            root.AddChild(new jsObject(edit.key), root.FindChildByKey(edit.at));
            model.insert(std::find(model.begin(), model.end(), edit.at), edit.key);
        } else {
            delete root.RemoveChild(root.FindChildByKey(edit.key));
            model.erase(std::find(model.begin(), model.end(), edit.key));
        }
        SCOPED_TRACE(std::string(1, edit.op) + edit.key);
        EXPECT_EQ(ChildKeys(root), model);
        std::vector<std::string> backwards;
        // Walking back from the last child through GetPrev must give the same order as the forward
        // walk.
        for (jsObject* c = root.GetLastChild(); c; c = c->GetPrev()) backwards.insert(backwards.begin(), c->GetKey());
        EXPECT_EQ(backwards, model);
        EXPECT_EQ(root.ChildCount(), static_cast<int>(model.size()));
    }
    // Removing the only child must leave the first and last child links null.
    std::unique_ptr<jsObject> last(root.RemoveChild(root.GetLastChild()));
    EXPECT_EQ(last->GetPrev(), nullptr);
    EXPECT_EQ(root.GetFirstChild(), nullptr);
    EXPECT_EQ(root.GetLastChild(), nullptr);
}

// References leave their target's list from the front, the middle and the
// end, and later ones still join at the end.
TEST(jsObjectRef, ReferenceListEditsKeepTheOrder) {
    jsObject target("t");
    jsObject owners[5] = {jsObject("o0"), jsObject("o1"), jsObject("o2"), jsObject("o3"), jsObject("o4")};
    std::vector<std::unique_ptr<jsObjectRef>> refs;
    for (jsObject& owner : owners) refs.push_back(std::make_unique<jsObjectRef>(&owner, &target));
    auto order = [&] {
        std::string keys;
        for (jsObjectRef* ref = target.GetFirstRef(); ref; ref = ref->GetNext()) keys += ref->GetOwner()->GetKey();
        return keys;
    };
    // The refs are o0 to o4 in creation order. Dropping o4, o0 and o2 leaves o1o3.
    refs[4].reset();  // the last
    refs[0].reset();  // the first
    refs[2].reset();  // one in the middle
    EXPECT_EQ(order(), "o1o3");
    // New refs join at the end: adding o4, dropping o1 and adding o0 gives o3o4o0.
    refs[4] = std::make_unique<jsObjectRef>(&owners[4], &target);
    refs[1].reset();
    refs[0] = std::make_unique<jsObjectRef>(&owners[0], &target);
    EXPECT_EQ(order(), "o3o4o0");
    EXPECT_EQ(target.RefCount(nullptr), 3);
}

TEST(jsObjectRef, AssignMovesBetweenTargetsAndTreatsEmptyAsNone) {
    Log log;
    jsRecorder owner("owner", &log), a("a", &log), b("b", &log);
    // A ref built with only an owner has no target until Assign.
    jsObjectRef ref(&owner);
    EXPECT_FALSE(ref.IsValid());
    ref.Assign(&a);
    ref.Assign(&a);  // same target: nothing
    ref.Assign(&b);
    ref.Assign(&emptyObject);
    EXPECT_FALSE(ref.IsValid());
    EXPECT_EQ(ref.Get(), nullptr);
    // Each distinct target logs one subscribe and one removal. Repeating a and assigning the empty
    // object add no subscribe.
    EXPECT_EQ(log, (Log{"sub:a<owner", "sub:a<owner:removed", "sub:b<owner", "sub:b<owner:removed"}));
}

TEST(jsObjectRef, DestroyingTheReferenceLeavesTheTargetsList) {
    jsObject target("t");
    {
        jsObject owner("o");
        // The ref's destructor takes it off the target's list when the scope ends.
        jsObjectRef ref(&owner, &target);
        EXPECT_EQ(target.RefCount(nullptr), 1);
    }
    EXPECT_EQ(target.RefCount(nullptr), 0);
    EXPECT_EQ(target.GetFirstRef(), nullptr);
}

TEST(jsObjectRef, CallbackOfTheOwnersClassReplacesRefChanged) {
    CallbackOwner owner;
    jsObject target("target");
    owner.ref.Assign(&target);
    target.Changed(&target, 0);
    // Delete calls the callback again with deleted set, then drops the ref.
    target.Delete();
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"target", "target!"}));
    EXPECT_FALSE(owner.ref.IsValid());  // dropped by the deletion
}

// Reference lists of many nodes at once, made and dropped in an order unlike
// the one they were made in: every node keeps exactly its own list, however
// the nodes' entries crowd each other beside the tree.
TEST(jsObjectRef, ManyReferredNodesKeepTheirOwnListsWhileOthersComeAndGo) {
    constexpr int kNodes = 20000;
    jsObject owner("owner");
    std::vector<std::unique_ptr<jsObject>> targets;
    std::vector<std::unique_ptr<jsObjectRef>> refs;
    for (int i = 0; i < kNodes; ++i) {
        targets.push_back(std::make_unique<jsObject>("t"));
        refs.push_back(std::make_unique<jsObjectRef>(&owner, targets.back().get()));
    }
    // Every third reference goes, then every node that lost its reference
    // is referred to again by two; the rest keep their one.
    for (int i = 0; i < kNodes; i += 3) refs[i].reset();
    for (int i = 0; i < kNodes; ++i) {
        const bool dropped = i % 3 == 0;
        ASSERT_EQ(targets[i]->GetFirstRef(), dropped ? nullptr : refs[i].get()) << i;
    }
    std::vector<std::unique_ptr<jsObjectRef>> again;
    // Those same targets each get two new refs.
    for (int i = 0; i < kNodes; i += 3) {
        again.push_back(std::make_unique<jsObjectRef>(&owner, targets[i].get()));
        again.push_back(std::make_unique<jsObjectRef>(&owner, targets[i].get()));
    }
    // All odd indexes are destroyed, counting down from 19999, which drops their refs.
    for (int i = kNodes - 1; i >= 0; i -= 2) targets[i].reset();  // their references are dropped
    for (int i = 0; i < kNodes; ++i) {
        if (!targets[i]) continue;
        // Survivors are the even indexes. For example, 0 and 6 hold two refs, while 2 and 4 hold
        // one.
        const int count = i % 3 == 0 ? 2 : 1;
        ASSERT_EQ(targets[i]->RefCount(nullptr), count) << i;
        const jsObjectRef* first = targets[i]->GetFirstRef();
        ASSERT_NE(first, nullptr) << i;
        EXPECT_EQ(first->Get(), targets[i].get()) << i;
    }
}

TEST(jsObject, GetRefAndRefCountFilterByOwnerType) {
    static const char* const kTypeA = "A";
    jsObject target("t");
    jsObject ownerA1("a1", nullptr, kTypeA), ownerA2("a2", nullptr, kTypeA), ownerPlain("p");
    jsObjectRef r1(&ownerA1, &target), r2(&ownerPlain, &target), r3(&ownerA2, &target);
    // The type filter compares the owner's type name pointer. Owners a1 and a2 match "A"; the
    // plain owner does not.
    EXPECT_EQ(target.RefCount(kTypeA), 2);
    EXPECT_EQ(target.RefCount(nullptr), 3);
    EXPECT_EQ(target.GetRef(nullptr, kTypeA), &r1);
    // GetRef continues after the ref passed in, so r1 leads to r3 and r3 leads to nothing. A null
    // type matches any owner.
    EXPECT_EQ(target.GetRef(&r1, kTypeA), &r3);
    EXPECT_EQ(target.GetRef(&r3, kTypeA), nullptr);
    EXPECT_EQ(target.GetRef(nullptr, nullptr), &r1);
}

TEST(jsObject, DestroyingANodeTellsAndDropsItsReferences) {
    Log log;
    jsRecorder owner("owner", &log);
    auto* target = new jsRecorder("target", nullptr);
    jsObjectRef ref(&owner, target);
    log.clear();
    delete target;
    // Destroying the target tells its owner with a deleted mark and clears the ref.
    EXPECT_EQ(log, (Log{"ref:owner<target:deleted"}));
    EXPECT_EQ(ref.Get(), nullptr);
}

TEST(jsObject, DeletedNodeStaysLinkedButIsHiddenFromLookupsUntilSwept) {
    Log log;
    jsObject root("");
    jsObject* group = root.AddChild(new jsObject("group"));
    jsObject* victim = group->AddChild(new jsObject("victim"));
    group->AddChild(new jsObject("victim"));  // same key after it: the deleted first match still hides it
    jsRecorder owner("owner", &log);
    jsObjectRef ref(&owner, victim);
    log.clear();

    // The second Delete is ignored: no second notice is logged.
    victim->Delete();
    victim->Delete();  // already deleted: nothing more
    EXPECT_TRUE(victim->IsDeleted());
    EXPECT_TRUE(root.HasDeletedChildren());
    EXPECT_TRUE(group->HasDeletedChildren());
    // The path lookup stops at the first "victim", which is deleted, so the result is empty even
    // though a live "victim" follows.
    EXPECT_TRUE(root.FindChildByKey("group/victim")->IsEmpty());
    // The deleted node stays linked until the sweep, so both children still count.
    EXPECT_EQ(group->ChildCount(), 2);
    EXPECT_EQ(log, (Log{"ref:owner<victim:deleted"}));
    EXPECT_FALSE(ref.IsValid());

    // The sweep from root reaches group's children and clears the deleted marks on both levels.
    root.RemoveDeletedChildren();
    EXPECT_EQ(group->ChildCount(), 1);
    EXPECT_FALSE(root.HasDeletedChildren());
    EXPECT_FALSE(group->HasDeletedChildren());
    EXPECT_FALSE(root.FindChildByKey("group/victim")->IsEmpty());
}

TEST(jsObject, UnassignWithdrawsLeavesAndOnlyAddressedChildrenOfObjects) {
    jsObject root("");
    jsValue* leaf = root.AddChild(new jsValue("leaf"));
    jsObject* block = root.AddChild(new jsObject("block"));
    jsValue* addressed = block->AddChild(new jsValue("addressed"));
    addressed->SetPropertyAddress(1, 0);
    jsValue* plain = block->AddChild(new jsValue("plain"));

    root.SetChangedFlags(0);
    // Unassigning a value marks it and sets changed flags on its ancestors.
    leaf->Unassign();
    EXPECT_TRUE(leaf->IsUnassigned());
    EXPECT_NE(root.GetChangedFlags(), 0u);

    // Unassigning an object leaves the object itself marked as assigned and passes down only to
    // children with a property address.
    block->Unassign();
    EXPECT_FALSE(block->IsUnassigned());
    EXPECT_TRUE(addressed->IsUnassigned());
    EXPECT_FALSE(plain->IsUnassigned());
}

TEST(jsObject, FindChildByKeyWalksPaths) {
    UsersTree t;
    // The extra child's empty key is what "Users/" and a leading slash resolve to.
    jsObject* emptyKeyed = t.users->AddChild(new jsObject(""));
    struct Case {
        const char* path;
        jsObject* expected;
    };
    const Case cases[] = {
        {"Users/17/Name", t.name}, {"Users", t.users},      {"Users/17", t.user17},
        {"Users/", emptyKeyed},  // a trailing slash looks for the empty key below Users
        {"Users/17/", jsEmpty},    {"Missing/17", jsEmpty}, {"Users/18/Name", jsEmpty},
        {"User", jsEmpty},         {"", jsEmpty},
    };
    // A failed lookup returns jsEmpty, not a null pointer.
    for (const Case& c : cases) EXPECT_EQ(t.root.FindChildByKey(c.path), c.expected) << c.path;
    EXPECT_EQ(t.users->FindChildByKey("/whatever"), emptyKeyed);  // a leading slash matches the empty key only
    EXPECT_EQ((*t.root["Users"])["17"], t.user17);
    // A null path also yields the empty object.
    EXPECT_TRUE(t.root.FindChildByKey(nullptr)->IsEmpty());
}

TEST(jsObject, FindChildByKeyTakesTheFirstOfDuplicateKeys) {
    jsObject root("");
    jsValue* first = root.AddChild(new jsValue("dup"));
    root.AddChild(new jsValue("dup"));
    EXPECT_EQ(root.FindChildByKey("dup"), first);
}

TEST(jsObject, IndexOperatorYieldsEmptyOutsideTheChildren) {
    jsObject root("");
    jsObject* a = root.AddChild(new jsObject("a"));
    root.AddChild(new jsObject("b"));
    EXPECT_EQ(root[0], a);
    EXPECT_TRUE(root[2]->IsEmpty());
    EXPECT_TRUE(root[-1]->IsEmpty());
}

TEST(jsObject, PathsAndUrls) {
    UsersTree t;
    // The path leaves out the top node and joins keys with '.', while Url joins them with '/' and
    // starts with '/'.
    EXPECT_EQ(t.name->GetPathFromTopParent(), "Users.17.Name");
    EXPECT_EQ(t.name->Url(), "/Users/17/Name");
    EXPECT_EQ(t.name->GetTopParent(), &t.root);
    EXPECT_EQ(t.root.GetTopParent(), nullptr);
    EXPECT_EQ(t.root.GetPathFromTopParent(), "");
    EXPECT_TRUE(*t.name == "Name/rest");
    EXPECT_EQ(t.root.FindChildByUrlCommand("Users/17/Name"), t.name);
    // The command stops at '?', so "Users?x=1" finds Users.
    EXPECT_EQ(t.root.FindChildByUrlCommand("Users?x=1"), t.users);
    EXPECT_TRUE(t.root.FindChildByUrlCommand("Nobody")->IsEmpty());
    // "Users=3" matches the key and returns the matched length, 5. The shorter "User" does not
    // match and gives -1.
    EXPECT_EQ(t.users->CompareUrl("Users=3"), 5);
    EXPECT_EQ(t.users->CompareUrl("User"), -1);
}

TEST(jsObject, NodesBuiltFromAKeyOrFromItsTextAreFoundAlike) {
    static const jsKey kShared("objectTestShared");
    jsObject parent("parent");
    jsValue* byKey = parent.AddChild(new jsValue(kShared));
    jsString* byText = parent.AddChild(new jsString("objectTestShared"));
    // A node built from a jsKey and one built from the same text share the interned key.
    EXPECT_EQ(byKey->Key(), byText->Key());
    EXPECT_EQ(parent.FindChildByKey("objectTestShared"), byKey);
}

TEST(jsObject, CreateKeyFormatsNumbers) {
    // 26 is hex 1A, padded to 8 digits. Width 0 gives decimal "26", -1 at width 8 gives FFFFFFFF,
    // and -5 at width 2 gives "-5".
    EXPECT_EQ(jsObject::CreateKey(26, 8), "0000001A");
    EXPECT_EQ(jsObject::CreateKey(26, 0), "26");
    EXPECT_EQ(jsObject::CreateKey(-1, 8), "FFFFFFFF");
    EXPECT_EQ(jsObject::CreateKey(-5, 2), "-5");
    EXPECT_STREQ(jsIntegerString(-42).c_str(), "-42");
}

TEST(jsObject, GenerateKeyAvoidsExistingChildren) {
    jsObject root("");
    const std::string key = root.generateKey(0, "");
    EXPECT_FALSE(key.empty());
    // A generated key is at most seven characters and is never an existing child's key.
    EXPECT_LE(key.size(), 7u);
    EXPECT_TRUE(root.FindChildByKey(key.c_str())->IsEmpty());

    const std::string seeded = root.generateKey(42, "K");
    // The same seed draws the same key while the children are unchanged.
    EXPECT_EQ(root.generateKey(42, "K"), seeded);  // same seed, same draw
    root.AddChild(new jsObject(seeded.c_str()));
    const std::string next = root.generateKey(42, "K");
    // Once the seeded key is taken, the next draw differs but keeps the prefix.
    EXPECT_NE(next, seeded);
    EXPECT_EQ(next[0], 'K');

    root.AddChild(new jsObject("LONGPRE"));
    // The 7-character limit cuts "LONGPREFIX" to "LONGPRE", and that key is taken, so the result
    // is empty.
    EXPECT_EQ(root.generateKey(1, "LONGPREFIX"), "");  // the only candidate is taken
}

TEST(jsObject, GetCopyCopiesTheSubtreeAsPlainObjectsAndValues) {
    UsersTree t;
    t.name->SetString("Ann");
    jsValue* age = t.user17->AddChild(new jsValue("Age", nullptr, nullptr, 0, 150));
    age->SetInt(42);
    // The copy gets the new key "18", plain jsObject and jsValue types, the values and limits of
    // the source, and no parent.
    std::unique_ptr<jsObject> copy(t.user17->GetCopy("18", nullptr));
    EXPECT_STREQ(copy->GetKey(), "18");
    EXPECT_EQ(copy->GetTypeName(), _jsTYPE_jsObject);
    EXPECT_EQ((*copy)["Name"]->Value(), "Ann");
    auto* copiedAge = static_cast<jsValue*>((*copy)["Age"]);
    EXPECT_EQ(copiedAge->Get(), 42);
    EXPECT_EQ(copiedAge->GetMax(), 150);
    EXPECT_EQ(copy->GetParent(), nullptr);
}

TEST(jsObject, FollowedValuesAreTakenWhenTheTreeFollowsPositively) {
    FollowRoot configRoot(1);
    jsObject* user = configRoot.AddChild(new jsObject("user"));
    jsValue* volume = user->AddChild(new jsValue("Volume"));
    volume->SetInt(3);
    volume->SetPropertyAddress(1, 0);

    FollowRoot deviceRoot(1);
    jsObject* deviceUser = deviceRoot.AddChild(new jsObject("deviceUser"));
    jsValue* deviceVolume = deviceUser->AddChild(new jsValue("Volume"));
    deviceVolume->SetPropertyAddress(1, 0);
    jsValue* unaddressed = deviceUser->AddChild(new jsValue("Other"));

    // Only children with a property address get a follow ref, matched here by key "Volume".
    // "Other" has no address and is skipped.
    deviceUser->FollowObjectChildren(user);
    EXPECT_TRUE(deviceVolume->GetFollowRef().IsValid());
    EXPECT_FALSE(unaddressed->GetFollowRef().IsValid());

    volume->SetInt(7);
    // The device tree follows positively, so a change in the source is copied at once.
    EXPECT_EQ(deviceVolume->Get(), 7);
    volume->Unassign();  // an unassigned source is not copied
    EXPECT_EQ(deviceVolume->Get(), 7);

    // The local value 1 is overwritten by Sync(false), which pulls the source's 9.
    volume->SetInt(9);
    deviceVolume->SetInt(1);
    deviceRoot.Sync(false);
    EXPECT_EQ(deviceVolume->Get(), 9);

    // Following null clears the follow refs.
    deviceUser->FollowObjectChildren(nullptr);
    EXPECT_FALSE(deviceVolume->GetFollowRef().IsValid());
}

TEST(jsObject, ChangesArePushedToTheFollowedNodeWhenTheTreeFollowsNegatively) {
    jsObject target("");
    jsValue* followed = target.AddChild(new jsValue("v"));
    FollowRoot root(-1);
    jsValue* follower = root.AddChild(new jsValue("v"));
    // root follows negatively, so follower's own SetInt pushes 5 into followed.
    follower->GetFollowRef().Assign(followed);
    follower->SetInt(5);
    EXPECT_EQ(followed->Get(), 5);
}

TEST(jsObject, SyncAndCheckFromObjectCompareChildrenByKey) {
    auto build = [](int value, const char* text) {
        auto* node = new jsObject("node");
        node->SetSyncFrom(true);
        node->SetCheckFrom(true);
        jsValue* v = node->AddChild(new jsValue("v"));
        v->SetCheckFrom(true);
        v->SetInt(value);
        jsString* s = node->AddChild(new jsString("s"));
        s->SetCheckFrom(true);
        s->SetString(text);
        return std::unique_ptr<jsObject>(node);
    };
    auto a = build(1, "x"), b = build(1, "x"), c = build(2, "y");
    // Only children with check-from set are compared, key by key. a and b hold equal values, while
    // c differs.
    EXPECT_TRUE(a->CheckFromObject(b.get()));
    EXPECT_FALSE(a->CheckFromObject(c.get()));
    EXPECT_FALSE(a->CheckFromObject(nullptr));

    // Syncing copies c's values into a, after which the check passes and s reads "y".
    a->SyncFromObject(c.get());
    EXPECT_TRUE(a->CheckFromObject(c.get()));
    EXPECT_EQ((*a)["s"]->Value(), "y");

    jsObject unflagged("node");
    EXPECT_TRUE(unflagged.CheckFromObject(nullptr));  // check-from clear: always true
}

TEST(jsObject, CastMatchesOnlyTheExactTypeNamePointer) {
    static const char kSameText[] = "jsValue";  // the text of jsValue's name, another pointer
    jsObject plain("plain");
    jsValue value("value");
    jsValue lookalike("lookalike", nullptr, kSameText);
    CountNode count;
    struct Case {
        jsObject* node;
        bool isObject, isValue, isCount;
    };
    const Case cases[] = {
        {&plain, true, false, false}, {&value, false, true, false},   {&lookalike, false, false, false},
        {&count, false, false, true}, {jsEmpty, false, false, false}, {nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node != nullptr ? c.node->GetKey() : "null");
        // Casts match the exact type name, not inheritance. jsValue does not cast to jsObject, and
        // CountNode does not cast to jsValue. The empty object and null give null.
        EXPECT_EQ(jsCast<jsObject>(c.node), c.isObject ? c.node : nullptr);
        EXPECT_EQ(jsCast<jsValue>(c.node), c.isValue ? c.node : nullptr);
        EXPECT_EQ(jsCast<CountNode>(c.node), c.isCount ? c.node : nullptr);
        const jsObject* constant = c.node;
        EXPECT_EQ(jsCast<CountNode>(constant), c.isCount ? constant : nullptr);
    }
}

TEST(jsEmptyObject, IsSharedAndCannotBeChanged) {
    EXPECT_EQ(jsEmpty, &emptyObject);
    EXPECT_TRUE(emptyObject.IsEmpty());
    EXPECT_STREQ(emptyObject.GetKey(), "empty");
    jsonHandler json;
    ASSERT_EQ(json.Parse("{\"a\":1,\"b\":{\"c\":\"x\"}}"), 0);
    // The shared empty object ignores JSON building and Delete, so it stays childless and
    // undeleted.
    emptyObject.CreateOrUpdateFromJson(json);
    emptyObject.CreateFromJson(json);
    emptyObject.Delete();
    EXPECT_EQ(emptyObject.ChildCount(), 0);
    EXPECT_FALSE(emptyObject.IsDeleted());
}

TEST(jsList, ItemsMoveBetweenListsAndLeaveOnDestruction) {
    struct Item : jsListItemBase {};
    jsListBase a, b;
    Item one, two;
    a.Add(&one);
    a.Add(&two);
    // Adding a member again leaves its position unchanged.
    a.Add(&one);  // already here: stays in place
    EXPECT_EQ(a.GetFirst(), &one);
    EXPECT_EQ(one.GetNext(), &two);

    // Adding to another list moves the item out of the first.
    b.Add(&one);
    EXPECT_FALSE(a.IsMember(&one));
    EXPECT_TRUE(b.IsMember(&one));
    EXPECT_EQ(a.GetFirst(), &two);

    a.Remove(&one);  // not a member of a: nothing
    EXPECT_TRUE(b.IsMember(&one));
    // SetList(nullptr) takes the item off its list.
    two.SetList(nullptr);
    EXPECT_EQ(a.GetFirst(), nullptr);
    {
        Item temporary;
        temporary.SetList(&b);
        EXPECT_EQ(b.GetLast(), &temporary);
    }
    EXPECT_EQ(b.GetLast(), &one);
    {
        jsListBase shortLived;
        shortLived.Add(&two);
    }
    EXPECT_EQ(two.GetList(), nullptr);
}
