// SPDX-License-Identifier: Apache-2.0
#include "acme/client.h"

#include <cstring>

#include "acme/account.h"
#include "acme/keys.h"
#include "base/text.h"

namespace quivarel {

acme_client g;
SpeedOptions g_speed;
char g_json_out[65536];
char g_cert_pem[65536];
char g_key_pem[8192];

void set_state(const char *word) { copy_text(g.state, word); }

void clear_client() {
  forget_cert_key_choice();
  clear_account_info();
  std::memset(&g, 0, sizeof g);
  set_state("idle");
}

}  // namespace quivarel
