// SPDX-License-Identifier: Apache-2.0
#include "generate/completion.h"

#include <map>
#include <set>

#include "commands/command_table.h"

namespace qvacme {
namespace {

std::string joined(const std::vector<std::string>& words, const char* between = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// The words of an option's value, or empty when they are not a list.
std::vector<std::string> value_words(const OptionText& t, const CompletionFacts& facts) {
  if (t.value == Value::kProvider) return facts.providers;
  if (t.value == Value::kServer) return facts.authorities;
  std::vector<std::string> words;
  if (t.value != Value::kWords) return words;
  std::string w;
  for (const char* c = t.words;; ++c) {
    if (*c == ' ' || *c == 0) {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (!*c) break;
    } else {
      w += *c;
    }
  }
  return words;
}

// Every option that takes a value, by long name, with what it completes
// to. A name two tables complete differently is a fault of the tables.
bool valued_options(std::map<std::string, OptionText>& out, std::string& why) {
  for (const CommandEntry* const* c = kCommands; *c; ++c)
    for (const Option& o : *(*c)->options) {
      if (!o.text.arg) continue;
      const auto [at, added] = out.emplace(o.text.name, o.text);
      if (!added && (at->second.value != o.text.value ||
                     (o.text.words && std::string(o.text.words) != at->second.words))) {
        why = std::string(o.text.name) + " completes to one thing in one table and another in another";
        return false;
      }
    }
  return true;
}

// The options of one form of a command, as a shell offers them.
std::vector<std::string> option_words(const CommandEntry& c, unsigned form, bool with_letters) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const Option& o : *c.options) {
    if (!o.in(form) || !seen.insert(o.text.name).second) continue;
    words.push_back(o.text.name);
    if (with_letters && o.text.letter) words.push_back(std::string("-") + o.text.letter);
  }
  words.push_back("--help");
  return words;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const CommandEntry* const* c = kCommands; *c; ++c) names.push_back((*c)->name);
  return names;
}

// What bash and zsh write differently inside one walk over the commands:
// how words are offered, how the cursor's position is tested, what each kind
// of value completes to, and the text around the walk.
struct ShellText {
  std::string (*offer)(const std::string& words);
  std::string (*at)(int word);  // true when the cursor is on word (1: the command)
  const char* storage;
  const char* directory;
  const char* file;
  const char* command;
  const char* verb_case;  // opens the case over a command's verb
  std::string head;       // up to the test for the command word
  const char* tail;       // after the function's end
};

// The function both shells run: the command word, help's argument, an
// option's value, then each command's verbs and options.
std::string shell_function(const ShellText& sh, const CompletionFacts& facts,
                           const std::map<std::string, OptionText>& valued) {
  const std::string commands = joined(command_names());
  std::string s = sh.head +
                  "  if " + sh.at(1) + "; then\n"
                  "    " + sh.offer(commands + " help --help --version") + "\n"
                  "    return\n"
                  "  fi\n"
                  "  if [[ $cmd == help ]]; then\n"
                  "    " + sh.at(2) + " && " + sh.offer(commands) + "\n"
                  "    return\n"
                  "  fi\n"
                  "  case $prev in\n";
  for (const auto& [name, t] : valued) {
    std::string action;
    const std::vector<std::string> words = value_words(t, facts);
    if (!words.empty()) action = sh.offer(joined(words));
    else if (t.value == Value::kStorage) action = sh.storage;
    else if (t.value == Value::kDirectory) action = sh.directory;
    else if (t.value == Value::kFile) action = sh.file;
    else if (t.value == Value::kCommand) action = sh.command;
    s += "    " + name + (t.letter ? std::string("|-") + t.letter : "") + ") " + (action.empty() ? "" : action + "; ") +
         "return ;;\n";
  }
  s += "  esac\n"
       "  case $cmd in\n";
  for (const CommandEntry* const* c = kCommands; *c; ++c) {
    const CommandEntry& e = **c;
    s += "    " + std::string(e.name) + ")\n";
    if (e.verbs) {
      std::vector<std::string> verbs;
      for (const Verb& v : *e.verbs) verbs.push_back(v.name);
      s += "      if " + sh.at(2) + "; then\n"
           "        " + sh.offer(joined(verbs) + " --help") + "\n"
           "        return\n"
           "      fi\n" + sh.verb_case;
      for (const Verb& v : *e.verbs)
        s += "        " + std::string(v.name) + ") " + sh.offer(joined(option_words(e, v.form, true))) + " ;;\n";
      s += "      esac\n";
    } else {
      s += "      " + sh.offer(joined(option_words(e, e.form, true))) + "\n";
    }
    s += "      ;;\n";
  }
  return s + "  esac\n"
             "}\n" + sh.tail;
}

std::string bash(const CompletionFacts& facts, const std::map<std::string, OptionText>& valued) {
  const ShellText sh{
      [](const std::string& words) { return "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))"; },
      [](int word) { return "((COMP_CWORD == " + std::to_string(word) + "))"; },
      "_qvacme_storage \"$cur\"",
      "COMPREPLY=($(compgen -d -- \"$cur\"))",
      "COMPREPLY=($(compgen -f -- \"$cur\"))",
      "COMPREPLY=($(compgen -c -- \"$cur\") $(compgen -f -- \"$cur\"))",
      "      verb=${COMP_WORDS[2]}\n"
      "      case $verb in\n",
      "# bash completion for qvacme, generated from its option tables.\n"
      "# shellcheck shell=bash disable=SC2207  # compgen's words, split as completions want\n"
      "\n"
      "# The storage directories below the default root, and any directory.\n"
      "_qvacme_storage() {\n"
      "  local root=${_QVACME_STORAGE_ROOT:-" + facts.storage_root + "} f\n"
      "  local -a found=()\n"
      "  for f in \"$root\"/*/qvacme.json \"$root\"/*/*/qvacme.json; do\n"
      "    [[ -f $f ]] && found+=(\"${f%/qvacme.json}\")\n"
      "  done\n"
      "  COMPREPLY=($(compgen -W \"${found[*]}\" -- \"$1\") $(compgen -d -- \"$1\"))\n"
      "}\n"
      "\n"
      "_qvacme() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local cmd='' verb=''\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD > 1)); then cmd=${COMP_WORDS[1]}; fi\n",
      "complete -F _qvacme qvacme\n"};
  return shell_function(sh, facts, valued);
}

std::string zsh(const CompletionFacts& facts, const std::map<std::string, OptionText>& valued) {
  // zsh counts the command itself as words[1], so the command word is 2.
  const ShellText sh{
      [](const std::string& words) { return "compadd -- " + words; },
      [](int word) { return "(( CURRENT == " + std::to_string(word + 1) + " ))"; },
      "compadd -- $root/*/qvacme.json(N:h) $root/*/*/qvacme.json(N:h); _files -/",
      "_files -/",
      "_files",
      "_command_names -e",
      "      case ${words[3]} in\n",
      "#compdef qvacme\n"
      "# zsh completion for qvacme, generated from its option tables.\n"
      "\n"
      "_qvacme() {\n"
      "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} cmd=${words[2]} root=${_QVACME_STORAGE_ROOT:-" +
          facts.storage_root + "}\n",
      "\n"
      "_qvacme \"$@\"\n"};
  return shell_function(sh, facts, valued);
}

std::string fish(const CompletionFacts& facts) {
  const std::string commands = joined(command_names());
  const std::string root = facts.storage_root;
  std::string s =
      "# fish completion for qvacme, generated from its option tables.\n"
      "\n"
      "# True when the words before the cursor are qvacme COMMAND [VERB]; with\n"
      "# one argument, whatever follows the command.\n"
      "function __qvacme_is\n"
      "    set -l words (commandline -opc)\n"
      "    test (count $words) -ge 2; and test \"$words[2]\" = \"$argv[1]\"\n"
      "    or return 1\n"
      "    test (count $argv) -lt 2; and return 0\n"
      "    test (count $words) -ge 3; and test \"$words[3]\" = \"$argv[2]\"\n"
      "end\n"
      "\n"
      "# True when the cursor is on the word after qvacme [COMMAND].\n"
      "function __qvacme_at\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    test \"$words\" = \"$argv\"\n"
      "end\n"
      "\n"
      "# The storage directories below the default root.\n"
      "function __qvacme_storage\n"
      "    for f in " + root + "/*/qvacme.json " + root + "/*/*/qvacme.json\n"
      "        string replace -r '/qvacme\\.json$' '' -- $f\n"
      "    end\n"
      "    __fish_complete_directories\n"
      "end\n"
      "\n"
      "complete -c qvacme -f\n"
      "complete -c qvacme -n '__qvacme_at' -a '" + commands + " help'\n"
      "complete -c qvacme -n '__qvacme_at' -l help -l version\n"
      "complete -c qvacme -n '__qvacme_at help' -a '" + commands + "'\n";
  for (const CommandEntry* const* c = kCommands; *c; ++c) {
    const CommandEntry& e = **c;
    std::vector<std::pair<std::string, unsigned>> forms;  // condition, form
    if (e.verbs) {
      std::vector<std::string> verbs;
      for (const Verb& v : *e.verbs) verbs.push_back(v.name);
      s += "complete -c qvacme -n '__qvacme_at " + std::string(e.name) + "' -a '" + joined(verbs) + "'\n";
      for (const Verb& v : *e.verbs) forms.emplace_back("__qvacme_is " + std::string(e.name) + " " + v.name, v.form);
    } else {
      forms.emplace_back("__qvacme_is " + std::string(e.name), e.form);
    }
    for (const auto& [condition, form] : forms) {
      std::set<std::string> seen;
      for (const Option& o : *e.options) {
        if (!o.in(form) || !seen.insert(o.text.name).second) continue;
        std::string line = "complete -c qvacme -n '" + condition + "' -l " + std::string(o.text.name + 2);
        if (o.text.letter) line += std::string(" -s ") + o.text.letter;
        if (o.text.arg) {
          const std::vector<std::string> words = value_words(o.text, facts);
          if (!words.empty()) line += " -x -a '" + joined(words) + "'";
          else if (o.text.value == Value::kStorage) line += " -x -a '(__qvacme_storage)'";
          else if (o.text.value == Value::kDirectory) line += " -x -a '(__fish_complete_directories)'";
          else if (o.text.value == Value::kFile) line += " -r -F";
          else if (o.text.value == Value::kCommand) line += " -r -F -a '(__fish_complete_command)'";
          else line += " -x";
        }
        s += line + "\n";
      }
    }
  }
  return s;
}

}  // namespace

std::string completion(const std::string& shell, const CompletionFacts& facts, std::string& why) {
  std::map<std::string, OptionText> valued;
  if (!valued_options(valued, why)) return "";
  if (shell == "bash") return bash(facts, valued);
  if (shell == "zsh") return zsh(facts, valued);
  if (shell == "fish") return fish(facts);
  why = "no completion for the shell " + shell;
  return "";
}

}  // namespace qvacme
