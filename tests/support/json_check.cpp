// SPDX-License-Identifier: Apache-2.0
#include "support/json_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qvtest {

std::string json_eval(const std::string &doc, const std::string &expr) {
  char path[] = "/tmp/qvtest-json-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "PARSE ERROR: mkstemp";
  close(fd);
  { std::ofstream(path, std::ios::binary) << doc; }
  std::string script =
      "import json,sys\n"
      "def whole(v):\n"  // json.loads takes a lone surrogate escape; encoding refuses it
      "    if isinstance(v, str): v.encode('utf-8')\n"
      "    elif isinstance(v, list): [whole(x) for x in v]\n"
      "    elif isinstance(v, dict): [whole(k) or whole(x) for k, x in v.items()]\n"
      "try:\n"
      "    d = json.loads(open(sys.argv[1],'rb').read().decode('utf-8','strict'))\n"
      "    whole(d)\n"
      "except Exception as e:\n"
      "    sys.stdout.write('PARSE ERROR: %s' % e); sys.exit(0)\n"
      "r = " + expr + "\n"
      "sys.stdout.buffer.write((r if isinstance(r,str) else json.dumps(r)).encode('utf-8','surrogateescape'))\n";
  std::string spath = std::string(path) + ".py";
  { std::ofstream(spath) << script; }
  std::string cmd = "python3 " + spath + " " + path;
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  std::remove(spath.c_str());
  return out;
}

}  // namespace qvtest
