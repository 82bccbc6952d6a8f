// SPDX-License-Identifier: Apache-2.0
#include "shared/config_dir.h"

namespace qvacme {

std::string config_dir() { return QVACME_CONFIG_DIR; }
std::string system_environment_file() { return config_dir() + "/environment"; }
std::string deploy_hook_dir() { return config_dir() + "/hooks/deploy.d"; }
std::string post_hook_dir() { return config_dir() + "/hooks/post.d"; }

}  // namespace qvacme
