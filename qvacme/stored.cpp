#include "stored.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mbedtls_owner.h"

namespace qvacme {
namespace {

using quivarel::MbedtlsOwner;
using Certs = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Key = MbedtlsOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Entropy = MbedtlsOwner<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using Drbg = MbedtlsOwner<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

// The whole file, or nullopt with why set to "<path>: <reason>".
std::optional<std::string> read_whole(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string data;
  if (fd >= 0) {
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    const int e = errno;
    close(fd);
    if (n == 0) return data;
    errno = e;
  }
  why = path + ": " + std::strerror(errno);
  return std::nullopt;
}

// Creates path (never replacing a file) with mode 0600 and writes data to
// disk. "" or the reason.
std::string write_new(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && fsync(fd) == 0;
  const int e = errno;
  if (close(fd) != 0 || !ok) {
    unlink(path.c_str());
    return path + ": " + std::strerror(ok ? errno : e);
  }
  return "";
}

}  // namespace

std::string pair_problem(const std::string& chain_pem, const std::string& key_pem) {
  // Only the first certificate, the one the key is for.
  static const char kEnd[] = "-----END CERTIFICATE-----";
  const size_t end = chain_pem.find(kEnd);
  const std::string first = end == std::string::npos ? "" : chain_pem.substr(0, end + sizeof kEnd - 1);
  Certs cert;
  const auto* pem = reinterpret_cast<const unsigned char*>(first.c_str());
  if (first.empty() || mbedtls_x509_crt_parse(cert.get(), pem, first.size() + 1) != 0)
    return "the first certificate of the chain is not readable";
  Entropy entropy;
  Drbg drbg;
  static const char kPersonal[] = "qvacme pair check";
  if (mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(),
                            reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal - 1) != 0)
    return "no random numbers to check the key with";
  Key key;
  if (mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char*>(key_pem.c_str()),
                           key_pem.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key is not readable";
  if (mbedtls_pk_check_pair(&cert.get()->pk, key.get(), mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key does not belong to the first certificate of the chain";
  return "";
}

std::string stored_problem(const std::string& dir, const std::string& chain_pem, const std::string& key_pem) {
  const struct {
    const char* name;
    const std::string& want;
    const char* what;
  } files[] = {{"certificate.pem", chain_pem, "certificate chain"}, {"private.key", key_pem, "private key"}};
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.name;
    std::string why;
    const std::optional<std::string> got = read_whole(path, why);
    if (!got) return why;
    if (*got != f.want) return path + " does not hold the " + f.what + " just issued";
  }
  return "";
}

std::optional<SavedPair> save_pair(const std::vector<std::string>& dirs, const std::string& stamp,
                                   const std::string& chain_pem, const std::string& key_pem,
                                   std::string& why) {
  why = "no directory to save to";
  for (const auto& dir : dirs) {
    const std::string base = dir + "/qvacme-" + stamp;
    SavedPair saved{base + "-certificate.pem", base + "-private.key"};
    why = write_new(saved.chain_path, chain_pem);
    if (!why.empty()) continue;
    why = write_new(saved.key_path, key_pem);
    if (why.empty()) return saved;
    unlink(saved.chain_path.c_str());
  }
  return std::nullopt;
}

}  // namespace qvacme
