// SPDX-License-Identifier: Apache-2.0
// The process-wide error text. acme_set_error (public header) is the one
// setter; these helpers only read or empty it.
#ifndef QUIVAREL_BASE_ERROR_H_
#define QUIVAREL_BASE_ERROR_H_

#include "quivarel-acme.h"

namespace quivarel {

constexpr int kErrorSize = 1024;
extern char g_err[kErrorSize];

inline void clear_error() { g_err[0] = '\0'; }

}  // namespace quivarel

#endif  // QUIVAREL_BASE_ERROR_H_
