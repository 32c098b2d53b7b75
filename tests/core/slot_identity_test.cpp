/*
 * Checks how a slot's name and port are found from a path, a host name or an environment variable.
 * A korva slot gets port 19998 plus its number, while a kube slot gets 19999 whatever its number.
 * The tables mark an input without a slot by an empty name, and then the error text is compared
 * instead.
 */
#include "core/slot_identity.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

struct Case {
  std::string input;
  std::string name;  // empty: no slot
  int port;
};

TEST(SlotIdentity, FromPathTakesTheNearestSlotDirectory) {
  // The match nearest the end of the path wins. Slot 12 gives 19998 + 12 = 20010, and "03" counts
  // as 3 but keeps its spelling in the name.
  const Case cases[] = {
      {"/home/u/korva-slot-2/tools/sub", "korva-slot-2", 20000},
      {"/work/korva-slot-1", "korva-slot-1", 19999},
      {"/work/korva-slot-12-old/x", "korva-slot-12-old", 20010},
      {"/work/korva-slot-03", "korva-slot-03", 20001},
      {"/work/korva-slot-5/korva-slot-0/x", "korva-slot-5", 20003},  // slot 0 is passed over
      {"/work/korva-slot-1/inner/korva-slot-4", "korva-slot-4", 20002},
      {"/pods/kube-slot-4/src", "kube-slot-4", 19999},
      // A number whose port would pass 65535 still names the slot, but gives no port (0).
      {"/work/korva-slot-45537", "korva-slot-45537", 65535},
      {"/work/korva-slot-45538", "korva-slot-45538", 0},
      {"/work/korva-slot-2147483648", "korva-slot-2147483648", 0},
      {"/work/korva-slot-4294967297", "korva-slot-4294967297", 0},
      {"/work/korva-slot-123456789012345678901234567890", "korva-slot-123456789012345678901234567890", 0},
      {"/work/Korva-slot-1", "", 0},
      {"/work/korva-slot-", "", 0},
      {"/work/korva-slot--3", "", 0},
      {"/", "", 0},
  };
  for (const Case& c : cases) {
    auto info = slotInfoFromPath(c.input);
    if (c.name.empty()) {
      ASSERT_FALSE(info) << c.input;
      EXPECT_EQ(info.error().message(),
                "not inside a korva-slot-N or kube-slot-N worktree (current path: " + c.input + ")");
      continue;
    }
    ASSERT_TRUE(info) << c.input << ": " << info.error().message();
    EXPECT_EQ(info->name, c.name) << c.input;
    // 45537 lands exactly on 65535, the highest port. 4294967297 is 2^32 + 1 and would pass for
    // slot 1 if cut to 32 bits, so the expected 0 catches a wrapped number.
    EXPECT_EQ(info->port, c.port) << c.input;
  }
}

TEST(SlotIdentity, FromHostNameFindsAKubeSlotComponent) {
  // Unlike in paths, leading zeros are dropped from the name: "03" becomes "3". What follows the
  // number is left out, and slot 0 is passed over here too.
  const Case cases[] = {
      {"kube-slot-2-0", "kube-slot-2", 19999},
      {"pod.kube-slot-03.ns.svc", "kube-slot-3", 19999},
      {"kube-slot-0.kube-slot-7", "kube-slot-7", 19999},
      {"kube-slot-0004294967297-0", "kube-slot-4294967297", 19999},
      {"workstation", "", 0},
      {"korva-slot-2", "", 0},
  };
  for (const Case& c : cases) {
    auto info = slotInfoFromHostnameStr(c.input);
    if (c.name.empty()) {
      ASSERT_FALSE(info) << c.input;
      EXPECT_EQ(info.error().message(), "hostname \"" + c.input + "\" contains no kube-slot-N component");
      continue;
    }
    ASSERT_TRUE(info) << c.input;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->port, c.port);
  }
}

TEST(SlotIdentity, EnvironmentOverrideWinsWithTheDefaultPort) {
  // The name fits neither slot pattern and is taken as given; its 7 has no effect on the port.
  MapEnvironment env{{"KORVA_SLOT", "slot-7"}};
  auto info = currentSlotInfo(env);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "slot-7");
  EXPECT_EQ(info->port, 19999);
}

}  // namespace
}  // namespace korva
