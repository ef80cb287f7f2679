// The list of stand-ins registered with the program.
#include <HostPlatform/Extension.h>

namespace host {

std::vector<Extension> &Extensions() {
  static std::vector<Extension> List;
  return List;
}

void RegisterExtension(Extension Item) {
  Extensions().push_back(std::move(Item));
}

}  // namespace host
