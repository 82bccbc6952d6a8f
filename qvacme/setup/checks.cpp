// SPDX-License-Identifier: Apache-2.0
#include "setup/checks.h"

#include <fcntl.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dns/hook.h"
#include "mbedtls_owner.h"
#include "storage/account_store.h"
#include "storage/files.h"
#include "storage/settings.h"

namespace qvacme {
namespace {

using Certs = quivarel::MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The shell commands that run after a renewal, each with its name.
std::vector<std::pair<std::string, std::string>> shell_hooks(const IssueOptions& o) {
  std::vector<std::pair<std::string, std::string>> hooks;
  if (o.deploy_hook) hooks.emplace_back("deploy hook", *o.deploy_hook);
  if (o.post_hook) hooks.emplace_back("post hook", *o.post_hook);
  return hooks;
}

void check_storage(const IssueOptions& o, const std::string& dir, CheckList& out) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // issue creates it with its missing parents; the nearest one that
    // exists must take them.
    std::string parent = absolute_path(dir);
    do {
      while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
      parent = parent.substr(0, parent.rfind('/'));
      if (parent.empty()) parent = "/";
    } while (parent != "/" && lstat(parent.c_str(), &st) != 0 && errno == ENOENT);
    if (access(parent.c_str(), W_OK | X_OK) != 0)
      return out.problem("storage", dir + ": missing, and " + parent + " does not take it: " + std::strerror(errno));
    return out.ok("storage", dir + ": missing; created at the first issue");
  }
  if (const std::string why = trust_problem(dir, true); !why.empty()) return out.problem("storage", why);
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return out.problem("storage", dir + ": not writable: " + std::strerror(errno));
  // The shared key of the account store, when dir holds none of its own.
  if (const std::string shared = account_key_for(dir, o.account_dir, o.directory_url, o.email); !shared.empty()) {
    const std::string store = o.account_dir ? absolute_path(*o.account_dir) : default_account_dir(dir);
    if (const std::string why = account_store_problem(store, shared); !why.empty())
      return out.problem("storage", "account store " + why);
    const bool there = access(shared.c_str(), F_OK) == 0;
    return out.ok("storage", dir + ": writable, shared account key " + shared +
                                 (there ? " present" : " made at the first order"));
  }
  const std::string key = dir + "/account.key";
  if (access(key.c_str(), F_OK) != 0) return out.ok("storage", dir + ": no account.key yet");
  if (const std::string why = trust_problem(key); !why.empty()) return out.problem("storage", why);
  out.ok("storage", dir + ": writable, account.key present");
}

void check_trust_anchors(const IssueOptions& o, CheckList& out) {
  if (o.insecure) return out.ok("trust anchors", "none: the authority's certificate is not verified (insecure)");
  if (!o.ca_file) return out.ok("trust anchors", "the library's built-in roots");
  std::string why = untrusted_path(*o.ca_file, PathUse::kFile);
  if (!why.empty()) return out.problem("trust anchors", why);
  const auto pem = read_whole(*o.ca_file, why);
  if (!pem) return out.problem("trust anchors", why);
  Certs certs;
  // The text with its NUL, as Mbed TLS wants PEM; certificates it cannot
  // read are counted by its return value.
  const int bad = mbedtls_x509_crt_parse(certs.get(), reinterpret_cast<const unsigned char*>(pem->c_str()),
                                         pem->size() + 1);
  size_t count = 0;
  for (const mbedtls_x509_crt* c = certs.get(); c && c->raw.len; c = c->next) ++count;
  if (count == 0) return out.problem("trust anchors", *o.ca_file + ": no certificate in it");
  std::string detail = *o.ca_file + ": " + std::to_string(count) + " certificate" + (count == 1 ? "" : "s");
  if (bad > 0) detail += ", " + std::to_string(bad) + " not readable";
  out.ok("trust anchors", detail);
}

void check_hooks(const IssueOptions& o, CheckList& out) {
  std::string why;
  if (o.dns_credentials) {
    // Read only to judge the file; the secrets are wiped at once. What
    // they name is judged by check_provider_files.
    if (auto text = read_secret_file(*o.dns_credentials, why)) {
      std::fill(text->begin(), text->end(), '\0');
      out.ok("dns credentials", *o.dns_credentials);
    } else {
      out.problem("dns credentials", why);
    }
  }
  std::string zones;
  for (const auto& z : o.dns_zones) zones += (zones.empty() ? "" : ", ") + z.zone + ": " + z.provider;
  if (o.dns_hook.empty() && (o.dns_provider || !zones.empty())) {
    out.ok("dns provider", o.dns_provider.value_or("") + (o.dns_provider && !zones.empty() ? "; " : "") + zones);
  } else if (o.dns_hook.empty() && o.persist) {
    // Persistent records are set once by the operator: nothing is run.
    out.ok("dns hook", "none: dns-persist-01 records stay in place (qvacme persist)");
  } else if (const ProgramCheck c = check_program(o.dns_hook); c.problem.empty()) {
    out.ok("dns hook", c.named + (c.path == absolute_path(c.named) ? "" : " (runs " + c.path + ")"));
  } else {
    out.problem("dns hook", c.problem);
  }
  // Shell commands: /bin/sh runs them, and their first word names the
  // program they start.
  for (const auto& [name, command] : shell_hooks(o)) {
    if (const std::string problem = shell_command_problem(command); problem.empty())
      out.ok(name, "run by /bin/sh -c");
    else
      out.problem(name, problem);
  }
}

void check_credentials(const IssueOptions& o, CheckList& out) {
  if (o.hook_env) {
    std::string why;
    if (const auto vars = read_hook_env(*o.hook_env, why))
      out.ok("credentials", *o.hook_env + ": " + std::to_string(vars->size()) + " variable" +
                                (vars->size() == 1 ? "" : "s") + " for the hooks, readable by its owner only");
    else
      out.problem("credentials", "--hook-env " + why);
  }
  if (!o.eab_hmac_key_file) return;
  const std::string& path = *o.eab_hmac_key_file;
  if (const std::string why = trust_problem(path); !why.empty()) return out.problem("credentials", why);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
    return out.problem("credentials", path + ": readable by group or others (mode " + mode_text(st.st_mode) + ")");
  std::string why;
  if (!read_whole(path, why, 4096)) return out.problem("credentials", why);
  out.ok("credentials", path + ": the binding's MAC key, readable by its owner only");
}

}  // namespace

std::string trust_problem(const std::string& path, bool directory) {
  return directory ? untrusted_directory(path) : untrusted_file(path);
}

std::string untrusted_hooks(const IssueOptions& o) {
  if (!o.dns_hook.empty())
    if (const ProgramCheck c = check_program(o.dns_hook); !c.problem.empty() && !c.missing) return "dns hook " + c.problem;
  for (const auto& [name, command] : shell_hooks(o))
    if (const std::string problem = shell_command_problem(command); !problem.empty()) return name + " " + problem;
  return "";
}

std::optional<IssueOptions> check_settings(const std::string& dir, CheckList& out) {
  const std::string path = dir + "/" + kSettingsFile;
  if (const std::string why = trust_problem(path); !why.empty()) {
    out.problem("settings", why);
    return std::nullopt;
  }
  std::string why;
  auto settings = read_settings(dir, why);
  if (!settings) {
    out.problem("settings", why);
    return std::nullopt;
  }
  out.ok("settings", path);
  return settings;
}

void check_local(const IssueOptions& settings, CheckList& out) {
  check_storage(settings, settings.storage_dir && !settings.storage_dir->empty() ? *settings.storage_dir : ".", out);
  check_trust_anchors(settings, out);
  check_hooks(settings, out);
  check_credentials(settings, out);
}

}  // namespace qvacme
