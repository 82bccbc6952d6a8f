// SPDX-License-Identifier: Apache-2.0
// A shared library loaded at run time (libcurl, ldns, expat): only a run
// that calls one maps it and the libraries it needs in turn. The library
// stays loaded for the rest of the process.
#pragma once

#include <string>

namespace qvacme {

class SharedLibrary {
 public:
  // Opens soname ("libcurl.so.4") with every symbol bound at once.
  explicit SharedLibrary(const char* soname);
  // Closes the library again when a symbol was missing.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Points slot at the function or object called name; nullptr after a
  // failure (this one or an earlier one).
  template <typename T>
  void bind(T*& slot, const char* name) {
    slot = reinterpret_cast<T*>(symbol(name));
  }
  // "" when the library and every symbol bound so far were found, else one
  // line: "cannot load libcurl.so.4: <the dynamic linker's reason>".
  const std::string& why() const { return why_; }

 private:
  void* symbol(const char* name);

  const std::string soname_;
  void* handle_ = nullptr;
  std::string why_;
};

}  // namespace qvacme
