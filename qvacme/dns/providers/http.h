// SPDX-License-Identifier: Apache-2.0
// HTTPS requests for the DNS providers' APIs: the transport of shared/http.h
// under a provider's time limit, trust anchors and secrets.
#pragma once

#include <string>

#include "shared/http.h"

namespace qvacme {

struct ProviderLimits;

// http_request for a DNS provider's API, under the time limit and with the
// trust anchors of limits. The request's headers, which carry the
// credentials, are wiped once it has been sent; an answer whose status is
// not 2xx comes back without the values of limits.secrets.
bool api_request(HttpRequest& request, const ProviderLimits& limits, HttpResponse& response, std::string& why);

}  // namespace qvacme
