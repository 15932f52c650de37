#include <string>
#include <vector>

#include "cli/agent_main.h"

int main(int argc, char** argv) { return holdra::agent_main(std::vector<std::string>(argv + 1, argv + argc)); }
