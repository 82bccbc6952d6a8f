// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/http.h"

#include "dns/providers/provider.h"
#include "shared/text.h"

namespace qvacme {

bool api_request(HttpRequest& request, const ProviderLimits& limits, HttpResponse& response, std::string& why) {
  request.timeout_seconds = limits.timeout_seconds;
  request.ca_file = limits.ca_file;
  const bool answered = http_request(request, response, why);
  for (std::string& header : request.headers) wipe_text(header);
  // An error answer is read only for its words, which may echo the
  // request's headers: the secrets go before any of it is cut or kept. A
  // good answer is data (record contents) and stays as it came.
  if (answered && limits.secrets && response.status / 100 != 2) {
    const bool xml = response.body.find_first_not_of(" \t\r\n") != std::string::npos &&
                     response.body[response.body.find_first_not_of(" \t\r\n")] == '<';
    response.body = limits.secrets->redacted(std::move(response.body), xml);
    for (auto& header : response.headers) header.second = limits.secrets->redacted(std::move(header.second));
  }
  return answered;
}

}  // namespace qvacme
