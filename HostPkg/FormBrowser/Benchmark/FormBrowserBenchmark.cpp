// A form set of N callback checkboxes over one buffer varstore: reading it, opening it
// (parse, ExtractConfig, FORM_OPEN to every question, one display) and opening it to
// change one question and submit.
#include <HostDevices/HiiServices.h>
#include <HostFormBrowser/FormBrowser.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"
#include "FormSet.h"

namespace {

// One GUID names the form set, its varstore and the package list, and SendForm is later given the
// same one to pick the form set.
EFI_GUID SetGuid = {0x4D5E6F70, 0x8192, 0x4A3B, {0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0x01, 0x12, 0x23}};
// Runs 1, 2, 3 over the displays of one SendForm call. Both 0 and 3 answer with an exit, and
// nothing here sets it back, so each benchmark pass assigns it before sending.
int gChoose = 0;  // 1: change the first question, then submit

EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
  // The value in one display, the submit in the next (a request carries no value).
  if (gChoose == 1) {
    // ForwardLink points at the Link member inside the first statement, so taking off that
    // member's offset gives the statement itself. The form must have at least one statement,
    // because an empty list would link back to its own head.
    Input->Chosen = reinterpret_cast<FormDisplayStatement *>(
        reinterpret_cast<uint8_t *>(Form->Items.ForwardLink) - OFFSET_OF(FormDisplayStatement, Link));
    Input->NewValue.Scalar.u8 = 1;
    gChoose = 2;
  } else if (gChoose == 2) {
    Input->Request = ActionSubmit;
    gChoose = 3;
  } else {
    Input->Request = ActionExit;
  }
  return EFI_SUCCESS;
}
VOID EFIAPI EndDisplay() {}
// A fixed answer, so a question about unsaved changes never waits for input.
UINTN EFIAPI ConfirmSave() {
  return ActionDiscard;
}

// Supplies no values: Progress stays at the start of the request and Results is null, which goes
// with the EFI_NOT_FOUND result.
EFI_STATUS EFIAPI Extract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                          EFI_STRING *Progress, EFI_STRING *Results) {
  *Progress = Request;
  *Results = nullptr;
  return EFI_NOT_FOUND;
}
// Reports success without keeping the text, so a submitted value is not stored on the driver's
// side.
EFI_STATUS EFIAPI Route(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                        EFI_STRING *Progress) {
  *Progress = Configuration;
  return EFI_SUCCESS;
}
// Leaves the value and the action request as they came in, so a callback costs little more than
// the call.
EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                           EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_SUCCESS;
}

// Member order matters: Hii and Browser take the address of the boot services in Services, so
// Services is built before them and destroyed after them.
struct Machine {
  zorn_test::FakeMachine Fake;
  zorn_test::FakeBootServices Services;
  host_devices::HiiServices Hii{&Services.BootServices};
  host_form_browser::FormBrowser Browser{&Services.BootServices};
  FormDisplayProtocol Display{ShowForm, EndDisplay, ConfirmSave};
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access{Extract, Route, Callback};
  std::vector<uint8_t> Package;
  EFI_HII_HANDLE List = nullptr;

  // Count may be at most 65280, since question ids start at 0x100 and have 16 bits.
  explicit Machine(size_t Count) {
    EFI_HANDLE Handle = Services.NewHandle();
    Services.InstallProtocol(Handle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
    Services.InstallProtocol(Handle, gEfiHiiStringProtocolGuid, Hii.String());
    Services.InstallProtocol(Services.NewHandle(), gFormDisplayProtocolGuid, &Display);
    // Runs after the database and string protocols are installed so that it can find them, and
    // before HiiPackagesAdd needs them.
    UefiHiiServicesLibConstructor(gImageHandle, gST);
    Browser.Install(nullptr);
    EFI_HANDLE Driver = Services.NewHandle();
    Services.InstallProtocol(Driver, gEfiHiiConfigAccessProtocolGuid, &Access);

    HiiOpCodeBuffer *Ops = HiiOpBufferNew();
    EFI_IFR_FORM_SET FormSet = {};
    std::memcpy(&FormSet.Guid, &SetGuid, sizeof(EFI_GUID));
    // The last argument opens a scope, as it does for the form below. The two end opcodes after
    // the loop close the form first and then the form set.
    HiiOpAppendExt(Ops, &FormSet, EFI_IFR_FORM_SET_OP, sizeof(FormSet), 0, 1);
    struct {
      EFI_IFR_VARSTORE Header;
      char Name[2];
    } Store = {};
    std::memcpy(&Store.Header.Guid, &SetGuid, sizeof(EFI_GUID));
    Store.Header.VarStoreId = 1;
    // One byte for each checkbox, matching the offsets given out in the loop.
    Store.Header.Size = static_cast<UINT16>(Count);
    Store.Name[0] = 'V';
    HiiOpAppend(Ops, &Store, EFI_IFR_VARSTORE_OP, sizeof(Store));
    EFI_IFR_FORM Form = {};
    Form.FormId = 1;
    HiiOpAppendExt(Ops, &Form, EFI_IFR_FORM_OP, sizeof(Form), 0, 1);
    for (size_t I = 0; I < Count; I++) {
      // Checkbox 3 gets question id 0x103 and varstore offset 3. The callback flag is what makes
      // the browser call Callback for it.
      CreateCheckBoxOpCode(Ops, static_cast<EFI_QUESTION_ID>(0x100 + I), 1, static_cast<UINT16>(I), 2, 3,
                           EFI_IFR_FLAG_CALLBACK, 0);
    }
    CreateEndOpCode(Ops);
    CreateEndOpCode(Ops);
    // Four bytes for the total length and four for the package header come before the opcodes.
    // With 100 bytes of opcodes the total is 108, and the header holds length 104 in its low 24
    // bits and the package type in the top byte.
    Package.resize(8 + Ops->Position);
    UINT32 Total = static_cast<UINT32>(Package.size());
    UINT32 Header = static_cast<UINT32>(4 + Ops->Position) | (EFI_HII_PACKAGE_FORMS << 24);
    std::memcpy(Package.data(), &Total, 4);
    std::memcpy(Package.data() + 4, &Header, 4);
    std::memcpy(Package.data() + 8, Ops->Buffer, Ops->Position);
    HiiOpBufferRelease(Ops);
    List = HiiPackagesAdd(&SetGuid, Driver, Package.data(), nullptr);
  }
  ~Machine() {
    // The list is removed while the database pointer is still set. The globals are cleared
    // afterwards because they outlive this object and its Hii member.
    HiiPackagesRemove(List);
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
  }
};

void ReadFormSet(benchmark::State &State) {
  // Built before the loop, so the set-up is not part of the measured time.
  Machine M(static_cast<size_t>(State.range(0)));
  std::string Error;
  for (auto _ : State) {
    // Skips the leading total length, so the reader starts at the package header.
    auto Sets = host_form_browser::ReadFormSets(M.Package.data() + 4, M.Package.size() - 4, Error);
    benchmark::DoNotOptimize(Sets);
  }
}
BENCHMARK(ReadFormSet)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void OpenFormSet(benchmark::State &State) {
  Machine M(static_cast<size_t>(State.range(0)));
  for (auto _ : State) {
    gChoose = 0;
    EFI_STATUS Status =
        M.Browser.Protocol()->SendForm(M.Browser.Protocol(), &M.List, 1, &SetGuid, 0, nullptr, nullptr);
    if (Status != EFI_SUCCESS) State.SkipWithError("SendForm failed");
  }
}
BENCHMARK(OpenFormSet)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void OpenChangeAndSubmit(benchmark::State &State) {
  Machine M(static_cast<size_t>(State.range(0)));
  for (auto _ : State) {
    gChoose = 1;
    EFI_STATUS Status =
        M.Browser.Protocol()->SendForm(M.Browser.Protocol(), &M.List, 1, &SetGuid, 0, nullptr, nullptr);
    // A final 3 shows that both the change and the submit displays were reached; the status alone
    // would not tell.
    if (Status != EFI_SUCCESS || gChoose != 3) State.SkipWithError("SendForm failed");
  }
}
BENCHMARK(OpenChangeAndSubmit)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
