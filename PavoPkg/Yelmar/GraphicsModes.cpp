// The mode list of the first graphics output device and the one-of it puts on the form.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/GraphicsOutput.h>

#include "Yelmar.h"
#include "YelmarForms.h"
#include "YelmarStrings.h"

namespace yelmar {
namespace {

// Finds a graphics device whose modes can be read and offers them on the form as a choice.
// GraphicsOutputNotify walks the devices, QueryModes copies the resolutions of one, and
// PublishModes turns them into a one-of whose values are list indexes. The first device that
// passes both steps supplies the list for gYelmar, and the event is then closed. A device that
// fails is passed over for the next.
constexpr UINT16 LabelResolutionList = 1;
constexpr UINT16 LabelResolutionListEnd = 0xFFFF;
constexpr EFI_QUESTION_ID QuestionNextResolution = 0x0002;
// Must equal the place of the chosen index in the form state: 16 characters of 2 bytes come before
// it, which makes 32.
constexpr UINT16 NextResolutionOffset = 32;

// Releases its buffer on whichever return PublishModes takes. The allocation can fail, so Buffer
// has to be checked before use.
struct OpCodeBufferOwner {
  HiiOpCodeBuffer *Buffer = HiiOpBufferNew();
  ~OpCodeBufferOwner() {
    if (Buffer != nullptr) HiiOpBufferRelease(Buffer);
  }
};

// Queries every mode of Gop into a new list; an interface without modes or a failed
// query gives no list.
zorn::PoolPtr<GraphicsMode[]> QueryModes(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINTN *Count) {
  *Count = 0;
  if (Gop->Mode == nullptr || Gop->Mode->MaxMode == 0) return nullptr;
  UINTN ModeCount = Gop->Mode->MaxMode;
  zorn::PoolPtr<GraphicsMode[]> Modes(PoolAlloc(ModeCount * sizeof(GraphicsMode)));
  if (Modes.get() == nullptr) return nullptr;
  for (UINTN Index = 0; Index < ModeCount; Index++) {
    UINTN InfoSize = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    EFI_STATUS Status = Gop->QueryMode(Gop, static_cast<UINT32>(Index), &InfoSize, &Info);
    // Takes ownership before the checks, so the firmware's buffer is freed on the early return as
    // well.
    zorn::PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> InfoOwner(Info);
    if (EFI_ERROR(Status) || Info == nullptr || InfoSize < sizeof(*Info)) return nullptr;
    Modes[Index] = {Info->HorizontalResolution, Info->VerticalResolution};
  }
  *Count = ModeCount;
  return Modes;
}

// Puts the one-of of the modes between the resolution-list labels of form 1.
EFI_STATUS PublishModes(CONST GraphicsMode *Modes, UINTN Count) {
  OpCodeBufferOwner Options, Start, End;
  if (Options.Buffer == nullptr || Start.Buffer == nullptr || End.Buffer == nullptr)
    return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Two 32-bit values need at most 10 digits each: with the "x" and the terminator that is 22
    // characters, so 32 do not cut the text.
    CHAR16 Text[32];
    WideFormat(Text, sizeof(Text), u"%Ldx%Ld", static_cast<INT64>(Modes[Index].Horizontal),
               static_cast<INT64>(Modes[Index].Vertical));
    EFI_STRING_ID Id = HiiStringStore(gYelmar.HiiHandle, 0, Text);
    if (Id == 0) return EFI_OUT_OF_RESOURCES;
    // The option's value is the position in the list, which CommitResolution later uses as its
    // index; the order here and in gYelmar.Modes must stay the same.
    if (CreateOneOfOptionOpCode(Options.Buffer, Id, 0, EFI_IFR_TYPE_NUM_SIZE_32, Index) == nullptr)
      return EFI_OUT_OF_RESOURCES;
  }
  // The start buffer carries its label and then the new one-of, the end buffer its label alone.
  // The labels mark the stretch of the form to be replaced.
  if (IfrGuidLabelOpCode(Start.Buffer, LabelResolutionList) == nullptr ||
      CreateOneOfOpCode(Start.Buffer, QuestionNextResolution, 1, NextResolutionOffset, STR_CHANGE_PROMPT,
                        STR_CHANGE_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options.Buffer) == nullptr ||
      IfrGuidLabelOpCode(End.Buffer, LabelResolutionListEnd) == nullptr)
    return EFI_OUT_OF_RESOURCES;
  EFI_GUID FormSetGuid = YelmarFormSetGuid;
  return HiiFormLabelUpdate(gYelmar.HiiHandle, &FormSetGuid, 1, Start.Buffer, End.Buffer);
}

}  // namespace

VOID EFIAPI GraphicsOutputNotify(EFI_EVENT Event, VOID *) {
  ASSERT(Event == gYelmar.GraphicsEvent);
  if (Event != gYelmar.GraphicsEvent) return;
  // A pass handles one device. The loop ends when a list is published or when neither the
  // registration nor the one-time database lookup yields another device.
  for (;;) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, gYelmar.GraphicsRegistration,
                                            reinterpret_cast<VOID **>(&Gop));
    if (EFI_ERROR(Status) || Gop == nullptr) {
      // The registration reports only devices installed after it: a device that was
      // already present at start is taken once from the whole database.
      if (gYelmar.PresentDeviceChecked) return;
      // Set before the lookup, so that a device found there and then rejected is not fetched again
      // without end.
      gYelmar.PresentDeviceChecked = TRUE;
      Gop = nullptr;
      Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop));
      if (EFI_ERROR(Status) || Gop == nullptr) return;
    }
    UINTN Count = 0;
    zorn::PoolPtr<GraphicsMode[]> Modes = QueryModes(Gop, &Count);
    if (Modes.get() == nullptr) continue;
    if (EFI_ERROR(PublishModes(Modes.get(), Count))) continue;
    // Ownership moves to the global state once the form shows the modes; until then a failure
    // frees the list.
    gYelmar.Modes = Modes.release();
    gYelmar.ModeCount = Count;
    Status = gBS->CloseEvent(gYelmar.GraphicsEvent);
    ASSERT_EFI_ERROR(Status);
    // A null event is also how YelmarUnload knows that there is a mode list to free.
    gYelmar.GraphicsEvent = nullptr;
    gYelmar.GraphicsRegistration = nullptr;
    return;
  }
}

}  // namespace yelmar
