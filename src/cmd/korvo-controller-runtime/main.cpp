#include "launcher/launcher.h"

int main() { return korvo::launcher::launcherMain(); }
