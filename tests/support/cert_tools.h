// SPDX-License-Identifier: Apache-2.0
// Certificates seen through openssl, independently of the library.
#ifndef QVTEST_SUPPORT_CERT_TOOLS_H_
#define QVTEST_SUPPORT_CERT_TOOLS_H_

#include <string>

namespace qvtest {

// The renewal identifier of the certificate in pem_file as openssl shows it:
// base64url of the Authority Key Identifier's keyIdentifier, ".", base64url
// of the serial number's DER content bytes (a leading zero byte when the top
// bit is set). "" when openssl shows no Authority Key Identifier.
std::string openssl_cert_id(const std::string &pem_file);

// Whether the DER encoding of the serial number of the certificate in
// pem_file begins with a zero byte (its top bit is set). Pebble 2.10 cannot
// find the order of such a certificate, and answers its replacement with a
// serverInternal problem.
bool serial_has_sign_byte(const std::string &pem_file);

// A self-signed P-256 certificate made by openssl req -x509 (which adds an
// Authority Key Identifier equal to the Subject Key Identifier) with the
// given serial ("0x80ab01"); its PEM, "" on failure. dir holds the files.
std::string openssl_self_signed(const std::string &dir, const std::string &serial);

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_CERT_TOOLS_H_
