// SPDX-License-Identifier: Apache-2.0
// Where qvacme's system-wide settings live: the environment file that
// issue and renew read, and the hook directories run after renewals.
#pragma once

#include <string>

namespace qvacme {

// The directory, fixed when qvacme was built (/etc/qvacme as packaged).
std::string config_dir();

// config_dir()/environment: the service's variables, for every hook.
std::string system_environment_file();

// config_dir()/hooks/deploy.d and post.d: programs run after every renewal.
std::string deploy_hook_dir();
std::string post_hook_dir();

}  // namespace qvacme
