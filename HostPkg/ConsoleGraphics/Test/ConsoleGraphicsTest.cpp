/*
 * Drives the graphics protocol through the platform's boot services, as a client would, and checks
 * that the text size changes only on a reconnect. Mode numbers outside the list must be refused by
 * both calls.
 */
#include <gtest/gtest.h>

#include "ConsoleGraphics.h"

namespace {

// Null driver arguments leave the choice of drivers open, so the graphics binding is stopped and
// started along with whatever else manages the console.
struct Reconnect {
  host::Platform &P;
  void operator()() {
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    Bs->DisconnectController(P.ConsoleHandle(), nullptr, nullptr);
    Bs->ConnectController(P.ConsoleHandle(), nullptr, nullptr, TRUE);
  }
};

EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGop(host::Platform &P) {
  VOID *Gop = nullptr;
  P.BootServices()->HandleProtocol(P.ConsoleHandle(), &gEfiGraphicsOutputProtocolGuid, &Gop);
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Gop);
}

// Each resolution brings its own text mode back after a reconnect; the text mode stays
// until the console is rebuilt, and a reconnect without a mode change keeps it.
TEST(ConsoleGraphicsTest, TextModeFollowsTheResolutionOnReconnect) {
  host::PlatformConfig Config;
  Config.Columns = 100;
  Config.Rows = 31;
  host::Platform P(Config);
  // Declared after P, so it is destroyed first, while the boot services its destructor calls still
  // exist.
  host_graphics::ConsoleGraphics G(P);
  ASSERT_EQ(G.Install(), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGop(P);
  ASSERT_NE(Gop, nullptr);
  EXPECT_EQ(Gop->Mode->MaxMode, 3u);
  EXPECT_EQ(Gop->Mode->Info->HorizontalResolution, 800u) << "tied to the starting 100x31";
  Reconnect{P}();
  EXPECT_EQ(P.Columns(), 100u);

  // The order makes each step a real change from the one before: 100 columns, then 128, 80 and 100
  // again.
  struct Case {
    UINT32 Mode;
    unsigned Columns, Rows;
  } Cases[] = {{2, 128, 40}, {0, 80, 25}, {1, 100, 31}};
  for (const Case &C : Cases) {
    unsigned Before = P.Columns();
    ASSERT_EQ(Gop->SetMode(Gop, C.Mode), EFI_SUCCESS);
    EXPECT_EQ(P.Columns(), Before) << "not before the console is rebuilt";
    Reconnect{P}();
    EXPECT_EQ(P.Columns(), C.Columns);
    EXPECT_EQ(P.Rows(), C.Rows);
  }
  EXPECT_EQ(Gop->SetMode(Gop, 3), EFI_UNSUPPORTED);
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  EXPECT_EQ(Gop->QueryMode(Gop, 3, &Size, &Info), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Gop->QueryMode(Gop, 2, &Size, &Info), EFI_SUCCESS);
  EXPECT_EQ(Info->HorizontalResolution, 1024u);
  EXPECT_EQ(Info->VerticalResolution, 768u);
  P.BootServices()->FreePool(Info);
  EXPECT_NE(P.DebugLog().find("[host] console rebuilt 128x40"), std::string::npos) << P.DebugLog();
}

}  // namespace
