// SPDX-License-Identifier: Apache-2.0
#include "shared/check_list.h"

namespace qvacme {

bool CheckList::failed() const {
  for (const auto& l : lines_)
    if (l.status == "problem") return true;
  return false;
}

std::string CheckList::first_problem() const {
  for (const auto& l : lines_)
    if (l.status == "problem") return l.check + ": " + l.detail;
  return "";
}

}  // namespace qvacme
