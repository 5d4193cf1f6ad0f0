// Entry point of ov5config, the offline tool for configuration files.
#include <iostream>
#include <string>
#include <vector>

#include "OV5configTool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return static_cast<int>(ov5tool::Run(arguments, std::cout, std::cerr));
}
