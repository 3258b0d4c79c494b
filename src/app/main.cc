/*
 * Passes the arguments, program name included, to `Main`; its result is the exit status.
 */
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  return orvo::app::Main(std::vector<std::string>(argv, argv + argc));
}
