// ConfirmSave in the image's own process, with translations whose first letters
// coincide: the yes test comes first, so it wins.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include "Vintrel.h"

extern "C" CHAR16 *gDisplayLibText[];

namespace {

TEST(ConfirmSave, YesIsTestedBeforeNo) {
  host::Platform P;
  host_devices::MachineDevices Devices;
  ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
  UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
  UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
  ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
  CHAR16 *Yes = gDisplayLibText[16];
  CHAR16 *No = gDisplayLibText[17];
  CHAR16 Oui[] = u"Oui";
  CHAR16 Oublier[] = u"oublier";
  gDisplayLibText[16] = Oui;
  gDisplayLibText[17] = Oublier;
  struct Case {
    const char *Keys;
    UINTN Answer;
  };
  // The first key is the pending one, read and dropped.
  for (const Case &C : {Case{"xo", ActionSubmit}, {"xO", ActionSubmit}, {"xy{Esc}", ActionNone}}) {
    P.FeedKeys(C.Keys);
    EXPECT_EQ(EngineConfirmSave(), C.Answer) << C.Keys;
  }
  gDisplayLibText[16] = Yes;
  gDisplayLibText[17] = No;
  CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
}

}  // namespace
