// Writes the manual pages of nimbrel, nimbrel-client and nimbrel-cloud into a directory, from
// the same help the programs print for --help.
//
//   nimbrel-man-pages DIR

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/usage.hpp"
#include "base/program_help.hpp"
#include "base/version.hpp"
#include "client/usage.hpp"
#include "cloud_server/usage.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-man-pages DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (const nimbrel::ProgramHelp* help :
       {&nimbrel::hostHelp(), &nimbrel::clientHelp(), &nimbrel::cloud::cloudHelp()}) {
    const auto path = dir / (help->name + ".1");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << nimbrel::manPage(*help, nimbrel::hostVersion());
    out.close();
    if (!out) {
      std::fprintf(stderr, "nimbrel-man-pages: couldn't write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
