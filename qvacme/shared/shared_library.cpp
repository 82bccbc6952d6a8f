// SPDX-License-Identifier: Apache-2.0
#include "shared/shared_library.h"

#include <dlfcn.h>

namespace qvacme {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  // RTLD_NOW as qvacme itself is linked: no lazy binding later, in a
  // signal handler or on the cleanup thread.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) why_ = "cannot load " + soname_ + ": " + dlerror();
}

SharedLibrary::~SharedLibrary() {
  if (handle_ && !why_.empty()) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) {
  if (!why_.empty()) return nullptr;
  dlerror();
  void* found = dlsym(handle_, name);
  if (!found) {
    const char* reason = dlerror();
    why_ = "cannot load " + soname_ + ": " + (reason ? reason : std::string(name) + " is missing");
  }
  return found;
}

}  // namespace qvacme
