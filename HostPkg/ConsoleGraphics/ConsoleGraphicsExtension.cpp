// --console-graphics: graphics output on the console handle (see ConsoleGraphics.h).
#include <HostPlatform/Extension.h>

#include <memory>

#include "ConsoleGraphics.h"

namespace {

bool gWanted = false;

// Registers from its constructor, before main runs. The option callback sets gWanted, and the
// platform callback does nothing without it.
host::ExtensionRegistrar gConsoleGraphics(
    {"console-graphics",
     {{"console-graphics", "",
       "graphics output on the console handle: 640x480, 800x600 and 1024x768, tied to the text modes 80x25, "
       "100x31 and 128x40 that the console offers after a disconnect and connect",
       [](const std::string &, std::string &) {
         gWanted = true;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       if (!gWanted) return EFI_SUCCESS;
       auto Graphics = std::make_shared<host_graphics::ConsoleGraphics>(P);
       EFI_STATUS Status = Graphics->Install();
       // The callback holds a reference, so the object outlives this function and is destroyed at
       // teardown, also when Install failed.
       P.AtTeardown([Graphics]() mutable { Graphics.reset(); });
       return Status;
     }});

}  // namespace
