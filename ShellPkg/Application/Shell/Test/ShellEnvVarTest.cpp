/*
 * Checks the shell's cached list of environment variables, gShellEnvVarList, against a fake
 * variable store. Tests put variables into the store or the cache, run a load, store or assignment
 * call, and then compare both sides as text. CacheText and StoreText use the same form,
 * "name=value", "!" for non-volatile, then ";", so the two results can be compared directly. The
 * list is global while the fakes belong to each test, so the teardown empties it. Several tests
 * also make allocations or writes fail and check what is left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeBootServices.h"
#include "FakeVariableStore.h"
#include "ShellEnvVar.h"

namespace {

// UEFI attribute bits: 0x2 is boot-service access, and 0x3 adds the non-volatile bit 0x1.
constexpr UINT32 kVolatile = 0x2;
constexpr UINT32 kNonVolatile = 0x3;
EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

class EnvVarStore : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the nodes are released while the fake
  // services still exist, and the next test starts with an empty list.
  void TearDown() override { FreeEnvVarList(&gShellEnvVarList); }

  std::u16string CacheText() {
    std::u16string Text;
    for (ListLink *Link = GetFirstNode(&gShellEnvVarList); !ListIsHead(&gShellEnvVarList, Link);
         Link = ListNext(&gShellEnvVarList, Link)) {
      auto *Node = BASE_CR(Link, EnvVarNode, Link);
      Text += std::u16string(Node->Key) + u"=" + Node->Val + (Node->Attributes == kNonVolatile ? u"!" : u"") +
              u";";
    }
    return Text;
  }

  std::u16string StoreText() {
    std::u16string Text;
    for (const auto &Variable : Store.Variables) {
      // The store holds variables of several namespaces; only those under the shell's GUID belong
      // in the comparison.
      if (std::memcmp(&Variable.Guid, &gEnvVarNamespaceGuid, sizeof(EFI_GUID)) != 0) continue;
      Text += Variable.Name + u"=" + Store.Text(Variable.Name, Variable.Guid) +
              (Variable.Attributes == kNonVolatile ? u"!" : u"") + u";";
    }
    return Text;
  }

  zorn_test::FakeBootServices Services;
  zorn_test::FakeVariableStore Store;
};

TEST_F(EnvVarStore, CacheSetReplacesAndRemoveComparesWithCase) {
  EXPECT_EQ(EnvCacheSet(u"path", u"a", 4, kVolatile), EFI_SUCCESS);
  EXPECT_EQ(EnvCacheSet(u"cwd", u"fs0:\\", 12, kVolatile), EFI_SUCCESS);
  // Sizes are in bytes with the terminator: "bc" is 3 * 2 = 6. Setting an existing key changes its
  // value and attributes but keeps its place ahead of cwd.
  EXPECT_EQ(EnvCacheSet(u"path", u"bc", 6, kNonVolatile), EFI_SUCCESS);
  EXPECT_EQ(CacheText(), u"path=bc!;cwd=fs0:\\;");
  EXPECT_EQ(EnvCacheRemove(u"PATH"), EFI_NOT_FOUND);
  EXPECT_EQ(EnvCacheRemove(u"path"), EFI_SUCCESS);
  EXPECT_EQ(CacheText(), u"cwd=fs0:\\;");
  EXPECT_EQ(EnvCacheSet(nullptr, u"a", 4, kVolatile), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnvCacheSet(u"x", nullptr, 4, kVolatile), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnvCacheSet(u"x", u"a", 0, kVolatile), EFI_INVALID_PARAMETER);
  Services.FailAllocationsAfter = 1;  // the value copy succeeds, the key copy fails
  EXPECT_EQ(EnvCacheSet(u"new", u"a", 4, kVolatile), EFI_OUT_OF_RESOURCES);
  Services.FailAllocationsAfter = -1;
  EXPECT_EQ(CacheText(), u"cwd=fs0:\\;");
}

TEST_F(EnvVarStore, LoadListsEveryShellVariableOnceWithLongNamesAndValues) {
  std::u16string LongName(70, u'n');
  std::u16string BigValue(1500, u'v');  // 3000 bytes
  Store.PutText(u"first", gEnvVarNamespaceGuid, kVolatile, u"1");
  Store.PutText(u"foreign", OtherGuid, kVolatile, u"x");
  Store.PutText(LongName, gEnvVarNamespaceGuid, kNonVolatile, u"2");
  Store.PutText(u"big", gEnvVarNamespaceGuid, kVolatile, BigValue);
  Store.PutText(u"last", gEnvVarNamespaceGuid, kVolatile, u"3");
  ASSERT_EQ(LoadEnvVarList(&gShellEnvVarList), EFI_SUCCESS);
  EXPECT_EQ(CacheText(), u"first=1;" + LongName + u"=2!;big=" + BigValue + u";last=3;");
}

TEST_F(EnvVarStore, LoadFailureLeavesListUnchanged) {
  Store.PutText(u"a", gEnvVarNamespaceGuid, kVolatile, u"1");
  Store.PutText(u"b", gEnvVarNamespaceGuid, kVolatile, u"2");
  EnvCacheSet(u"kept", u"k", 4, kVolatile);
  // Memory runs out part-way through the load. Neither a nor b may then appear, and the entry that
  // was cached before must survive.
  Services.FailAllocationsAfter = 4;
  EXPECT_EQ(LoadEnvVarList(&gShellEnvVarList), EFI_OUT_OF_RESOURCES);
  Services.FailAllocationsAfter = -1;
  EXPECT_EQ(CacheText(), u"kept=k;");
}

TEST_F(EnvVarStore, StoreReplacesEverythingAndRefreshesCache) {
  Store.PutText(u"old", gEnvVarNamespaceGuid, kVolatile, u"o");
  Store.PutText(u"foreign", OtherGuid, kVolatile, u"x");
  ASSERT_EQ(LoadEnvVarList(&gShellEnvVarList), EFI_SUCCESS);
  ListLink Saved;
  ListInit(&Saved);
  // These two go to the store behind the cache's back, so Saved gets old, n1 and v1 while the
  // cache still knows just old.
  Store.PutText(u"n1", gEnvVarNamespaceGuid, kNonVolatile, u"one");
  Store.PutText(u"v1", gEnvVarNamespaceGuid, kVolatile, u"two");
  ASSERT_EQ(LoadEnvVarList(&Saved), EFI_SUCCESS);
  Store.PutText(u"later", gEnvVarNamespaceGuid, kVolatile, u"l");
  EXPECT_EQ(StoreEnvVarList(&Saved), EFI_SUCCESS);
  // The call empties the caller's list, so the test has nothing left in Saved to free.
  EXPECT_TRUE(IsListEmpty(&Saved));
  EXPECT_EQ(StoreText(), u"old=o;n1=one!;v1=two;");
  EXPECT_EQ(CacheText(), StoreText());
  EXPECT_NE(Store.Find(u"foreign", OtherGuid), nullptr);
}

TEST_F(EnvVarStore, StoreReportsFirstFailedWriteAndCacheFollowsStore) {
  Store.PutText(u"gone", gEnvVarNamespaceGuid, kVolatile, u"g");
  ASSERT_EQ(LoadEnvVarList(&gShellEnvVarList), EFI_SUCCESS);
  const CHAR16 *Environment[] = {u"a=1", u"b=2", u"c=3", nullptr};
  // The faults hit the first and the third name. The result must be the one for a, yet b is still
  // written, so a failed write does not end the run.
  Store.SetVariableFault = [](const std::u16string &Name, UINTN Size) -> EFI_STATUS {
    if (Name == u"a") return EFI_WRITE_PROTECTED;
    if (Name == u"c") return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(ApplyEnvAssignments(Environment), EFI_WRITE_PROTECTED);
  EXPECT_EQ(StoreText(), u"b=2;");
  EXPECT_EQ(CacheText(), u"b=2;");
}

TEST_F(EnvVarStore, AssignmentsSplitAtFirstEqualsAndAreVolatile) {
  Store.PutText(u"old", gEnvVarNamespaceGuid, kNonVolatile, u"o");
  // The first equals sign splits "x=a=b" into the name x and the value "a=b".
  const CHAR16 *Environment[] = {u"x=a=b", u"y=", nullptr};
  EXPECT_EQ(ApplyEnvAssignments(Environment), EFI_SUCCESS);
  EXPECT_EQ(StoreText(), u"x=a=b;");  // an empty value is no variable
  // An empty assignment list is valid and clears the shell's variables.
  const CHAR16 *Empty[] = {nullptr};
  EXPECT_EQ(ApplyEnvAssignments(Empty), EFI_SUCCESS);
  EXPECT_EQ(StoreText(), u"");
  // "z=1" is well formed and comes first, but is not written either: one bad entry rejects the
  // list before the store is touched.
  const CHAR16 *NoEquals[] = {u"z=1", u"bad", nullptr};
  Store.PutText(u"keep", gEnvVarNamespaceGuid, kVolatile, u"k");
  EXPECT_EQ(ApplyEnvAssignments(NoEquals), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreText(), u"keep=k;");
  Services.FailAllocationsAfter = 2;
  EXPECT_EQ(ApplyEnvAssignments(Environment), EFI_OUT_OF_RESOURCES);
  Services.FailAllocationsAfter = -1;
  EXPECT_EQ(StoreText(), u"keep=k;");
}

TEST_F(EnvVarStore, Volatility) {
  Store.PutText(u"nv", gEnvVarNamespaceGuid, kNonVolatile, u"1");
  Store.PutText(u"v", gEnvVarNamespaceGuid, kVolatile, u"1");
  BOOLEAN Volatile = FALSE;
  // Volatile starts as FALSE, so the TRUE checked next was written by the call: a missing variable
  // counts as volatile and is no error.
  EXPECT_EQ(ShellVariableIsVolatile(u"missing", &Volatile), EFI_SUCCESS);
  EXPECT_TRUE(Volatile);
  EXPECT_EQ(ShellVariableIsVolatile(u"nv", &Volatile), EFI_SUCCESS);
  EXPECT_FALSE(Volatile);
  EXPECT_EQ(ShellVariableIsVolatile(u"v", &Volatile), EFI_SUCCESS);
  EXPECT_TRUE(Volatile);
}

}  // namespace
