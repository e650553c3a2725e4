#include "arguments.h"
#include "flow.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  return runInstaller();
}
