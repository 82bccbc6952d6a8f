// SPDX-License-Identifier: Apache-2.0
// Owns one Mbed TLS context: its _init runs in the constructor and its
// _free in the destructor, so every path tears it down the same way.
#ifndef QUIVAREL_BASE_MBEDTLS_OWNER_H_
#define QUIVAREL_BASE_MBEDTLS_OWNER_H_

namespace quivarel {

template <typename T, void (*Init)(T *), void (*Free)(T *)>
class MbedtlsOwner {
 public:
  MbedtlsOwner() { Init(&ctx_); }
  ~MbedtlsOwner() { Free(&ctx_); }
  MbedtlsOwner(const MbedtlsOwner &) = delete;
  MbedtlsOwner &operator=(const MbedtlsOwner &) = delete;
  // Releases what the context holds and starts it empty again.
  void reset() {
    Free(&ctx_);
    Init(&ctx_);
  }
  T *get() { return &ctx_; }

 private:
  T ctx_;
};

}  // namespace quivarel

#endif  // QUIVAREL_BASE_MBEDTLS_OWNER_H_
