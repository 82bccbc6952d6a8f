#ifndef QUIVAREL_ACME_INIT_H_
#define QUIVAREL_ACME_INIT_H_

namespace quivarel {

// Behind acme_init and acme_reset.
int client_init(const char *config_json);
int client_reset();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_INIT_H_
