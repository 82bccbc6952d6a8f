// SPDX-License-Identifier: Apache-2.0
/* A C99 host: loads the shared object with dlopen and calls it through the
 * public header's types, as any real host does. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "quivarel-acme.h"

static int failures;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

static const char *const kExports[] = {
    "acme_version", "acme_last_error", "acme_set_error", "acme_status", "acme_init",
    "acme_reset", "acme_order", "acme_directory_info", "acme_get_dns_challenges", "acme_check_dns", "acme_validate",
    "acme_finalize", "acme_get_certificate", "acme_get_private_key", "acme_https_request",
    "acme_dns_txt_query", "acme_b64url", "acme_cancel", "acme_order_info", "acme_renewal_info",
    "acme_get_renewal_info", "acme_last_problem", "acme_finalize_info", "acme_find_account", "acme_account_url",
    "acme_revoke", "acme_revoke_with_key", "acme_account_fetch", "acme_account_update", "acme_account_deactivate",
    "acme_account_key_rollover", "acme_account_info"};

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/quivarel-acme.so\n", argv[0]);
    return 2;
  }
  void *so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  size_t i;
  for (i = 0; i < sizeof kExports / sizeof kExports[0]; i++) CHECK(dlsym(so, kExports[i]) != NULL);
  CHECK(dlsym(so, "jsmn_parse") == NULL);

  const char *(*version)(void) = (const char *(*)(void))dlsym(so, "acme_version");
  const char *(*status)(void) = (const char *(*)(void))dlsym(so, "acme_status");
  const char *(*last_error)(void) = (const char *(*)(void))dlsym(so, "acme_last_error");
  const char *(*directory_info)(void) = (const char *(*)(void))dlsym(so, "acme_directory_info");
  int (*init)(const char *) = (int (*)(const char *))dlsym(so, "acme_init");
  uint64_t (*b64)(const unsigned char *, uint64_t, char *) =
      (uint64_t(*)(const unsigned char *, uint64_t, char *))dlsym(so, "acme_b64url");
  acme_http_response resp;
  int32_t (*https)(const char *, const char *, const char *, const char *, int32_t,
                   acme_http_response *) =
      (int32_t(*)(const char *, const char *, const char *, const char *, int32_t,
                  acme_http_response *))dlsym(so, "acme_https_request");
  int (*renewal_info)(const char *) = (int (*)(const char *))dlsym(so, "acme_renewal_info");
  const char *(*get_renewal_info)(void) =
      (const char *(*)(void))dlsym(so, "acme_get_renewal_info");
  const char *(*order_info)(void) = (const char *(*)(void))dlsym(so, "acme_order_info");
  const char *(*last_problem)(void) = (const char *(*)(void))dlsym(so, "acme_last_problem");
  const char *(*finalize_info)(void) = (const char *(*)(void))dlsym(so, "acme_finalize_info");
  if (failures) return 1;

  CHECK(strcmp(version(), "1.0.0") == 0);
  CHECK(strcmp(status(), "{\"state\":\"\",\"order_status\":\"\",\"domains\":[],\"error\":\"\"}") == 0);
  CHECK(strcmp(last_problem(), "{}") == 0);
  CHECK(strcmp(order_info(), "{\"replaces\":\"\",\"replaces_dropped\":\"\"}") == 0);
  CHECK(renewal_info("") == -1 && strcmp(last_error(), "call acme_init first") == 0);
  CHECK(strcmp(get_renewal_info(), "") == 0);
  CHECK(strcmp(finalize_info(), "") == 0);
  char out[8];
  CHECK(b64((const unsigned char *)"abc", 3, out) == 4 && strcmp(out, "YWJj") == 0);
  CHECK(strcmp(directory_info(), "") == 0);
  CHECK(init(NULL) == -1 && strcmp(last_error(), "config_json is NULL") == 0);
  CHECK(strcmp(directory_info(), "") == 0 && strcmp(last_error(), "config_json is NULL") == 0);
  CHECK(https("GET", "http://127.0.0.1/", NULL, NULL, 0, &resp) == -1 && resp.body == NULL &&
        resp.status == 0);
  CHECK(strstr(status(), "\"state\":\"idle\"") != NULL);

  dlclose(so);
  if (failures) return 1;
  printf("c host ok\n");
  return 0;
}
