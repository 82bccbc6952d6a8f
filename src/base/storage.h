// Files of the storage directory, written so that a failure never leaves a
// truncated or mixed set: every file goes to a temporary file in the same
// directory first, and all are renamed into place only when all are complete.
#ifndef QUIVAREL_BASE_STORAGE_H_
#define QUIVAREL_BASE_STORAGE_H_

#include <sys/types.h>

#include <initializer_list>
#include <string_view>

namespace quivarel {

struct StoredFile {
  const char *name;       // file name inside the directory
  std::string_view data;  // written without a NUL
  bool private_mode;      // 0600 whatever the file had before; else default mode
};

// Returns 0 when every file is in place, -1 when nothing was replaced.
int write_files(const char *dir, std::initializer_list<StoredFile> files);

// "%s/%s" of dir and name into out (600 bytes); false when it does not fit.
bool storage_path(char (&out)[600], const char *dir, const char *name);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_STORAGE_H_
