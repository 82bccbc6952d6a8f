// SPDX-License-Identifier: Apache-2.0
#include "generate/man_page.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace qvacme {
namespace {

// Text as roff prints it: backslashes and minus signs escaped, a line that
// would start with a control character made literal.
std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

std::string roff_line(const std::string& text) {
  const std::string s = roff(text);
  return !s.empty() && (s[0] == '.' || s[0] == '\'') ? "\\&" + s : s;
}

// Lines of help joined into one paragraph, white space at the seams folded.
std::string paragraph(const std::string& text) {
  std::string out;
  std::istringstream words(text);
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An option's help as a sentence of the page: a capital first and a full
// stop last.
std::string sentence(const std::string& help) {
  std::string s = paragraph(help);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

// What a command does, in the first sentence of its help (up to the first
// full stop or colon).
std::string first_sentence(const std::string& about) {
  std::string s = paragraph(about);
  const size_t end = std::min(s.find(". "), s.find(": "));
  if (end != std::string::npos) s = s.substr(0, end);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + ".";
}

std::string option_tag(const OptionText& t) {
  std::string tag = t.letter ? std::string("\\fB\\-") + t.letter + "\\fR, " : "";
  tag += "\\fB" + roff(t.name) + "\\fR";
  if (t.arg) tag += " \\fI" + roff(t.arg) + "\\fR";
  return tag;
}

std::string synopsis(const CommandEntry& c) {
  std::string out = ".nf\n";
  std::istringstream lines(c.usage);
  for (std::string line; std::getline(lines, line);) {
    // The usage lines of help are indented for "usage: " before the first.
    if (line.rfind("       ", 0) == 0) line.erase(0, 7);
    const size_t command = line.rfind("qvacme ", 0) == 0 ? line.find_first_of(" (-[", 7) : 0;
    out += command ? "\\fB" + roff(line.substr(0, command)) + "\\fR" + roff(line.substr(command)) + "\n"
                   : roff_line(line) + "\n";
  }
  return out + ".fi\n";
}

// The OPTIONS list of c: each option it takes, in the order of its table,
// described by the page's own paragraphs where it has them (blocks), else
// by its help.
bool options(const CommandEntry& c, const std::map<std::string, std::string>& blocks, std::string& out,
             std::string& why) {
  std::set<std::string> listed;
  for (const Option& o : *c.options) {
    if (!o.in(c.form) || !listed.insert(o.text.name).second) continue;
    out += ".TP\n" + option_tag(o.text) + "\n";
    const auto b = blocks.find(o.text.name);
    out += b != blocks.end() ? b->second : roff_line(sentence(o.help_text())) + "\n";
  }
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint the usage and options of qvacme " + roff(c.name) + ", and exit.\n";
  for (const auto& [name, text] : blocks)
    if (!listed.count(name)) {
      why = "the page describes " + name + ", which qvacme " + c.name + " does not take";
      return false;
    }
  return true;
}

}  // namespace

bool man_page(const std::string& source, const CommandEntry* command, std::string& out, std::string& why) {
  std::istringstream in(source);
  std::map<std::string, std::string> blocks;
  std::string* block = nullptr;
  bool in_options = false;
  std::string line, page;
  while (std::getline(in, line)) {
    if (line == ".\\\" {OPTIONS}") {
      in_options = true;
      continue;
    }
    if (in_options) {
      if (line == ".\\\" end options") {
        in_options = false;
        if (!command) {
          why = "an option list in the overview";
          return false;
        }
        if (!options(*command, blocks, page, why)) return false;
      } else if (line.rfind(".\\\" option ", 0) == 0) {
        block = &blocks[line.substr(11)];
      } else if (block) {
        *block += line + "\n";
      } else {
        page += line + "\n";
      }
      continue;
    }
    if (line == ".\\\" {SYNOPSIS}" && command) {
      page += synopsis(*command);
    } else if (line == ".\\\" {COMMANDS}") {
      for (const CommandEntry* const* c = kCommands; *c; ++c)
        page += ".TP\n.BR qvacme\\-" + roff((*c)->name) + " (1)\n" + roff_line(first_sentence((*c)->about)) + "\n";
    } else {
      page += line + "\n";
    }
  }
  if (in_options) {
    why = "no \".\\\" end options\" after the option list";
    return false;
  }
  out = page;
  return true;
}

}  // namespace qvacme
