// SPDX-License-Identifier: Apache-2.0
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace quivarel {
char g_err[kErrorSize];
}  // namespace quivarel

extern "C" QVACME_EXPORT void acme_set_error(const char *format, ...) {
  if (!format) {
    quivarel::clear_error();
    return;
  }
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts at the buffer: at most 1023 characters and the NUL.
  std::vsnprintf(quivarel::g_err, sizeof quivarel::g_err, format, ap);
  va_end(ap);
}
