// SPDX-License-Identifier: Apache-2.0
// The library's version, as acme_version() hands it out, and the
// User-Agent of every request, which names the library and its major and
// minor version.
#ifndef QUIVAREL_BASE_VERSION_H_
#define QUIVAREL_BASE_VERSION_H_

#define QUIVAREL_VERSION "1.0.0"
#define QUIVAREL_USER_AGENT "quivarel-acme/1.0"

#endif  // QUIVAREL_BASE_VERSION_H_
