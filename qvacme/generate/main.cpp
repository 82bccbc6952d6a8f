// SPDX-License-Identifier: Apache-2.0
// Run at build time: the manual pages and the shell completions of qvacme,
// made from the commands' option tables.
//   qvacme_generate man qvacme|COMMAND SOURCE OUT
//   qvacme_generate completion bash|zsh|fish OUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/command_table.h"
#include "dns/providers/provider.h"
#include "generate/completion.h"
#include "generate/man_page.h"
#include "shared/authorities.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "qvacme_generate: %s\n", why.c_str());
  return 1;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  std::string text, why;
  if (what == "man" && argc == 5) {
    const qvacme::CommandEntry* command = nullptr;
    for (const qvacme::CommandEntry* const* c = qvacme::kCommands; *c; ++c)
      if (std::string(argv[2]) == (*c)->name) command = *c;
    if (!command && std::string(argv[2]) != "qvacme") return fail(std::string("no command ") + argv[2]);
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    if (!in) return fail(std::string("cannot read ") + argv[3]);
    if (!qvacme::man_page(source.str(), command, text, why)) return fail(std::string(argv[3]) + ": " + why);
    return write(argv[4], text) ? 0 : fail(std::string("cannot write ") + argv[4]);
  }
  if (what == "completion" && argc == 4) {
    qvacme::CompletionFacts facts;
    for (const qvacme::ProviderInfo* p : qvacme::all_providers()) facts.providers.push_back(p->name);
    for (const qvacme::Authority* a = qvacme::known_authorities(); a->name; ++a) facts.authorities.push_back(a->name);
    text = qvacme::completion(argv[2], facts, why);
    if (text.empty()) return fail(why);
    return write(argv[3], text) ? 0 : fail(std::string("cannot write ") + argv[3]);
  }
  return fail("usage: qvacme_generate man qvacme|COMMAND SOURCE OUT | completion bash|zsh|fish OUT");
}
