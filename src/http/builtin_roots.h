// SPDX-License-Identifier: Apache-2.0
// The built-in trust anchors used unless another set is installed.
#ifndef QUIVAREL_HTTP_BUILTIN_ROOTS_H_
#define QUIVAREL_HTTP_BUILTIN_ROOTS_H_

#include <cstddef>

namespace quivarel {

// Both PEM texts and the terminating NUL, which the PEM parser requires.
constexpr std::size_t kAcmeCaPemSize = 2730;
extern const char ACME_CA_PEM[kAcmeCaPemSize];

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_BUILTIN_ROOTS_H_
