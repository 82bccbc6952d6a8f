// SPDX-License-Identifier: Apache-2.0
// The one parser of the option tables, over a small table of its own, and
// what every command's table must hold for help, the manual pages and the
// completions generated from it to say what parsing does.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "shared/option_table.h"

namespace {

using qvacme::CommandLine;
using qvacme::Option;
using qvacme::Parsing;
using qvacme::Value;

// Two forms: 1 takes --only-one, 2 takes --only-two; both take the rest.
const std::vector<Option> kFixture = {
    {{"--flag", 'f', nullptr, "a flag"}, [](Parsing& p, const std::string&) { p.cl.renew.force = true; }},
    {{"--name", 'n', "NAME", "a value", Value::kText},
     [](Parsing& p, const std::string& v) {
       if (v == "bad") p.error = "--name refuses bad";
       p.cl.issue.domains.push_back(v);
     }},
    {{"--only-one", 0, nullptr, "form 1"}, [](Parsing& p, const std::string&) { p.cl.renew.quiet = true; }, 1},
    {{"--only-two", 'o', "X", "form 2", Value::kText},
     [](Parsing& p, const std::string& v) { p.cl.issue.domains.push_back("two:" + v); }, 2},
};

struct Read {
  std::string error;
  bool help = false;
  Parsing p;
};

Read read(const std::vector<std::string>& args, unsigned form = 1) {
  Read r;
  r.error = qvacme::read_options(args, kFixture, form, r.p, r.help);
  return r;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "|";
  return s;
}

TEST(OptionTable, ReadsEveryFormOfAnOption) {
  const struct {
    std::vector<std::string> args;
    unsigned form;
    const char* names;  // the values --name and --only-two stored, '|' after each
    const char* error;
  } cases[] = {
      {{"--name", "a", "--name=b", "-nc", "-n", "d"}, 1, "a|b|c|d|", ""},
      {{"--name", "--flag"}, 1, "--flag|", ""},  // a value that looks like an option
      {{"--name="}, 1, "|", ""},
      {{"-o", "x", "--only-two=y"}, 2, "two:x|two:y|", ""},
      {{"--only-two", "x"}, 1, "", "unknown option --only-two"},
      {{"-o", "x"}, 1, "", "unknown option -o"},
      {{"--only-one"}, 2, "", "unknown option --only-one"},
      {{"--flag=1"}, 1, "", "--flag takes no value"},
      {{"-fx"}, 1, "", "unknown option -fx"},
      {{"-n"}, 1, "", "--name wants a value"},
      {{"--name"}, 1, "", "--name wants a value"},
      {{"--nam", "a"}, 1, "", "unknown option --nam"},
      {{"-x"}, 1, "", "unknown option -x"},
      {{"-"}, 1, "", "unexpected argument \"-\""},
      {{"word"}, 1, "", "unexpected argument \"word\""},
      {{"--name", "a", "--"}, 1, "a|", ""},
      {{"--", "--flag"}, 1, "", "unexpected argument \"--flag\""},
      // The first refused value ends the reading: what follows is not read.
      {{"--name", "bad", "--name", "c", "--bogus"}, 1, "bad|", "--name refuses bad"},
      {{"--help=1"}, 1, "", "--help takes no value"},
      {{"-hx"}, 1, "", "unknown option -hx"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.args, c.form);
    EXPECT_EQ(r.error, c.error) << joined(c.args);
    EXPECT_FALSE(r.help) << joined(c.args);
    if (!*c.error) {
      EXPECT_EQ(joined(r.p.cl.issue.domains), c.names) << joined(c.args);
    }
  }
}

TEST(OptionTable, HelpStopsTheReadingWhereverItStands) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--flag", "--help", "--bogus"}, {"--name", "a", "-h", "--name"}}) {
    const Read r = read(args);
    EXPECT_EQ(r.error, "") << joined(args);
    EXPECT_TRUE(r.help) << joined(args);
  }
  // An error before it wins.
  EXPECT_EQ(read({"--bogus", "--help"}).error, "unknown option --bogus");
}

TEST(OptionTable, RemembersWhichOptionsWereGivenByTheirLongNames) {
  const Read r = read({"-f", "-na", "--only-one"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.p.given, (std::set<std::string>{"--flag", "--name", "--only-one"}));
  EXPECT_TRUE(r.p.cl.renew.force && r.p.cl.renew.quiet);
}

TEST(OptionTable, HelpListsTheOptionsOfTheFormInTwoColumns) {
  EXPECT_EQ(qvacme::options_help(kFixture, 2),
            "  -f, --flag                 a flag\n"
            "  -n, --name NAME            a value\n"
            "  -o, --only-two X           form 2\n");
  // What form 1 takes too is left out.
  EXPECT_EQ(qvacme::options_help(kFixture, 2, 1), "  -o, --only-two X           form 2\n");
}

// A command line each command takes, to which one option can be added.
std::vector<std::string> minimal(const std::string& command) {
  if (command == "issue") return {"issue", "--directory", "https://127.0.0.1:1/d", "--dns-hook", "h", "-d", "a.test"};
  if (command == "persist") return {"persist", "--directory", "https://127.0.0.1:1/d", "--dns-hook", "h", "-d", "a.test"};
  if (command == "dns-test") return {"dns-test", "--dns-hook", "h", "-d", "a.test"};
  if (command == "account") return {"account", "show"};
  if (command == "renew") return {"renew", "--all", "/srv/qvacme"};  // --deploy-only goes with --all
  if (command == "store") return {"store", "show"};
  if (command == "acme-dns") return {"acme-dns", "register", "--api-url", "https://a.test", "--credentials", "c"};
  return {command};
}

// What the generated help, pages and completions show of each command
// must be what its parser takes: every option it lists is read, every value
// offered for one is accepted, and the help names each option.
TEST(OptionTable, EveryCommandsTableSaysWhatItsParserTakes) {
  for (const qvacme::CommandEntry* const* c = qvacme::kCommands; *c; ++c) {
    const qvacme::CommandEntry& e = **c;
    const std::string help = qvacme::usage_text(e.name);
    EXPECT_EQ(help.rfind(std::string("usage: qvacme ") + e.name, 0), 0u) << e.name;
    std::set<std::string> letters;
    for (const Option& o : *e.options) {
      const std::string name = o.text.name, what = std::string(e.name) + " " + name;
      EXPECT_EQ(name.rfind("--", 0), 0u) << what;
      if (!o.in(e.form) && e.form) continue;
      EXPECT_NE(help.find(qvacme::option_synopsis(o.text)), std::string::npos) << what;
      // Lines that fit 80 columns beside the names.
      const std::string lines = std::string(o.help_text()) + "\n";
      for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 51u) << what << ": " << lines.substr(start, end - start);
      if (e.name == std::string("account")) continue;  // its forms are verbs: RevokeAndAccount reads them
      // Each value a shell would offer is taken.
      std::vector<std::string> values;
      if (o.text.value == Value::kWords) {
        const std::string words = std::string(o.text.words) + " ";
        for (size_t start = 0, end; (end = words.find(' ', start)) != std::string::npos; start = end + 1)
          values.push_back(words.substr(start, end - start));
      } else if (!o.text.arg) {
        values.push_back("");
      }
      for (const std::string& v : values) {
        if (name == "--staging") continue;  // a directory URL has no staging one
        std::vector<std::string> args = minimal(e.name);
        args.push_back(v.empty() ? name : name + "=" + v);
        const CommandLine cl = qvacme::parse_command_line(args);
        EXPECT_NE(cl.kind, CommandLine::Kind::kBadUsage) << what << " " << v << ": " << cl.error;
      }
    }
  }
}

TEST(OptionTable, RevocationReasonsOfferedAreThoseTaken) {
  std::string taken;
  for (const qvacme::RevocationReason* r = qvacme::kRevocationReasons; r->name; ++r)
    taken += (taken.empty() ? "" : " ") + std::string(r->name);
  for (const Option& o : *qvacme::kRevokeCommand.options)
    if (o.text.name == std::string("--reason")) {
      EXPECT_EQ(o.text.words, taken);
    }
}

}  // namespace
