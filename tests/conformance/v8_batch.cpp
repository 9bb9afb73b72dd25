/*
 * Collects modules on disk, then has one child process judge them all. Adding stores an input path
 * and a numbered output file in two parallel vectors; running writes those pairs to a list, sends
 * the child's standard output to a file and parses it into verdicts. The folder lives as long as
 * the object.
 */
#include "v8_batch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "module_compare.h"

extern char** environ;

namespace zarvane::testing {

V8Batch::V8Batch(std::string node, std::string script, std::string folder)
    : node_(std::move(node)), script_(std::move(script)), folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

// The error_code overload keeps a filesystem error from throwing out of the destructor.
V8Batch::~V8Batch() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool V8Batch::add(const std::string& input, std::span<const uint8_t> output) {
  std::string path = folder_ + "/" + std::to_string(outputs_.size()) + ".wasm";
  // Nothing is recorded on failure, so both vectors stay equally long and the next add reuses the
  // number.
  if (!write_file(path, output)) return false;
  inputs_.push_back(input);
  outputs_.push_back(path);
  return true;
}

bool V8Batch::run(std::vector<V8Verdict>& verdicts, std::string& error) {
  std::string list = folder_ + "/list.tsv", answers = folder_ + "/answers.tsv";
  {
    // The enclosing scope closes and flushes the list before the child is started.
    std::ofstream out(list);
    for (size_t i = 0; i < inputs_.size(); ++i) out << inputs_[i] << '\t' << outputs_[i] << '\n';
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string flag = "--experimental-wasm-custom-descriptors";
  char* argv[] = {node_.data(), flag.data(), script_.data(), list.data(), nullptr};
  pid_t pid = 0;
  int status = 0;
  // posix_spawn does not search PATH, so node_ must be a path.
  bool ran = posix_spawn(&pid, node_.c_str(), &actions, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid &&
             WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ran) {
    error = node_ + " did not run " + script_;
    return false;
  }
  std::ifstream in(answers);
  std::string line;
  verdicts.clear();
  while (std::getline(in, line)) {
    // "input_valid<TAB>output_valid<TAB>message", 1 or 0.
    if (line.size() < 4 || line[1] != '\t' || line[3] != '\t') {
      error = "unexpected answer from " + script_ + ": " + line;
      return false;
    }
    // "1\t0\tbad" gives a valid input, an invalid output and the message "bad".
    verdicts.push_back({line[0] == '1', line[2] == '1', line.substr(4)});
  }
  if (verdicts.size() != inputs_.size()) {
    error = std::to_string(verdicts.size()) + " answers for " + std::to_string(inputs_.size()) + " modules";
    return false;
  }
  return true;
}

}  // namespace zarvane::testing
