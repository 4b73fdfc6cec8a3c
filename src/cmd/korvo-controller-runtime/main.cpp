#include "launcher/launcher.h"

int main(int argc, char** argv) { return korvo::launcher::launcherMain(argc, argv); }
