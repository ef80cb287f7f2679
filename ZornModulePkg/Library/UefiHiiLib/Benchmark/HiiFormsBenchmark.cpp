// Building pages at run time: many opcodes appended to one buffer, and the label update
// of a form that holds many questions, on the host platform's HII database.
#include <HostDevices/HiiServices.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

// Measures two costs of building forms: appending checkboxes to one opcode buffer, and replacing
// the questions between two labels of a registered form. Both benchmarks set up their fake
// services before the timed loop. LabelUpdate builds a package array by hand, registers it and
// then applies the same start and end buffers again and again. This GUID goes into the form-set
// opcode, the registration and the update, which have to agree for the form to be found.
EFI_GUID FormSetGuid = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};

// Appends Count checkboxes (14 bytes each); the buffer's reallocations are counted.
void AppendOpCodes(benchmark::State &State) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  const UINTN Count = static_cast<UINTN>(State.range(0));
  UINTN Reallocations = 0;
  for (auto _ : State) {
    HiiOpCodeBuffer *Ops = HiiOpBufferNew();
    // Reset here, so the counter reports the growth steps of one iteration and not their sum.
    Reallocations = 0;
    UINTN Size = Ops->BufferSize;
    for (UINTN Index = 0; Index < Count; Index++) {
      CreateCheckBoxOpCode(Ops, static_cast<EFI_QUESTION_ID>(0x100 + Index), 0x1000,
                           static_cast<UINT16>(Index), 2, 3, EFI_IFR_FLAG_CALLBACK, 0);
      // Growth is seen from outside, by a change of BufferSize after an append.
      if (Ops->BufferSize != Size) {
        Reallocations++;
        Size = Ops->BufferSize;
      }
    }
    benchmark::DoNotOptimize(Ops->Buffer);
    HiiOpBufferRelease(Ops);
  }
  State.counters["reallocations"] = static_cast<double>(Reallocations);
  State.counters["bytes"] = static_cast<double>(Count * sizeof(EFI_IFR_CHECKBOX));
}
BENCHMARK(AppendOpCodes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A registered form of Count questions between labels 0x1000 and 0xFFFF, replaced by a
// new set of Count questions on every iteration.
void LabelUpdate(benchmark::State &State) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  host_devices::HiiServices Hii{&Services.BootServices};
  EFI_HANDLE Handle = Services.NewHandle();
  Services.InstallProtocol(Handle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
  Services.InstallProtocol(Handle, gEfiHiiStringProtocolGuid, Hii.String());
  // Runs after both protocols are installed, since it looks them up.
  UefiHiiServicesLibConstructor(gImageHandle, gST);
  const UINTN Count = static_cast<UINTN>(State.range(0));

  // The form set: form 1 with the labels around Count questions.
  HiiOpCodeBuffer *Form = HiiOpBufferNew();
  EFI_IFR_FORM_SET FormSet = {};
  std::memcpy(&FormSet.Guid, &FormSetGuid, sizeof(EFI_GUID));
  FormSet.FormSetTitle = 2;
  HiiOpAppendExt(Form, &FormSet, EFI_IFR_FORM_SET_OP, sizeof(FormSet), 0, 1);
  EFI_IFR_FORM FormOp = {};
  FormOp.FormId = 1;
  FormOp.FormTitle = 2;
  HiiOpAppendExt(Form, &FormOp, EFI_IFR_FORM_OP, sizeof(FormOp), 0, 1);
  IfrGuidLabelOpCode(Form, 0x1000);
  for (UINTN Index = 0; Index < Count; Index++) {
    CreateCheckBoxOpCode(Form, static_cast<EFI_QUESTION_ID>(0x100 + Index), 0x1000,
                         static_cast<UINT16>(Index), 2, 3, 0, 0);
  }
  IfrGuidLabelOpCode(Form, 0xFFFF);
  // The form set and the form were each added with scope 1; these two end opcodes close the form,
  // then the form set.
  CreateEndOpCode(Form);
  CreateEndOpCode(Form);
  // Four bytes of total length and a 4-byte package header come before the opcodes.
  std::vector<UINT8> Array(8 + Form->Position);
  UINT32 Total = static_cast<UINT32>(Array.size());
  // The low 24 bits hold the package length, which counts this header but not the total in front
  // of it; the type is in the top 8 bits.
  UINT32 Header = static_cast<UINT32>(4 + Form->Position) | (EFI_HII_PACKAGE_FORMS << 24);
  std::memcpy(Array.data(), &Total, 4);
  std::memcpy(Array.data() + 4, &Header, 4);
  std::memcpy(Array.data() + 8, Form->Buffer, Form->Position);
  HiiOpBufferRelease(Form);
  EFI_HII_HANDLE List = HiiPackagesAdd(&FormSetGuid, nullptr, Array.data(), nullptr);

  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  // The new content begins and ends with the same labels as the old, so they are still there for
  // the next iteration to find.
  IfrGuidLabelOpCode(Start, 0x1000);
  for (UINTN Index = 0; Index < Count; Index++) {
    // The same count and ids as before, with other strings and the callback flag, so the form
    // keeps its size from one iteration to the next.
    CreateCheckBoxOpCode(Start, static_cast<EFI_QUESTION_ID>(0x100 + Index), 0x1000,
                         static_cast<UINT16>(Index), 4, 5, EFI_IFR_FLAG_CALLBACK, 0);
  }
  IfrGuidLabelOpCode(End, 0xFFFF);
  for (auto _ : State) {
    EFI_STATUS Status = HiiFormLabelUpdate(List, &FormSetGuid, 1, Start, End);
    if (Status != EFI_SUCCESS) State.SkipWithError("the label update failed");
  }
  HiiOpBufferRelease(Start);
  HiiOpBufferRelease(End);
  HiiPackagesRemove(List);
  // Cleared only after the list is removed, because the services they point to end with this
  // function.
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
}
BENCHMARK(LabelUpdate)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
