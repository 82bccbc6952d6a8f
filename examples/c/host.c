// SPDX-License-Identifier: Apache-2.0
/* A minimal C host: the whole issuance against a local Pebble, publishing
 * the TXT records at pebble-challtestsrv's management API.
 *
 *   QVACME_DIRECTORY=https://127.0.0.1:14000/dir QVACME_CA_FILE=ca.pem \
 *   QVACME_RESOLVER=127.0.0.1:8053 QVACME_CHALLTESTSRV=127.0.0.1:8055 \
 *   QVACME_STORAGE=state ./host example.test '*.example.test'
 *
 * (scripts/local-pebble.sh -- ./host NAME... sets the first four.) For an
 * authority that requires external account binding, QVACME_EAB_KID and
 * QVACME_EAB_HMAC_KEY give the key identifier and MAC key it handed out.
 * Build: cc -std=c99 host.c $(pkg-config --cflags --libs quivarel-acme)
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quivarel-acme.h"

static const char *env(const char *name) {
  const char *v = getenv(name);
  if (!v || !*v) {
    fprintf(stderr, "host: %s is not set\n", name);
    exit(2);
  }
  return v;
}

/* POSTs a JSON body to http://ip:port/path; 0 when the answer is 200. */
static int post(const char *addr, const char *path, const char *body) {
  char ip[64];
  const char *colon = strchr(addr, ':');
  if (!colon || (size_t)(colon - addr) >= sizeof ip) return -1;
  memcpy(ip, addr, (size_t)(colon - addr));
  ip[colon - addr] = '\0';
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(colon + 1));
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  char req[1024], resp[64] = {0};
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                   path, addr, strlen(body), body);
  int ok = n > 0 && n < (int)sizeof req && write(fd, req, (size_t)n) == n &&
           read(fd, resp, sizeof resp - 1) >= 12 && strncmp(resp + 9, "200", 3) == 0;
  close(fd);
  return ok ? 0 : -1;
}

/* Copies the string value of "key" found after *cursor into out; advances *cursor. */
static int next_value(const char **cursor, const char *key, char *out, size_t size) {
  char pattern[32];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *start = strstr(*cursor, pattern);
  if (!start) return -1;
  start += strlen(pattern);
  const char *end = strchr(start, '"');
  if (!end || (size_t)(end - start) >= size) return -1;
  memcpy(out, start, (size_t)(end - start));
  out[end - start] = '\0';
  *cursor = end;
  return 0;
}

/* Ctrl-C cuts the library's waits short; the records are still cleared. */
static volatile sig_atomic_t interrupted;
static void on_sigint(int sig) {
  (void)sig;
  interrupted = 1;
  acme_cancel();
}

static int failed(const char *step) {
  fprintf(stderr, "host: %s failed: %s\n", step, acme_last_error());
  /* What the authority answered, when it did: type, detail, Retry-After. */
  if (strcmp(acme_last_problem(), "{}") != 0)
    fprintf(stderr, "host: the authority said: %s\n", acme_last_problem());
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s NAME...\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  const char *challtestsrv = env("QVACME_CHALLTESTSRV");
  const char *storage = getenv("QVACME_STORAGE") ? getenv("QVACME_STORAGE") : ".";
  char json[4096];
  /* Plain paths and names only: this example does not escape JSON. */
  int len = snprintf(json, sizeof json,
                     "{\"directory_url\":\"%s\",\"ca_file\":\"%s\",\"dns_resolvers\":[\"%s\"],\"storage_dir\":\"%s\"",
                     env("QVACME_DIRECTORY"), env("QVACME_CA_FILE"), env("QVACME_RESOLVER"), storage);
  const char *kid = getenv("QVACME_EAB_KID"), *hmac_key = getenv("QVACME_EAB_HMAC_KEY");
  if (len > 0 && len < (int)sizeof json && kid && hmac_key)
    len += snprintf(json + len, sizeof json - (size_t)len, ",\"eab_kid\":\"%s\",\"eab_hmac_key\":\"%s\"",
                    kid, hmac_key);
  if (len > 0 && len < (int)sizeof json) snprintf(json + len, sizeof json - (size_t)len, "}");
  if (acme_init(json) != 0) return failed("init");
  printf("authority: %s\n", acme_directory_info());

  size_t used = (size_t)snprintf(json, sizeof json, "{\"domains\":[");
  for (int i = 1; i < argc && used < sizeof json; i++)
    used += (size_t)snprintf(json + used, sizeof json - used, "%s\"%s\"", i > 1 ? "," : "", argv[i]);
  if (used < sizeof json) snprintf(json + used, sizeof json - used, "]}");
  if (acme_order(json) != 0) return failed("order");

  /* Publish every record of the challenge list. */
  char names[16][300];
  int count = 0;
  const char *cursor = acme_get_dns_challenges();
  char value[128];
  while (count < 16 && next_value(&cursor, "txt_name", names[count], sizeof names[count]) == 0 &&
         next_value(&cursor, "txt_value", value, sizeof value) == 0) {
    char body[512];
    snprintf(body, sizeof body, "{\"host\":\"%.299s.\",\"value\":\"%.127s\"}", names[count], value);
    if (post(challtestsrv, "/set-txt", body) != 0) {
      fprintf(stderr, "host: publishing %s failed\n", names[count]);
      return 1;
    }
    printf("published %s\n", names[count]);
    count++;
  }

  /* Wait until every record is visible, then validate and finalize. */
  int tries = 0;
  while (!interrupted && strstr(acme_check_dns(), "\"found\":0") && ++tries < 30) sleep(1);
  int rc = acme_validate() != 0 ? failed("validate") : acme_finalize() != 0 ? failed("finalize") : 0;

  for (int i = 0; i < count; i++) {
    char body[512];
    snprintf(body, sizeof body, "{\"host\":\"%.299s.\"}", names[i]);
    post(challtestsrv, "/clear-txt", body);
  }
  if (rc == 0)
    printf("issued: %zu bytes of chain in %s/certificate.pem, key in %s/private.key\n",
           strlen(acme_get_certificate()), storage, storage);
  printf("%s\n", acme_status());
  return rc;
}
