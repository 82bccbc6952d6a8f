// SPDX-License-Identifier: Apache-2.0
#include "support/cert_tools.h"

#include <cctype>
#include <vector>

#include "base/b64url.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace qvtest {
namespace {

std::string run(const std::vector<std::string> &argv) {
  std::string out;
  run_command(argv, &out);
  return out;
}

// Bytes of the hex digits in text (colons and other characters skipped).
std::vector<unsigned char> hex_bytes(const std::string &text) {
  std::string digits;
  for (char c : text)
    if (std::isxdigit((unsigned char)c)) digits += c;
  if (digits.size() % 2) digits.insert(0, "0");
  std::vector<unsigned char> out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string b64(const std::vector<unsigned char> &bytes) {
  std::string out(quivarel::b64url_length(bytes.size()) + 1, '\0');
  out.resize(quivarel::b64url(bytes.data(), bytes.size(), &out[0]));
  return out;
}

// The serial number's DER content bytes: openssl shows the magnitude, to
// which DER adds a zero byte when its top bit is set.
std::vector<unsigned char> serial_der_bytes(const std::string &pem_file) {
  std::string serial = run({"openssl", "x509", "-in", pem_file, "-noout", "-serial"});
  serial = serial.substr(serial.find('=') + 1);
  std::vector<unsigned char> bytes = hex_bytes(serial);
  if (!bytes.empty() && (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
  return bytes;
}

}  // namespace

bool serial_has_sign_byte(const std::string &pem_file) {
  const std::vector<unsigned char> bytes = serial_der_bytes(pem_file);
  return bytes.size() > 1 && bytes[0] == 0;
}

std::string openssl_cert_id(const std::string &pem_file) {
  std::string aki =
      run({"openssl", "x509", "-in", pem_file, "-noout", "-ext", "authorityKeyIdentifier"});
  // "X509v3 Authority Key Identifier: \n    [keyid:]AB:CD:..."; nothing at all without one.
  if (aki.find("Authority Key Identifier") == std::string::npos) return "";
  aki = aki.substr(aki.find('\n') + 1);
  aki = aki.substr(0, aki.find('\n'));
  if (aki.find("keyid:") != std::string::npos) aki = aki.substr(aki.find("keyid:") + 6);
  return b64(hex_bytes(aki)) + "." + b64(serial_der_bytes(pem_file));
}

std::string openssl_self_signed(const std::string &dir, const std::string &serial) {
  const std::string key = dir + "/self-" + serial + ".key", cert = dir + "/self-" + serial + ".pem";
  if (run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj",
                   "/CN=renewal.test", "-days", "2", "-set_serial", serial}) != 0)
    return "";
  return read_file(cert);
}

}  // namespace qvtest
