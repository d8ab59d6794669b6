// ParvMaintenance: checks and repairs the installation, one command per run. It runs as root, so it takes
// nothing but its one argument from outside: no paths, no limits from the environment.

#include "Maintenance.h"

int main(int argc, char **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return parv::maintenance::runMaintenance(arguments, parv::maintenance::NativeSeams{});
}
