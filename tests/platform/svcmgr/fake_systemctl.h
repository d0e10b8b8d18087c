// A stand-in for systemctl in a temporary directory, with a temporary unit
// directory beside it. The script records every call's arguments, answers
// "is-active" from a list of states (one per call, then "inactive"), and
// fails a verb (exit 1, text on stderr) when a file "fail-<verb>" exists.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zr::testing {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    char pattern[] = "/tmp/zr-systemctl-XXXXXX";
    dir_ = mkdtemp(pattern);
    unitDir_ = dir_ + "/units";
    std::filesystem::create_directory(unitDir_);
    script_ = dir_ + "/systemctl";
    std::ofstream out(script_);
    out << "#!/bin/sh\n"
        << "d='" << dir_ << "'\n"
        << "echo \"$*\" >> \"$d/calls\"\n"
        << "if [ \"$1\" = is-active ]; then\n"
        << "  state=inactive\n"
        << "  if [ -s \"$d/states\" ]; then state=$(head -n 1 \"$d/states\"); sed -i 1d \"$d/states\"; fi\n"
        << "  echo \"$state\"\n"
        << "  [ \"$state\" = active ] && exit 0\n"
        << "  exit 3\n"
        << "fi\n"
        << "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
        << "exit 0\n";
    out.close();
    chmod(script_.c_str(), 0755);
  }
  ~FakeSystemctl() { std::filesystem::remove_all(dir_); }

  const std::string& Script() const { return script_; }
  const std::string& UnitDir() const { return unitDir_; }

  // The arguments of every call so far, one string per call.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void ClearCalls() { std::filesystem::remove(dir_ + "/calls"); }

  // The answers of the next is-active calls.
  void QueueStates(const std::vector<std::string>& states) {
    std::ofstream out(dir_ + "/states", std::ios::app);
    for (const auto& s : states) out << s << "\n";
  }
  void Fail(const std::string& verb, const std::string& said) { std::ofstream(dir_ + "/fail-" + verb) << said << "\n"; }
  void Heal(const std::string& verb) { std::filesystem::remove(dir_ + "/fail-" + verb); }

  std::string UnitFile(const std::string& unitName) const {
    std::ifstream in(unitDir_ + "/" + unitName + ".service");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool HasUnit(const std::string& unitName) const {
    return std::filesystem::exists(unitDir_ + "/" + unitName + ".service");
  }
  // Everything in the unit directory (catches temporary files left behind).
  std::vector<std::string> UnitDirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(unitDir_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  std::string dir_, unitDir_, script_;
};

}  // namespace zr::testing
