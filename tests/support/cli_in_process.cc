#include "tests/support/cli_in_process.h"

#include "tests/support/test_support.h"

namespace wz_test {

namespace {

// The words of the last run: wz_progname and the parser's string variables
// point into them after the run has ended.
std::vector<std::string> words;
std::vector<char*> vector;

}  // namespace

ProgramResult run_in_process(cli_entry entry, const std::vector<std::string>& args) {
  words = args;
  vector.clear();
  for (std::string& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  ProgramResult result;
  CaptureFd out(1);
  CaptureFd err(2);
  result.status = cli_main(entry, static_cast<int>(words.size()), vector.data());
  result.err = err.finish();
  result.out = out.finish();
  return result;
}

}  // namespace wz_test
