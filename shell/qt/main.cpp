// The desktop program.
#include "shell/qt/app.h"

int main(int argc, char** argv) { return mivra::shell::qt::run(argc, argv, {}); }
