// Writes the systemd units of the package at build time:
//   zr_unit_gen SBINDIR OUTDIR
// SBINDIR is where the package puts the programs (their ExecStart).
#include <cstdio>
#include <fstream>
#include <string>

#include "packaging/PackageUnits.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zr_unit_gen SBINDIR OUTDIR\n");
    return 2;
  }
  auto units = zr::pkg::PackageUnits(argv[1]);
  if (!units) {
    std::fprintf(stderr, "zr_unit_gen: %s\n", units.error().text.c_str());
    return 1;
  }
  for (const auto& unit : *units) {
    const std::string path = std::string(argv[2]) + "/" + unit.fileName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << unit.text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "zr_unit_gen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
